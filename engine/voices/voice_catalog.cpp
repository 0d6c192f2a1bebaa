#include "engine/voices/voice_catalog.h"

#include "engine/voices/builtin_voices.h"

namespace {
VoiceCatalog buildVoiceCatalog() {
    VoiceCatalog catalog;
    catalog.reserve(103);
    // One call per stretch of the catalog, in catalog order.
    appendBuiltinVoices1To21(catalog);
    appendBuiltinVoices22To42(catalog);
    appendBuiltinVoices43To63(catalog);
    appendBuiltinVoices64To84(catalog);
    appendBuiltinVoices85To103(catalog);
    return catalog;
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

std::string_view dspVoiceLabel(std::string_view dspVoiceId) {
    const VoicePreset* voice = findVoice(voiceCatalog(), dspVoiceId);
    return voice ? std::string_view(voice->id) : std::string_view("custom");
}
