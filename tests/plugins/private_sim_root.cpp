// Every plugin-hosting test names its shared memory and events inside a
// simulated machine of its own, so parallel tests never meet.
#include "tests/support/private_sim_root.h"

namespace {
const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new PrivateSimRoot);
}  // namespace
