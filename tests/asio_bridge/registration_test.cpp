// The bridge registered by the regsvr32 program, as the setup tool runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "asio_bridge/bridge_clsid.h"
#include "platform/sim/registry_store.h"
#include "tests/asio_bridge/bridge_fixture.h"
#include "tests/support/child_process.h"

namespace registration_test {

class BridgeRegistration : public SimMachineTest {};

// A library whose path does not fit the 260 units the bridge reads its own
// path into refuses to register, and regsvr32 names that refusal's result.
TEST_F(BridgeRegistration, Regsvr32NamesTheResultOfAFailedRegistration) {
    std::filesystem::path folder = root.path();
    while (folder.native().size() < 270) folder /= std::string(40, 'd');
    std::filesystem::create_directories(folder);
    const std::string library = (folder / "libVocariAsioBridge.so").string();
    std::filesystem::copy_file(kBridgeLibrary, library);

    ChildProcess program({builtProgram("regsvr32"), library});
    ASSERT_TRUE(program.wait());
    EXPECT_EQ(program.exitCode(), 5);
    EXPECT_EQ(program.err(), "regsvr32: the module \"" + library +
                                 "\" was loaded, but the call to DllRegisterServer failed with error code 0x8007007A\n");
}

// Runs a built program with `folder` as its working folder, as a user who
// changed to that folder would.
std::unique_ptr<ChildProcess> runIn(const std::string& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder});
    auto program = std::make_unique<ChildProcess>(args);
    EXPECT_TRUE(program->wait());
    return program;
}

// Registered by a relative name, the bridge records its full path, as Windows
// does, so a host started in any other folder still finds and creates it.
TEST_F(BridgeRegistration, ARelativeNameRegistersTheFullPathThatAHostElsewhereLoads) {
    const std::filesystem::path library = std::filesystem::canonical(kBridgeLibrary);
    const std::string folder = library.parent_path().parent_path().string();
    const std::string relative = std::filesystem::relative(library, folder).string();
    const auto registered = runIn(folder, {builtProgram("regsvr32"), relative});
    ASSERT_EQ(registered->exitCode(), 0) << registered->err();
    EXPECT_EQ(registered->err(), "regsvr32: DllRegisterServer in " + relative + " succeeded\n");
    std::string stored;
    ASSERT_TRUE(registryGetString("HKCR\\CLSID\\" + guidToString(kVocariAsioDriverClsid) + "\\InprocServer32", "",
                                  stored));
    EXPECT_EQ(stored, library.string());

    const auto host = runIn(root.path(), {builtProgram("vocari-asio-host"), "--driver", "Vocari", "--info"});
    EXPECT_EQ(host->exitCode(), 0) << host->err();
    EXPECT_EQ(host->err(), "");
    EXPECT_EQ(host->out().rfind("channels 12/12\n", 0), 0u) << host->out();
}

}  // namespace registration_test
