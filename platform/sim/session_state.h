#pragma once
// The signed-in session of the simulated machine: whether programs run
// elevated. Kept in machine.json's "session" section ({"elevated": bool,
// "tokenError": n}); elevated unless it says otherwise, as a root shell is.
#include <cstdint>

bool sessionElevated();
// A Windows error that OpenProcessToken fails with, 0 for none.
uint32_t sessionTokenError();
void setSessionElevated(bool elevated);
void setSessionTokenError(uint32_t error);
