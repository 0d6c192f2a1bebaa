#pragma once
// Readers of the persona requests' fields. They follow the wire readers'
// rules but refuse with a "[persona] REFUSED" line that names the request,
// the channel and what survived, because a voice may already be playing.
#include <cstdint>
#include <string>

#include "engine/persona/persona_config.h"
#include "engine/server/request_fields.h"

struct PersonaRefusal {
    std::string what;     // the request type
    int32_t channel = -1;  // -1: the line names no channel
    std::string tail;     // what the line says survived
};

inline constexpr const char* kPersonaBuildTail = "nothing was built and nothing already playing changed";
inline constexpr const char* kPersonaLiveTail = "the voice playing on it was not changed";

// Prints the persona refusal line; always false.
bool refusePersona(const PersonaRefusal& context, const std::string& reason);
// The chain reader's refusal: copies the reason into errorOut (when given and
// not the reason itself) and prints through refusePersona when a context is given.
bool refuseChainField(const PersonaRefusal* context, std::string* errorOut, const std::string& reason);

bool readPersonaChannel(const std::string& type, const RequestFields& message, int32_t& out);
bool readPersonaBool(const PersonaRefusal& context, const RequestFields& message, const char* key, bool defaultValue,
                     bool& out);
bool readPersonaInt(const PersonaRefusal& context, const RequestFields& message, const char* key, int64_t min,
                    int64_t max, bool required, int32_t defaultValue, int32_t& out);
bool readPersonaFloat(const PersonaRefusal& context, const RequestFields& message, const char* key, double min,
                      double max, const char* rangeText, bool required, double defaultValue, double& out);
bool readPitchBackend(const PersonaRefusal& context, const RequestFields& message, uint32_t& out);
bool readBlockMs(const PersonaRefusal& context, const RequestFields& message, double defaultValue, double& out);
// Speaker, pitch shift, index rate, nprobe, voice gate, pitch backend, block length.
bool readPersonaSettings(const PersonaRefusal& context, const RequestFields& message, PersonaConfig& config);
// True for a shipped voice row (2 to 7); otherwise prints the refusal.
bool checkSpeakerId(const std::string& type, int32_t channel, int32_t speakerId);
