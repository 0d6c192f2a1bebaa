/*
 * Prints the built-in voices as aligned columns, numbered from 1, and ends with their total, which
 * appears even for an empty catalog.
 */
#include "tools/vocari_dsp/catalog_listing.h"

#include <cstdio>

#include "engine/voices/voice_catalog.h"

int printVoiceCatalog() {
    const VoiceCatalog& catalog = voiceCatalog();
    for (size_t i = 0; i < catalog.size(); ++i) {
        const VoicePreset& voice = catalog[i];
        std::printf("%3zu %-12s %-12s %zu nodes  %s\n", i + 1, voice.id.c_str(), voice.name.c_str(),
                    voice.nodes.size(), voice.tagline.c_str());
    }
    std::printf("voices %zu\n", catalog.size());
    return 0;
}
