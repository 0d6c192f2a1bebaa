/*
 * Reads and checks the fields of persona requests. Each reader either stores a usable value and
 * returns true, or prints one refusal line through refusePersona and returns false, so a caller
 * can chain readers with && and stop at the first bad field. The PersonaRefusal passed along
 * supplies the request type, channel and closing words of that line. readPersonaSettings combines
 * the single-field readers and fills the config once they have all passed.
 */
#include "engine/server/persona_fields.h"

#include <climits>
#include <cstdio>

#include "engine/persona/rvc_validators.h"
#include "engine/base/console_line.h"
#include "engine/server/wire_fields.h"

namespace {

// The speaker rows of the shipped voices; a request without a speakerId asks
// for row 0, which none of them sings, and is refused.
constexpr int32_t kShippedRows[] = {2, 3, 4, 5, 6, 7};

}  // namespace

// The constant false lets a reader refuse and return in one statement. A line reads "[persona]
// REFUSED", the type, " ch2" when a channel is known, then the reason and the tail.
bool refusePersona(const PersonaRefusal& context, const std::string& reason) {
    std::string line = "[persona] REFUSED " + context.what;
    if (context.channel >= 0) line += " ch" + std::to_string(context.channel);
    printOutLine(line + ": " + reason + "; " + context.tail);
    return false;
}

bool refuseChainField(const PersonaRefusal* context, std::string* errorOut, const std::string& reason) {
    // The address test skips assigning a string to itself when the caller's reason already lives
    // in errorOut.
    if (errorOut && errorOut != &reason) *errorOut = reason;
    if (context) refusePersona(*context, reason);
    return false;
}

bool readPersonaChannel(const std::string& type, const RequestFields& message, int32_t& out) {
    // The channel is what is being read, so the refusal names none and uses its own tail instead
    // of a shared one.
    const PersonaRefusal context{type, -1, "nothing changed"};
    const JsonIntegerRead r = message.integer("channel", 0, 6);
    if (!r.present) return refusePersona(context, "channel is missing");
    if (!r.isInteger) return refusePersona(context, r.reason);
    // Handlers index the persona shadow with this value, so nothing outside 0 to 6 may be stored
    // in out.
    if (r.inRange) {
        out = int32_t(r.value);
        return true;
    }
    return refusePersona(context, "channel " + r.valueText + " is not one of this engine's channels (0 to 6)");
}

bool readPersonaBool(const PersonaRefusal& context, const RequestFields& message, const char* key, bool defaultValue,
                     bool& out) {
    const BoolRead r = message.boolean(key);
    // A null kind means the key is absent, which takes the default; a value of another JSON type
    // is refused, not converted.
    if (!r.kind) {
        out = defaultValue;
        return true;
    }
    if (r.isBool) {
        out = r.value;
        return true;
    }
    return refusePersona(context, std::string(key) + " is a JSON " + r.kind + ", not true or false");
}

// The limits are 64-bit but out is 32-bit, so min and max must themselves fit in int32_t for the
// cast to keep the value. An absent key takes defaultValue unless required is set, in which case
// the default is unused.
bool readPersonaInt(const PersonaRefusal& context, const RequestFields& message, const char* key, int64_t min,
                    int64_t max, bool required, int32_t defaultValue, int32_t& out) {
    const JsonIntegerRead r = message.integer(key, min, max);
    if (!r.present) {
        if (required) return refusePersona(context, std::string(key) + " is missing");
        out = defaultValue;
        return true;
    }
    if (!r.isInteger) return refusePersona(context, r.reason);
    if (r.inRange) {
        out = int32_t(r.value);
        return true;
    }
    return refusePersona(context, std::string(key) + " " + r.valueText + " is outside " + std::to_string(min) + " to " +
                                      std::to_string(max));
}

bool readPersonaFloat(const PersonaRefusal& context, const RequestFields& message, const char* key, double min,
                      double max, const char* rangeText, bool required, double defaultValue, double& out) {
    const NumberRead r = message.number(key, min, max);
    if (!r.kind) {
        if (required) return refusePersona(context, std::string(key) + " is missing");
        out = defaultValue;
        return true;
    }
    if (!r.isNumber) return refusePersona(context, std::string(key) + " is a JSON " + r.kind + ", not a number");
    if (r.inRange) {
        out = r.value;
        return true;
    }
    // rangeText is printed as given and not derived from min and max, so a caller that changes the
    // limits must change the text too.
    return refusePersona(context, std::string(key) + " " + formatG(r.value) + " is outside " + rangeText);
}

