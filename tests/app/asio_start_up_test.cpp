// What the engine says at start-up about the machine's ASIO drivers: none at
// all, or a generic driver whose class cannot be created beside a working one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "platform/sim/sim_asio_drivers.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/expect_in_order.h"

namespace asio_start_up_test {

namespace {

std::string runUntilListening(const EngineFixture& engine) {
    auto child = engine.startListening();
    if (!child) return {};
    child->signal(SIGINT);
    EXPECT_TRUE(child->wait());
    return child->out();
}

}  // namespace

TEST(AsioStartUp, NoDriversAndAnUncreatableGenericDriver) {
    EngineFixture engine;
    const std::string none = runUntilListening(engine);
    expectInOrder(none, {"[vocari-engine] enumerating ASIO drivers...\n", "[vocari-engine] no ASIO drivers found\n",
                         "[vocari-engine] ASIO4ALL: not installed\n",
                         "[vocari-engine] will notify UI: no ASIO drivers (informational)\n"});

    // The engine's machine, changed from here as vocari-sim would.
    setenv("VOCARI_SIM_ROOT", engine.home.file("sim").c_str(), 1);
    SimAsioDriverSetup generic;
    generic.name = "ASIO4ALL v2";
    generic.registered = false;
    ASSERT_EQ(addSimAsioDriver(generic), "");
    SimAsioDriverSetup acme;
    acme.name = "Acme USB ASIO";
    ASSERT_EQ(addSimAsioDriver(acme), "");
    unsetenv("VOCARI_SIM_ROOT");

    const std::string some = runUntilListening(engine);
    expectInOrder(some, {"[vocari-engine] 2 ASIO driver(s):\n", "  [asio] Acme USB ASIO\n", "  [asio] ASIO4ALL v2\n",
                         "[AsioEngine] ASIO4ALL probe: CoCreateInstance hr=0x80040154\n",
                         "[vocari-engine] ASIO4ALL: registry entry found but COM load failed\n"});
    EXPECT_EQ(some.find("will notify UI"), std::string::npos);
}

}  // namespace asio_start_up_test
