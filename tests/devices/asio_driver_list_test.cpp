/*
 * Writes ASIO driver keys under a temporary simulated machine root, then checks which of them the
 * engine lists and what its ASIO4ALL probe returns. The root must be set before the first registry
 * call, and the probe works on the list that the enumeration returned.
 */
#include "engine/devices/asio_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/win/com.h"
#include "tests/support/temp_dir.h"

namespace asio_driver_list_test {

namespace {

void setString(HKEY key, const char16_t* name, const std::u16string& value) {
    // The size is in bytes and takes in the terminating null: a 38-character class id is stored as
    // (38 + 1) * 2 = 78 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD((value.size() + 1) * 2));
}

void addDriver(const char16_t* name, const std::u16string* clsid) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(u"SOFTWARE\\ASIO\\") + name;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A null clsid leaves the key without the value, which differs from storing an empty one.
    if (clsid) setString(key, u"CLSID", *clsid);
    RegCloseKey(key);
}

}  // namespace

TEST(AsioDriverList, ListsDriversWithAReadableClsidAndProbesAsio4All) {
    TempDir root;
    setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
    EXPECT_TRUE(AsioEngine::enumerateDrivers().empty());
    // An empty list gives 0, meaning no ASIO4ALL entry was found; 1 below means one was found but
    // could not be created.
    EXPECT_EQ(AsioEngine::probeAsio4All({}), 0);

    const std::u16string acme = u"{11111111-2222-3333-4444-555555555555}";
    const std::u16string tooLong(140, u'x');  // more than the 254 bytes offered
    const std::u16string unregistered = u"{99999999-2222-3333-4444-555555555555}";
    addDriver(u"Acme USB ASIO", &acme);
    addDriver(u"No Clsid ASIO", nullptr);
    addDriver(u"Long Clsid ASIO", &tooLong);
    addDriver(u"ASIO4ALL v2", &unregistered);
    const std::vector<AsioDriverInfo> drivers = AsioEngine::enumerateDrivers();
    // Two of the four keys drop out: the one with no CLSID and the one whose value needs 282
    // bytes. An unregistered class is still listed, since listing reads only the registry.
    ASSERT_EQ(drivers.size(), 2u);
    // Registry order: names compared without regard to case.
    EXPECT_EQ(drivers[0].name, "Acme USB ASIO");
    EXPECT_EQ(drivers[0].clsid, "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(drivers[1].name, "ASIO4ALL v2");

    // Registered but its class cannot be created: 1, with the result printed.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AsioEngine::probeAsio4All(drivers), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[AsioEngine] ASIO4ALL probe: CoCreateInstance hr=0x80040154\n");
    // The entry is matched without regard to case, and an id that does not parse ends in 1 as
    // well.
    EXPECT_EQ(AsioEngine::probeAsio4All({{"asio4all", "not a clsid"}}), 1);
    CoUninitialize();
    unsetenv("VOCARI_SIM_ROOT");
}

}  // namespace asio_driver_list_test
