/*
 * Maps the first argument to one DriverSetup call and passes its result back as the exit code. The
 * status and format commands are tried first and run without elevation; the format ones are
 * wrapped in COM set-up and tear-down on this thread. Everything after them passes the elevation
 * check before it can reach install or uninstall.
 */
#include "driver_setup/option_dispatch.h"

#include "driver_setup/driver_setup.h"
#include "driver_setup/elevation.h"
#include "driver_setup/setup_log.h"
#include "driver_setup/setup_text.h"
#include "platform/win/com.h"

namespace {

// A second argument switches a flag when it names it in any case; anything else there is ignored.
bool secondArgumentIs(const std::vector<WideString>& args, const char* flag) {
    return args.size() > 2 && equalsIgnoringCase(narrow(args[2]), flag);
}

int diagnose(DriverSetup& setup, bool render) {
    // A failed set-up shows later, as the device enumerator that cannot be made.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc = setup.diagnoseFormat(render);
    // Only a successful CoInitializeEx, S_FALSE included, may be paired with CoUninitialize.
    if (SUCCEEDED(hr)) CoUninitialize();
    return rc;
}

// Unlike diagnose, this stops when COM cannot be set up, before any endpoint is touched.
int setFormats(DriverSetup& setup, bool force) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        logMessage("FAILED CoInitializeEx: hr=0x%08lX", (unsigned long)uint32_t(hr));
        return ERROR_NOT_SUPPORTED;
    }
    int rc = setup.setEndpointFormat(force);
    CoUninitialize();
    return rc;
}

}  // namespace

int runDriverSetup(const std::vector<WideString>& args, DriverSetup& setup) {
    if (args.size() < 2) {
        printUsage();
        return ERROR_INVALID_PARAMETER;
    }
    const std::string option = narrow(args[1]);
    if (option == "--status") return setup.status();
    if (option == "--diagnose-format") return diagnose(setup, secondArgumentIs(args, "--render"));
    if (option == "--set-endpoint-format") return setFormats(setup, secondArgumentIs(args, "--force"));
    // A new option that must work without elevation belongs above this check. An unknown option
    // meets it too, so the usage text appears for one only in an elevated run.
    if (!isElevated()) {
        logMessage("must run elevated -- every driver API below returns access denied without it, in ways that look "
                   "like unrelated failures");
        return kExitElevationRequired;
    }
    if (option == "--install") return setup.install(secondArgumentIs(args, "--force"));
    if (option == "--uninstall") return setup.uninstall();
    printUsage();
    return ERROR_INVALID_PARAMETER;
}

int runDriverSetup(const std::vector<WideString>& args) {
    if (args.size() < 2) {
        printUsage();
        return ERROR_INVALID_PARAMETER;
    }
    DriverSetup setup;
    return runDriverSetup(args, setup);
}
