/*
 * Runs the Windows setup calls against a machine described in JSON and checks what they report
 * about the virtual audio device. Most checks go through one census, which walks the device list
 * twice and turns each matching present device into a line of text that can be compared. The
 * scenario rows write a new machine description before each census, after removing the state files
 * of the row before. Other tests follow an interface path back to its device, and take a device
 * from creation through driver binding to removal, where each step builds on the one before.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/sim/device_database.h"
#include "platform/win/setupapi.h"
#include "tests/platform/sim_machine_fixture.h"

namespace device_database_test {

namespace {

// The caller of a setup call states the structure's size in cbSize, and the call refuses a
// structure without it. The other fields start at zero.
template <typename T>
T sized() {
    T t{};
    t.cbSize = sizeof t;
    return t;
}

// What the engine's start-up report gathers about the virtual devices.
struct Census {
    // Stays -1 when the list cannot be opened, which keeps that case apart from an opened list
    // with no match (0).
    int all = -1;  // ROOT devices with the hardware id, present or not
    int present = 0;
    std::vector<std::string> lines;  // per present device: version, started, problem, restart
};

// Reads the hardware id list in two calls, one for the size and one for the data, and matches when
// any id in it equals the virtual one without regard to ASCII case. A device without the property,
// or a failed read, counts as no match.
bool hasVirtualId(HDEVINFO set, SP_DEVINFO_DATA* d) {
    DWORD need = 0;
    // The result is ignored because a call without a buffer is expected to fail; only the size it
    // leaves in need matters.
    SetupDiGetDeviceRegistryPropertyW(set, d, SPDRP_HARDWAREID, nullptr, nullptr, 0, &need);
    if (need == 0) return false;
    // Four extra zero bytes are two empty UTF-16 characters, so the walk below ends even if the
    // stored list lacks its terminators.
    std::vector<BYTE> buf(need + 4, 0);
    if (!SetupDiGetDeviceRegistryPropertyW(set, d, SPDRP_HARDWAREID, nullptr, buf.data(), need, nullptr)) return false;
    // The list is a run of terminated strings closed by an empty one. "Other\thing" has 11
    // characters, so p moves on by 12 and lands on the next id.
    for (const WCHAR* p = reinterpret_cast<const WCHAR*>(buf.data()); *p; p += std::u16string(p).size() + 1) {
        std::u16string id(p);
        for (auto& c : id)
            if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (id == u"root\\vocari_audio") return true;
    }
    return false;
}

// Cuts each UTF-16 unit to one char, so it suits ASCII text only.
std::string narrow(const std::u16string& w) { return std::string(w.begin(), w.end()); }

// Counts matching devices in the full list first, then describes those in the present list. The
// passes are independent: if the first list fails to open, the second is still tried.
Census census() {
    Census c;
    HDEVINFO all = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES);
    if (all != INVALID_DEVINFO_HANDLE) {
        c.all = 0;
        auto d = sized<SP_DEVINFO_DATA>();
        // The enumeration returns false once i is past the last device, which ends the loop; each
        // match adds 1.
        for (DWORD i = 0; SetupDiEnumDeviceInfo(all, i, &d); ++i) c.all += hasVirtualId(all, &d);
        SetupDiDestroyDeviceInfoList(all);
    }
    HDEVINFO present = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (present == INVALID_DEVINFO_HANDLE) {
        // The error is read before any other setup call can replace it.
        c.lines.push_back("unavailable " + std::to_string(GetLastError()));
        return c;
    }
    auto d = sized<SP_DEVINFO_DATA>();
    for (DWORD i = 0; SetupDiEnumDeviceInfo(present, i, &d); ++i) {
        if (!hasVirtualId(present, &d)) continue;
        ++c.present;
        std::string version = "unknown", provider = "unknown";
        // If the key cannot be opened, version and provider stay "unknown" and the device still
        // gets its line.
        HKEY key = SetupDiOpenDevRegKey(present, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (key != INVALID_HKEY_VALUE) {
            WCHAR text[512] = {};
            // The size is in bytes: 1022 covers 511 of the 512 characters, so the last one stays
            // zero and the text is terminated even if the stored value is not.
            DWORD type = 0, size = 1022;
            if (RegQueryValueExW(key, u"DriverVersion", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == 0 &&
                type == REG_SZ)
                version = narrow(text);
            WCHAR prov[512] = {};
            // The first query overwrote size with the length of its own value, so the full room
            // has to be set again.
            size = 1022;
            // Only a plain string counts. A provider stored as REG_EXPAND_SZ is read but leaves
            // "unknown" in the line, as the last scenario row expects.
            if (RegQueryValueExW(key, u"ProviderName", nullptr, &type, reinterpret_cast<BYTE*>(prov), &size) == 0 &&
                type == REG_SZ)
                provider = narrow(prov);
            RegCloseKey(key);
        }
        ULONG status = 0, problem = 0;
        // A failed status query does not drop the device: its line ends in the return code, as in
        // "cr=13", instead of the three status fields.
        CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0);
        std::string line = version + " " + provider;
        if (cr == CR_SUCCESS)
            line += " started=" + std::to_string((status & DN_STARTED) != 0) + " problem=" + std::to_string(problem) +
                    " restart=" + std::to_string((status & DN_NEED_RESTART) != 0);
        else
            line += " cr=" + std::to_string(cr);
        c.lines.push_back(line);
    }
    SetupDiDestroyDeviceInfoList(present);
    return c;
}

// Builds one JSON device entry. The arguments are pasted in as they are: instance needs its
// backslashes already doubled for JSON, extra has to begin with a comma, and provider is a whole
// JSON value, quotes included, so that a row can pass an object instead. The virtual id comes
// second and in capitals, which makes hasVirtualId walk the list and fold case.
std::string device(const std::string& instance, bool present, const std::string& extra = "",
                   const std::string& provider = "\"Vocari\"") {
    return R"({"instanceId": ")" + instance + R"(", "hardwareIds": ["Other\\thing", "ROOT\\VOCARI_AUDIO"],
      "className": "MEDIA", "classGuid": "{4D36E96C-E325-11CE-BFC1-08002BE10318}", "present": )" +
           (present ? "true" : "false") + extra + R"(,
      "driver": {"DriverVersion": "2.1.0.0", "ProviderName": )" + provider + R"(}, "interfaces": "vocari"})";
}

}  // namespace

class DeviceDatabaseTest : public SimMachineTest {
protected:
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next setup call. An empty argument gives an empty device array.
    void machine(const std::string& devices) {
        std::ofstream(root.file("machine.json")) << R"({"devices": [)" << devices << "]}";
    }
};

TEST_F(DeviceDatabaseTest, Scenarios) {
    struct Row {
        const char* name;
        std::string devices;
        int all, present;
        std::vector<std::string> lines;
    };
    // The compiler halves these backslashes and the JSON reader halves them again, leaving
    // ROOT\MEDIA\0000.
    const std::string media0 = "ROOT\\\\MEDIA\\\\0000", media1 = "ROOT\\\\MEDIA\\\\0001";
    const Row rows[] = {
        {"no device", "", 0, 0, {}},
        {"one present", device(media0, true), 1, 1, {"2.1.0.0 Vocari started=1 problem=0 restart=0"}},
        {"stale extra", device(media0, true) + "," + device(media1, false), 2, 1,
         {"2.1.0.0 Vocari started=1 problem=0 restart=0"}},
        {"two present", device(media0, true) + "," + device(media1, true), 2, 2,
         {"2.1.0.0 Vocari started=1 problem=0 restart=0", "2.1.0.0 Vocari started=1 problem=0 restart=0"}},
        {"restart pending", device(media0, true, R"(, "needRestart": true)"), 1, 1,
         {"2.1.0.0 Vocari started=1 problem=0 restart=1"}},
        {"stopped with a problem", device(media0, true, R"(, "started": false, "problem": 10)"), 1, 1,
         {"2.1.0.0 Vocari started=0 problem=10 restart=0"}},
        {"status query fails", device(media0, true, R"(, "statusFails": 13)"), 1, 1, {"2.1.0.0 Vocari cr=13"}},
        {"provider as expandable string",
         device(media0, true, "", R"({"type": "REG_EXPAND_SZ", "data": "Vocari"})"), 1, 1,
         {"2.1.0.0 unknown started=1 problem=0 restart=0"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // State written during an earlier row must not mix with the new machine. Removing a file
        // that does not exist merely returns an error, which is ignored.
        std::remove(root.file("devices.json").c_str());
        std::remove(root.file("registry.json").c_str());
        machine(r.devices);
        Census c = census();
        EXPECT_EQ(c.all, r.all);
        EXPECT_EQ(c.present, r.present);
        EXPECT_EQ(c.lines, r.lines);
    }

    machine(device(media0, true));
    std::remove(root.file("devices.json").c_str());
    // The failure meets both list openings in the census: all keeps its -1, and the second opening
    // reports code 5.
    injectDeviceDatabaseFailure("SetupDiGetClassDevs", 5);
    Census failed = census();
    EXPECT_EQ(failed.all, -1);
    EXPECT_EQ(failed.lines, std::vector<std::string>{"unavailable 5"});
}

TEST_F(DeviceDatabaseTest, InterfaceLookupByPath) {
    machine(device("ROOT\\\\MEDIA\\\\0000", true));
    std::string path = virtualDriverInterfacePath("wavebus3");
    // The instance id's backslashes turn into # signs, followed by the interface class and then
    // the name asked for.
    EXPECT_EQ(path, "\\\\?\\ROOT#MEDIA#0000#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\wavebus3");
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(set, INVALID_DEVINFO_HANDLE);
    std::u16string wide(path.begin(), path.end());
    for (auto& ch : wide)
        if (ch >= 'a' && ch <= 'z') ch = ch - 'a' + 'A';  // paths compare without regard to case
    auto iface = sized<SP_DEVICE_INTERFACE_DATA>();
    ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(set, wide.c_str(), 0, &iface));
    DWORD need = 0;
    // The size query fails by design, but still fills need for the buffer below.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(need, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    // This is the size of the structure's fixed part, not of the buffer: a 4-byte size and one
    // 2-byte character, rounded up to 8.
    detail->cbSize = 8;
    auto dev = sized<SP_DEVINFO_DATA>();
    // The same call also fills dev, which leads from the interface to the device that carries the
    // hardware id.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, nullptr, &dev));
    EXPECT_EQ(narrow(detail->DevicePath), path);
    EXPECT_TRUE(hasVirtualId(set, &dev));
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(set, u"\\\\?\\ROOT#MEDIA#0000#{X}\\wavebus7", 0, &iface));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceDatabaseTest, SetupToolCreatesBindsAndRemoves) {
    machine("");
    std::ofstream(root.file("driver.inf")) << "[Version]\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
                                              "Provider=\"Vocari\"\nDriverVer = 11/02/2026, 3.0.1.0\n";
    const std::string infPath = root.file("driver.inf");
    std::u16string inf(infPath.begin(), infPath.end());
    GUID cls{};
    WCHAR className[32];
    ASSERT_TRUE(SetupDiGetINFClassW(inf.c_str(), &cls, className, 32, nullptr));
    HDEVINFO set = SetupDiCreateDeviceInfoList(&cls, nullptr);
    auto dev = sized<SP_DEVINFO_DATA>();
    // With DICD_GENERATE_ID the call picks the instance number itself; on this empty machine the
    // result is ROOT\MEDIA\0000, checked further down.
    ASSERT_TRUE(SetupDiCreateDeviceInfoW(set, className, &cls, nullptr, nullptr, DICD_GENERATE_ID, &dev));
    // The written \0 and the literal's own end make the two terminators that close the list.
    // sizeof counts both: 17 characters plus 2, or 38 bytes.
    const char16_t ids[] = u"Root\\vocari_audio\0";
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids),
                                                  sizeof ids));
    // Registration makes the device outlast the set, which is destroyed next; the later calls find
    // it by its hardware id.
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &dev));
    SetupDiDestroyDeviceInfoList(set);

    // Starts as TRUE so that the check for FALSE shows the call really wrote it.
    BOOL reboot = TRUE;
    ASSERT_TRUE(DiInstallDriverW(nullptr, inf.c_str(), DIIRFLAG_FORCE_INF, &reboot));
    EXPECT_FALSE(reboot);
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"Root\\vocari_audio", inf.c_str(), INSTALLFLAG_FORCE, &reboot));
    EXPECT_FALSE(reboot);
    EXPECT_EQ(census().lines, std::vector<std::string>{"3.0.1.0 Vocari started=1 problem=0 restart=0"});
    // Binding again while it runs needs a restart.
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"Root\\vocari_audio", inf.c_str(), INSTALLFLAG_FORCE, &reboot));
    EXPECT_TRUE(reboot);
    EXPECT_EQ(census().lines, std::vector<std::string>{"3.0.1.0 Vocari started=1 problem=0 restart=1"});

    HDEVINFO root = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES);
    auto found = sized<SP_DEVINFO_DATA>();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(root, 0, &found));
    WCHAR instance[200];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(root, &found, instance, 200, nullptr));
    EXPECT_EQ(narrow(instance), "ROOT\\MEDIA\\0000");
    ASSERT_TRUE(DiUninstallDevice(nullptr, root, &found, 0, &reboot));
    SetupDiDestroyDeviceInfoList(root);
    EXPECT_EQ(census().all, 0);
    // With the device gone nothing carries the hardware id, so there is nothing to bind and the
    // call fails.
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"Root\\vocari_audio", inf.c_str(), 0, &reboot));
}

}  // namespace device_database_test
