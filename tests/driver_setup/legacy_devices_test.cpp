// Devices of the earlier packaging: only those whose driver key names
// exactly "Vocari" as a well-formed string are removed by an install, and
// the status report tells the same story.
#include "platform/sim/registry_store.h"
#include "platform/win/registry.h"
#include "tests/driver_setup/setup_fixture.h"

namespace legacy_devices_test {

namespace {

// Checks which devices carrying the earlier hardware id an install removes, and that --status
// announces the same decision beforehand. Each test builds a machine with one such device under
// this instance id, runs the tool, and then looks for the id in the device database to see whether
// the device survived. The decision rests on the ProviderName value of the device's driver key,
// which the fixture writes as raw bytes so that malformed strings can be tried too. The machine
// must be described and its database seeded before those bytes are written.
const char* const kLegacyInstance = "ROOT\\MEDIA\\0001";

class LegacyDevicesTest : public DriverSetupTest {
protected:
    // A legacy device whose driver key holds ProviderName as these raw bytes (REG_SZ unless told).
    void legacyDeviceWithProvider(const std::vector<uint8_t>& bytes, DWORD type = REG_SZ) {
        // The hardware id is written here in another letter case than the tool prints it
        // ("Root\\sysvad_..."), so these tests also show that the id is matched without regard to
        // case.
        nlohmann::json legacy = deviceRecord(kLegacyInstance, "ROOT\\SYSVAD_ComponentizedAudioSample",
                                             {{"DriverVersion", "0.9.0.0"}});
        // Ties the device to driver key 0007 of the media class; the registry path below has to
        // name the same key, or the provider would be written where the tool does not look.
        legacy["driverKey"] = kMediaClass + "\\0007";
        machine({legacy});
        HKEY key = nullptr;
        std::u16string path = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + widen(kMediaClass) + u"\\0007";
        devices();  // seeds the database, which writes the driver key
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The byte count is passed exactly as given and nothing is appended, which is how a value
        // without a null or with an odd length gets into the registry.
        ASSERT_EQ(RegSetValueExW(key, u"ProviderName", 0, type, bytes.data(), DWORD(bytes.size())), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Adds no terminator: u"Vocari" gives 6 * 2 = 12 bytes. Callers that want a well-formed value
    // append the null themselves and get 14.
    static std::vector<uint8_t> utf16(const std::u16string& text) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
        return std::vector<uint8_t>(p, p + text.size() * 2);
    }
    bool legacyPresent() {
        for (auto& d : devices())
            if (d.value("instanceId", "") == kLegacyInstance) return true;
        return false;
    }
};

TEST_F(LegacyDevicesTest, OnlyExactlyVocariIsRemoved) {
    // NotOurs and Unreadable both leave the device in place but are reported in different words:
    // one names another provider, the other says the owner cannot be read.
    enum Verdict { Ours, NotOurs, Unreadable };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        DWORD type;
        Verdict verdict;
        std::string provider;  // how the description names the provider
    };
    // The name must match in full and in letter case, and the value must be a REG_SZ whose one
    // null is at its end. In the embedded null row the explicit length 8 keeps the characters
    // after the null, which would otherwise be cut off; with the terminator that makes 9 units,
    // the 18 bytes in the message. The last row has the right text and fails on its type alone.
    const std::vector<Case> cases = {
        {"Vocari", utf16(std::u16string(u"Vocari") + u'\0'), REG_SZ, Ours, "provider \"Vocari\""},
        {"lower case", utf16(std::u16string(u"vocari") + u'\0'), REG_SZ, NotOurs, "provider \"vocari\""},
        {"longer", utf16(std::u16string(u"Vocari Inc") + u'\0'), REG_SZ, NotOurs, "provider \"Vocari Inc\""},
        {"embedded null", utf16(std::u16string(u"Vocari\0x", 8) + u'\0'), REG_SZ, Unreadable,
         "its ProviderName is not a string with exactly one null, at its end (18 bytes)"},
        {"no terminator", utf16(u"Vocari"), REG_SZ, Unreadable,
         "its ProviderName is not a string with exactly one null, at its end (12 bytes)"},
        {"odd size", {'V', 0, 'o', 0, 0}, REG_SZ, Unreadable,
         "its ProviderName is not a string with exactly one null, at its end (5 bytes)"},
        {"expandable", utf16(std::u16string(u"Vocari") + u'\0'), REG_EXPAND_SZ, Unreadable,
         "its ProviderName is not a REG_SZ string (type 2)"},
    };
    const std::string legacyId = "Root\\sysvad_ComponentizedAudioSample";
    for (const Case& c : cases) {
        // An install changes the machine, so each row starts from a new one; otherwise a device or
        // provider value from the row before could decide the result.
        freshMachine();
        legacyDeviceWithProvider(c.bytes, c.type);
        const std::string description = std::string(kLegacyInstance) + ", class MEDIA, " + c.provider;
        const std::string statusVerdict =
            c.verdict == Ours ? "              Vocari's old device: the next full driver install removes it (--install --force runs one now)"
            : c.verdict == NotOurs ? "              carries " + legacyId + " but is not Vocari's: --install leaves it"
                                   : "              carries " + legacyId + ", whose it is cannot be read: --install leaves it";
        const std::string installLine =
            c.verdict == Ours ? "legacy device found (" + description + "), removing it so there is only one Vocari device"
            : c.verdict == NotOurs ? "a device carrying " + legacyId + " found (" + description + "): not Vocari's, left in place"
                                   : "a device carrying " + legacyId + " found (" + description +
                                         "): whose it is cannot be read, left in place";

        // Status has to run before the install: in the Ours row the install removes the device,
        // and there would be no legacy entry left to compare.
        ToolResult status = run({"--status"});
        EXPECT_TRUE(holdsLinesInOrder(status.out, {"legacy      : " + description, statusVerdict})) << c.name;

        writeInf("06/01/2024,1.2.3.4");
        ToolResult install = run({"--install"});
        EXPECT_EQ(install.code, 0) << c.name;
        EXPECT_NE(install.out.find("[driversetup] " + installLine + "\n"), std::string::npos) << c.name << "\n" << install.out;
        // The device list is the real proof, the printed line just the announcement: the device is
        // gone in the Ours row and still there in the others.
        EXPECT_EQ(legacyPresent(), c.verdict != Ours) << c.name;
        if (c.verdict == Ours) {
            EXPECT_NE(install.out.find(std::string("[driversetup] legacy device removed (") + kLegacyInstance + ")\n"),
                      std::string::npos);
        }
    }
}

TEST_F(LegacyDevicesTest, ADeviceWithoutADriverKeyIsUnreadable) {
    // The record is built without driver data and without a driverKey, so there is no provider to
    // read. That counts as unreadable, and the install succeeds while leaving the device alone.
    machine({deviceRecord(kLegacyInstance, "Root\\sysvad_ComponentizedAudioSample")});
    ToolResult status = run({"--status"});
    EXPECT_NE(status.out.find("legacy      : ROOT\\MEDIA\\0001, class MEDIA, no readable driver key (error 0x00000002)\n"),
              std::string::npos)
        << status.out;
    writeInf("06/01/2024,1.2.3.4");
    EXPECT_EQ(run({"--install"}).code, 0);
    EXPECT_TRUE(legacyPresent());
}

TEST_F(LegacyDevicesTest, AFailedRemovalIsLoggedAndTheInstallGoesOn) {
    legacyDeviceWithProvider(utf16(std::u16string(u"Vocari") + u'\0'));
    writeInf("06/01/2024,1.2.3.4");
    // The provider is exactly "Vocari", so the install does try the removal, and this makes that
    // one call fail with error 5.
    injectDeviceDatabaseFailure("DiUninstallDevice", 5);
    ToolResult r = run({"--install"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("[driversetup] FAILED DiUninstallDevice(legacy): error 5 (0x00000005) Access is denied.\n"),
              std::string::npos);
    // A failed removal is not fatal: the new driver is still bound and the exit code stays 0, with
    // the old device left beside it.
    EXPECT_NE(r.out.find("[driversetup] driver bound\n"), std::string::npos);
    EXPECT_TRUE(legacyPresent());
}

}  // namespace

}  // namespace legacy_devices_test
