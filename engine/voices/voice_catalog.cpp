#include "engine/voices/voice_catalog.h"

namespace {
VoiceCatalog buildVoiceCatalog() {
    // This build ships no built-in voice data, so the catalog is empty.
    return VoiceCatalog{};
}
}  // namespace

const VoiceCatalog& voiceCatalog() {
    // A function-local static: one build even under concurrent first calls,
    // and a build that throws is retried by the next caller.
    static const VoiceCatalog catalog = buildVoiceCatalog();
    return catalog;
}

const VoicePreset* findVoice(const VoiceCatalog& catalog, std::string_view id) {
    if (id.empty()) return nullptr;
    for (const VoicePreset& voice : catalog)
        if (voice.id == id) return &voice;
    return nullptr;
}
