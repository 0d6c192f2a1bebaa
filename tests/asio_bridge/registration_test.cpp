// The bridge registered by the regsvr32 program, as the setup tool runs it.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace registration_test
