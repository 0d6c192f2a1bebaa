/*
 * Checks the Win32-style registry calls: size reporting, value types, subkey order, deletion,
 * access rights, seeded values and writes from a second process. Tests make keys with createKey
 * and strings with setString, then read back through the raw calls. Value sizes are in bytes while
 * key name lengths are in characters, and both are in-out arguments that must be set again before
 * each call. Each test works under its own key path.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/win/registry.h"
#include "tests/platform/sim_machine_fixture.h"

namespace registry_test {

namespace {

// Stores the terminator as part of the value, so the byte count is (length + 1) * 2: ten
// characters take 22 bytes.
LSTATUS setString(HKEY key, const char16_t* name, const std::u16string& text, DWORD type = REG_SZ) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          DWORD((text.size() + 1) * 2));
}

// The caller owns the returned handle and closes it. EXPECT is used because ASSERT cannot return
// from a function with a result, so a failure here is recorded and the test runs on.
HKEY createKey(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    return k;
}

}  // namespace

using RegistryTest = SimMachineTest;

TEST_F(RegistryTest, QueryReportsSizeAndMoreData) {
    HKEY k = createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vocari\\Test");
    ASSERT_EQ(setString(k, u"Long", u"0123456789"), ERROR_SUCCESS);  // 22 bytes with the terminator
    DWORD type = 0, size = 0;
    // A null data pointer asks only for type and size, and that counts as success.
    EXPECT_EQ(RegQueryValueExW(k, u"Long", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 22u);
    BYTE small[10];
    size = sizeof small;
    // Ten bytes cannot hold 22, yet the call still reports the type and the full size needed, so a
    // caller can allocate and retry.
    EXPECT_EQ(RegQueryValueExW(k, u"Long", nullptr, &type, small, &size), LSTATUS(ERROR_MORE_DATA));
    EXPECT_EQ(size, 22u);
    EXPECT_EQ(type, REG_SZ);
    WCHAR text[16] = {};
    size = sizeof text;
    // The different case is deliberate: value names match without regard to case.
    EXPECT_EQ(RegQueryValueExW(k, u"LONG", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"0123456789");
    EXPECT_EQ(RegQueryValueExW(k, u"Missing", nullptr, &type, nullptr, &size), LSTATUS(ERROR_FILE_NOT_FOUND));
    RegCloseKey(k);
}

TEST_F(RegistryTest, ValueTypesStayApart) {
    HKEY k = createKey(HKEY_CURRENT_USER, u"Software\\Types");
    DWORD dword = 7;
    const BYTE bin[3] = {1, 2, 3};
    // Six units, 12 bytes: a, null, b, c, null, and the literal's own terminator, which supplies
    // the second null that ends the list.
    const char16_t multi[] = u"a\0bc\0";
    struct Row {
        const char16_t* name;
        DWORD type;
        const BYTE* data;
        DWORD bytes;
    } rows[] = {
        {u"sz", REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4},
        {u"expand", REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(u"%X%"), 8},
        {u"dword", REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4},
        {u"binary", REG_BINARY, bin, 3},
        {u"multi", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi},
    };
    // All rows are written before any is read, so a value that overwrote another would show.
    for (auto& r : rows) ASSERT_EQ(RegSetValueExW(k, r.name, 0, r.type, r.data, r.bytes), ERROR_SUCCESS);
    for (auto& r : rows) {
        BYTE buf[64];
        DWORD type = 0, size = sizeof buf;
        ASSERT_EQ(RegQueryValueExW(k, r.name, nullptr, &type, buf, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, r.type);
        // Must hold before the memcmp, which reads size bytes from the row's data.
        ASSERT_EQ(size, r.bytes);
        EXPECT_EQ(std::memcmp(buf, r.data, size), 0);
    }
    RegCloseKey(k);
}

TEST_F(RegistryTest, EnumerationOrderAndDeletion) {
    HKEY root = createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO");
    // Created out of order, so the sorted result below cannot be mere creation order.
    for (const char16_t* name : {u"zeta", u"Alpha", u"beta"}) RegCloseKey(createKey(root, name));
    // A grandchild, which must not turn up when root is enumerated.
    RegCloseKey(createKey(root, u"beta\\child"));
    std::vector<std::u16string> seen;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Goes in as capacity and comes back as the length without terminator, hence the reset on
        // each pass.
        DWORD len = 256;
        LSTATUS s = RegEnumKeyExW(root, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (s != ERROR_SUCCESS) {
            EXPECT_EQ(s, LSTATUS(ERROR_NO_MORE_ITEMS));
            break;
        }
        seen.emplace_back(name, len);
    }
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"Alpha", u"beta", u"zeta"}));
    WCHAR tiny[3];
    DWORD len = 3;
    // "Alpha" needs six units with its terminator.
    EXPECT_EQ(RegEnumKeyExW(root, 0, tiny, &len, nullptr, nullptr, nullptr, nullptr), LSTATUS(ERROR_MORE_DATA));

    EXPECT_EQ(RegDeleteKeyW(root, u"beta"), LSTATUS(ERROR_ACCESS_DENIED));  // has a subkey
    EXPECT_EQ(RegDeleteTreeW(root, u"BETA"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(root, u"beta", 0, KEY_READ, &gone), LSTATUS(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteTreeW(root, u"beta"), LSTATUS(ERROR_FILE_NOT_FOUND));

    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    // The key itself is writable through root; the refusal comes from the rights this handle was
    // opened with.
    EXPECT_EQ(setString(readOnly, u"x", u"y"), LSTATUS(ERROR_ACCESS_DENIED));
    RegCloseKey(readOnly);
    RegCloseKey(root);
}

TEST_F(RegistryTest, SeededFromMachineDescription) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD ubr = 0, type = 0, size = 4;
    ASSERT_EQ(RegQueryValueExW(k, u"UBR", nullptr, &type, reinterpret_cast<BYTE*>(&ubr), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(ubr, 4037u);
    WCHAR text[64] = {};
    // Two bytes short of the array, so the last zeroed unit still ends the string if the stored
    // value has no terminator.
    size = 126;
    ASSERT_EQ(RegQueryValueExW(k, u"DisplayVersion", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(text), u"23H2");
    RegCloseKey(k);
}

TEST_F(RegistryTest, SecondProcessSeesValue) {
    HKEY k = createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HKEY c = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_WRITE, &c);
        // A failed expectation in the child would not reach the parent's results, so the outcome
        // travels as the exit status. _exit also skips the exit handlers copied from the parent.
        _exit(setString(c, u"FromChild", u"hello") == ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    WCHAR text[16] = {};
    DWORD size = sizeof text, type = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"FromChild", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"hello");
    RegCloseKey(k);
}

}  // namespace registry_test
