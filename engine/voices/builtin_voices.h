#pragma once
// The built-in voices, written down as data in one file per stretch of the
// catalog. Each function appends its stretch in catalog order; the catalog
// calls them in order (voice_catalog.cpp).
#include "engine/voices/voice_preset.h"

void appendBuiltinVoices1To21(VoiceCatalog& catalog);
void appendBuiltinVoices22To42(VoiceCatalog& catalog);
