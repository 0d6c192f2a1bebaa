/*
 * Takes an in-process COM server through its whole life on a simulated machine: regsvr32 registers
 * the class of a test library, CoCreateInstance then finds and builds it, and unregistering makes
 * the class unknown again. Two tests call the regsvr32 code inside this process; the other two
 * start the built program as a child, so that its output, exit code and folder search can be seen.
 * Parent and child meet in the simulated registry, which is how a registration made by the child
 * shows in calls made here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win/inproc_server.h"
#include "platform/sim/registry_store.h"
#include "platform/win/registry.h"
#include "tests/support/child_process.h"
#include "tests/platform/fixtures/test_inproc_server.h"
#include "tests/platform/sim_machine_fixture.h"
#include "tests/support/temp_dir.h"

namespace inproc_server_test {

namespace {

const std::string kLibrary = std::string(VOCARI_LIB_DIR) + "/libvocari_test_inproc_server.so";

// Puts the program name in argv[0], so {"/s", path} arrives as three arguments. Only pointers are
// passed on, so the strings must live until the call returns.
int regsvr32(std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"regsvr32"};
    argv.insert(argv.end(), args);
    return runRegsvr32(int(argv.size()), argv.data());
}

}  // namespace

class InprocServerTest : public SimMachineTest {
protected:
    // The base fixture comes up first and goes down last, so COM is entered and left while its
    // machine is in place.
    void SetUp() override {
        SimMachineTest::SetUp();
        installInprocServerLoader();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        CoUninitialize();
        SimMachineTest::TearDown();
    }
};

TEST_F(InprocServerTest, RegisteredServerIsCreatedAndAnswers) {
    void* obj = nullptr;
    // The refusal before registration shows that the later success comes from regsvr32 and not
    // from an entry already there.
    EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestGreeter, &obj),
              REGDB_E_CLASSNOTREG);

    ASSERT_EQ(regsvr32({"/s", kLibrary.c_str()}), 0);
    ASSERT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestGreeter, &obj), S_OK);
    auto* greeter = static_cast<ITestGreeter*>(obj);
    EXPECT_EQ(greeter->greet(), 42);
    void* unk = nullptr;
    // A successful QueryInterface hands out a counted reference of its own, so unk is released
    // separately and greeter still holds the object for the next query.
    EXPECT_EQ(greeter->QueryInterface(IID_IUnknown, &unk), S_OK);
    static_cast<IUnknown*>(unk)->Release();
    void* none = nullptr;
    EXPECT_EQ(greeter->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    greeter->Release();

    ASSERT_EQ(regsvr32({"/u", "/s", kLibrary.c_str()}), 0);
    HKEY k = nullptr;
    // The CLSID key must still open, yet have no subkey at index 0: unregistering removes the
    // whole key of the class and leaves the parent.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &k), ERROR_SUCCESS);
    WCHAR name[64];
    DWORD len = 64;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), LSTATUS(ERROR_NO_MORE_ITEMS));
    RegCloseKey(k);
    EXPECT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestGreeter, &obj),
              REGDB_E_CLASSNOTREG);
}

TEST_F(InprocServerTest, Regsvr32Failures) {
    EXPECT_EQ(regsvr32({"/s"}), 1);
    EXPECT_EQ(regsvr32({"/s", "/nonexistent/library.so"}), 3);
}

// Without /s the program says what it did, as the Windows one does in its
// message box; with /s only the exit code answers.
TEST_F(InprocServerTest, Regsvr32SaysWhatItRegisteredUnlessSilent) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string said;
    };
    // The cases run in order against one registry: register, unregister, register silently, then
    // fail. The third leaves the class registered and the fourth must not disturb that, which the
    // CoCreateInstance after the loop relies on.
    const Case cases[] = {
        {{kLibrary}, 0, "regsvr32: DllRegisterServer in " + kLibrary + " succeeded\n"},
        {{"/u", kLibrary}, 0, "regsvr32: DllUnregisterServer in " + kLibrary + " succeeded\n"},
        {{"/s", kLibrary}, 0, ""},
        {{"/s", "/nonexistent/library.so"}, 3, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{builtProgram("regsvr32")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess program(args);
        ASSERT_TRUE(program.wait());
        EXPECT_EQ(program.exitCode(), c.exitCode) << c.args[0];
        // The report goes to standard error; standard output stays empty in all the cases, silent
        // or not.
        EXPECT_EQ(program.err(), c.said) << c.args[0];
        EXPECT_EQ(program.out(), "") << c.args[0];
    }
    void* obj = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestGreeter, &obj), S_OK);
    static_cast<IUnknown*>(obj)->Release();
}

// A library named without a folder is looked for where Windows looks: the
// program's folder, the system folder, the current folder, then PATH. The
// first file of the name is the one loaded, and a name found nowhere there
// fails, though the Linux loader would have found it on its own.
TEST_F(InprocServerTest, Regsvr32FindsABareNameWhereWindowsLooks) {
    TempDir here, onPath;
    std::filesystem::copy_file(kLibrary, onPath.file("greeter.dll"));
    std::filesystem::copy_file(kLibrary, here.file("greeter.dll"));
    std::filesystem::copy_file(kLibrary, onPath.file("pathonly.dll"));
    // This text file sits in the current folder, ahead of the good copy on PATH. The search
    // settles on the first file of the name and does not go on when loading it fails, so
    // pathonly.dll ends with 3.
    std::ofstream(here.file("pathonly.dll")) << "not a library";
    std::filesystem::copy_file(kLibrary, onPath.file("late.dll"));
    struct Case {
        const char* library;
        int exitCode;
        std::string registered;  // InprocServer32 afterwards; empty: nothing
    };
    // The current folder is reported with its links resolved, hence canonical() for greeter.dll,
    // while a folder from PATH is stored as PATH spells it.
    const Case cases[] = {
        {"greeter.dll", 0, std::filesystem::canonical(here.file("greeter.dll")).string()},
        {"late.dll", 0, onPath.file("late.dll")},
        {"pathonly.dll", 3, ""},
        {"libm.so.6", 3, ""},
    };
    const std::string path = onPath.path() + ":/usr/bin:/bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        const std::string serverKey = "HKCR\\CLSID\\" + guidToString(CLSID_TestGreeter) + "\\InprocServer32";
        // Empties the value before each case, so that a path stored by the previous one can't pass
        // for this one's result.
        ASSERT_TRUE(registrySetString(serverKey, "", ""));
        // The shell takes the words after the script as $0 to $3: the folder to enter, the PATH,
        // the program and the library. The new PATH applies to regsvr32 alone, and exec replaces
        // the shell, so the exit code read below is the program's own.
        ChildProcess program({"/bin/sh", "-c", "cd \"$0\" && PATH=\"$1\" exec \"$2\" \"$3\"", here.path(), path,
                              builtProgram("regsvr32"), c.library});
        ASSERT_TRUE(program.wait());
        EXPECT_EQ(program.exitCode(), c.exitCode) << program.err();
        std::string stored;
        registryGetString(serverKey, "", stored);
        EXPECT_EQ(stored, c.registered);
    }
}

}  // namespace inproc_server_test
