#pragma once
// The simulated machine's policy object (IPolicyConfig): reads endpoint
// formats from the running machine and writes them through policy_config_state.h.
#include "platform/win/types.h"

// Factory of the built-in class; REGDB_E_CLASSNOTREG while the machine says
// the interface is not available.
HRESULT createSimPolicyConfig(REFIID iid, void** out);
