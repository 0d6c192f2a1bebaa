#pragma once
// Reads the "chain" member of persona_enable (a client's own voice) into a
// voice record. Strict: the first bad member refuses the whole chain with a
// reason that names its place as a path (chain.nodes[1].params[0].value).
#include <string>

#include "engine/server/persona_fields.h"
#include "engine/server/request_fields.h"
#include "engine/voices/voice_preset.h"

// True when accepted. A refusal goes through refuseChainField with the given
// context and error text (either may be null).
bool readChainDescription(const RequestFields& chain, VoicePreset& out, const PersonaRefusal* context,
                          std::string* errorOut);
