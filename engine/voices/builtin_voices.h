#pragma once
// The built-in voices, written down as data in one file per stretch of the
// catalog. Each function appends its stretch in catalog order; the catalog
// calls them in order (voice_catalog.cpp).
#include "engine/voices/voice_preset.h"

void appendBuiltinVoices1To21(VoiceCatalog& catalog);
void appendBuiltinVoices22To42(VoiceCatalog& catalog);
void appendBuiltinVoices43To63(VoiceCatalog& catalog);
void appendBuiltinVoices64To84(VoiceCatalog& catalog);
void appendBuiltinVoices85To103(VoiceCatalog& catalog);
