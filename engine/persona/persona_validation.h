#pragma once
// The checks a persona request passes before the voice build worker tries a
// build, and the rule for when two voices can share one conversion session.
#include <string>

#include "engine/persona/persona_config.h"

// Whether a build may be tried; on false `reason` holds the refusal text.
bool validatePersonaConfig(const PersonaConfig& config, std::string& reason);

// Whether `requested` can run on a stage built for `applied` after a retarget
// of speaker, retrieval files, index rate, pitch shift and post chain.
bool sameConversionSession(const PersonaConfig& applied, const PersonaConfig& requested);
