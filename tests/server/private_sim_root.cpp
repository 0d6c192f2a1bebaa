// Every server test runs against a simulated machine of its own.
#include "tests/support/private_sim_root.h"

namespace {
const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new PrivateSimRoot);
}  // namespace