bool readPitchBackend(const PersonaRefusal& context, const RequestFields& message, uint32_t& out) {
    // Set before the read, so an absent key leaves backend 2.
    out = 2;
    const JsonIntegerRead r = message.integer("pitchBackend", 0, 2);
    if (!r.present) return true;
    if (!r.isInteger) return refusePersona(context, r.reason);
    // The range test comes first, so the cast to unsigned never sees a negative number.
    if (r.inRange && isValidPitchBackend(uint32_t(r.value))) {
        out = uint32_t(r.value);
        return true;
    }
    return refusePersona(context,
                         "pitchBackend " + r.valueText + " is not a pitch backend this engine has (it has 0, 1 and 2)");
}

bool readBlockMs(const PersonaRefusal& context, const RequestFields& message, double defaultValue, double& out) {
    out = defaultValue;
    const JsonIntegerRead r = message.integer("blockMs", 1, 970);
    if (!r.present) return true;
    if (!r.isInteger) return refusePersona(context, r.reason);
    // Overflow is tested along with the limit because a number too large for the integer type
    // can't be judged by r.value.
    if (r.overflow || r.value > 970)
        return refusePersona(context,
                             "blockMs " + r.valueText + " is longer than an AI stage's rings hold (970 ms at most)");
    // Being at least 1 ms is not enough: blockFramesOf must also get one whole frame out of the
    // length.
    if (r.value < 1 || blockFramesOf(double(r.value)) < 1)
        return refusePersona(context, "blockMs " + r.valueText + " makes no whole 10 ms frame");
    out = double(r.value);
    return true;
}

bool readPersonaSettings(const PersonaRefusal& context, const RequestFields& message, PersonaConfig& config) {
    int32_t speaker = 0, key = 0, nprobe = 8, vad = 1;
    double indexRate = 0.5, blockMs = 60.0;
    uint32_t backend = 2;
    // The whole int32_t range passes here because the row matters to AI voices alone; handlers
    // call checkSpeakerId where it does. A DSP request may therefore omit speakerId.
    if (!readPersonaInt(context, message, "speakerId", INT32_MIN, INT32_MAX, false, 0, speaker)) return false;
    if (!readPersonaInt(context, message, "f0UpKey", -48, 48, false, 0, key)) return false;
    if (!readPersonaFloat(context, message, "indexRate", 0.0, 1.0, "0 to 1", false, 0.5, indexRate)) return false;
    if (!readPersonaInt(context, message, "nprobe", 1, 64, false, 8, nprobe)) return false;
    if (!readPersonaInt(context, message, "vadSensitivity", 0, 2, false, 1, vad)) return false;
    if (!readPitchBackend(context, message, backend)) return false;
    // The backend must be read before this, since it picks the default: 100 ms for backend 0, 60
    // ms for 1 and 2. A request that sends neither field gets backend 2 and 60 ms.
    if (!readBlockMs(context, message, backend == 0 ? 100.0 : 60.0, blockMs)) return false;
    // Values are gathered in locals and copied from here on, so a refusal at any field leaves the
    // caller's config untouched.
    config.speakerId = speaker;
    config.f0UpKey = key;
    config.indexRate = float(indexRate);
    config.nprobe = nprobe;
    config.vadSensitivity = vad;
    config.pitchBackend = int32_t(backend);
    config.blockMs = blockMs;
    return true;
}

// Builds its own line instead of taking a PersonaRefusal; a negative channel, as pre-warm passes,
// leaves the channel out.
bool checkSpeakerId(const std::string& type, int32_t channel, int32_t speakerId) {
    for (int32_t row : kShippedRows)
        if (row == speakerId) return true;
    std::string line = "[persona] REFUSED " + type;
    if (channel >= 0) line += " ch" + std::to_string(channel);
    printOutLine(line + ": speakerId " + std::to_string(speakerId) +
                 " is not one of the shipped voices' rows; nothing was built and nothing already playing changed");
    return false;
}
