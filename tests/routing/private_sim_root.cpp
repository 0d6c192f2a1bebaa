// Every routing test runs against a simulated machine of its own, let go
// before the program ends: its watcher must not outlive the statics it reads.
#include "platform/sim/sim_machine.h"
#include "tests/support/private_sim_root.h"

namespace {
class ForgetsTheSimMachine : public testing::Environment {
public:
    void TearDown() override { SimMachine::forgetCurrent(); }
};

const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new PrivateSimRoot);
const testing::Environment* const forgets = testing::AddGlobalTestEnvironment(new ForgetsTheSimMachine);
}  // namespace
