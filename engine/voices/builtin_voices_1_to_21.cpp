// The built-in voices 1 to 21 of the catalog, one block per voice.
#include "engine/voices/builtin_voices.h"

void appendBuiltinVoices1To21(VoiceCatalog& catalog) {
    (void)catalog;
}
