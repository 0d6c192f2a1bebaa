// The built-in voices 22 to 42 of the catalog, one block per voice.
#include "engine/voices/builtin_voices.h"

void appendBuiltinVoices22To42(VoiceCatalog& catalog) {
    (void)catalog;
}
