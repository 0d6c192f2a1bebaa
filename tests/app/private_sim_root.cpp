// Every app test runs with a simulated machine and user folders of its own
// behind the ones its engines are given.
#include "tests/support/private_sim_root.h"

namespace {
const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new PrivateSimRoot);
}  // namespace
