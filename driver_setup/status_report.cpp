// --status: a read-only report with fixed-width labels. It needs no
// elevation and writes nothing, not even to the log (only failures of the
// calls it makes are logged).
#include <cstdio>

#include "driver_setup/bus_endpoints.h"
#include "driver_setup/device_lookup.h"
#include "driver_setup/driver_setup.h"
#include "driver_setup/elevation.h"
#include "driver_setup/legacy_devices.h"
#include "driver_setup/setup_text.h"
#include "platform/win/com.h"

namespace {

// Prints one fixed line when the device is absent. When present, the node status is a separate
// query, so its failure still leaves the presence and instance id reported.
void reportDevice() {
    FoundDevice device;
    if (!findDevice(kVirtualHardwareId, device)) {
        std::printf("device      : NOT PRESENT\n");
        return;
    }
    std::printf("device      : PRESENT\n");
    std::printf("instance id : %s\n", readInstanceId(device.list, device.element).c_str());
    ULONG status = 0, problem = 0;
    CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, device.element.DevInst, 0);
    if (cr != CR_SUCCESS) {
        std::printf("status      : CM_Get_DevNode_Status failed (cr=%lu)\n", (unsigned long)cr);
        return;
    }
    std::printf("started     : %s\n", (status & DN_STARTED) ? "yes" : "NO");
    std::printf("problem     : %lu %s\n", (unsigned long)problem, problem == 0 ? "(CM_PROB_NONE)" : "<-- investigate");
}

// Keeps "none" apart from "unknown": a listing that failed says nothing about whether a legacy
// device exists.
void reportLegacy() {
    RootDeviceList root;
    if (!listRootDevices(root)) {
        std::printf("legacy      : unknown (the ROOT devices could not be listed)\n");
        return;
    }
    bool any = false;
    for (const LegacyDeviceRecord& record : root.devices) {
        if (!carriesLegacyId(record)) continue;
        any = true;
        std::printf("legacy      : %s\n", describeDevice(record).c_str());
        // The same exact provider test as in removeLegacyDevices, so the report names the devices
        // that it would remove. Change the two together.
        if (record.providerRead && record.provider == "Vocari")
            std::printf("              Vocari's old device: the next full driver install removes it (--install --force "
                        "runs one now)\n");
        else if (record.providerRead)
            std::printf("              carries %s but is not Vocari's: --install leaves it\n", kLegacyHardwareId);
        else
            std::printf("              carries %s, whose it is cannot be read: --install leaves it\n", kLegacyHardwareId);
    }
    if (!any) std::printf("legacy      : none\n");
}

// Sets up COM itself, as the dispatcher calls status without doing so. If COM or the enumerator is
// unavailable, the bus section is left out without a line.
void reportBusFormats() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
    IMMDeviceEnumerator* enumerator = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator)))) {
        std::vector<EndpointEntry> buses;
        // A failed listing and an empty one print the same line.
        if (FAILED(listBusCaptureEndpoints(enumerator, buses)) || buses.empty()) {
            std::printf("bus formats : no active Vocari Bus capture endpoints\n");
        } else {
            for (const EndpointEntry& bus : buses) {
                IMMDevice* endpoint = nullptr;
                if (FAILED(enumerator->GetDevice(bus.id.c_str(), &endpoint)) || !endpoint) continue;
                StoredFormat format = readStoredDeviceFormat(endpoint);
                // The format is already held in a local value, so the endpoint can go before the
                // line is printed.
                endpoint->Release();
                // The name is padded to 12 columns so its colon lines up with the fixed labels; a
                // longer name pushes the colon right. The remark is added to any format that
                // isTargetFormat does not accept.
                std::printf("%-12s: %s%s\n", bus.name.c_str(), describeFormat(format).c_str(),
                            isTargetFormat(format) ? "" : "   <- not 48000/2ch/32f");
            }
        }
        // Interfaces are released before CoUninitialize, since they must not be used once COM is
        // closed on this thread.
        enumerator->Release();
    }
    CoUninitialize();
}

}  // namespace

// Returns ERROR_SUCCESS whatever it finds, so a script has to read the text and not the exit code
// to learn whether the driver is there.
int DriverSetup::status() {
    std::printf("payload dir : %s\n", narrow(payload).c_str());
    std::printf("inf         : %s\n", isPlainFile(payloadPath(kInfFileName)) ? "present" : "MISSING");
    std::printf("asio bridge : %s\n", isPlainFile(payloadPath(kBridgeFileName)) ? "present" : "missing (optional)");
    std::printf("elevated    : %s\n", isElevated() ? "yes" : "no");
    // Pushes out what is known so far, so it is visible even if the device queries below take
    // long.
    std::fflush(stdout);
    reportDevice();
    reportLegacy();
    std::fflush(stdout);
    reportBusFormats();
    std::fflush(stdout);
    return ERROR_SUCCESS;
}
