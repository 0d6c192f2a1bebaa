#pragma once
// Refusal of AvSetMmThreadCharacteristicsW on demand, for this process: the
// Windows error it reports (0 clears).
#include "platform/win/types.h"

void injectMmcssFailure(DWORD error);
DWORD mmcssFault();
