// AI voice conversion is not part of this engine yet, so availability answers
// as a loader that finds no AI runtime does: unavailable, reason "runtime".
// The AI subsystem's loader replaces this file.
#include "engine/server/ai_availability.h"

AiAvailability queryAiAvailability() {
    AiAvailability a;
    a.reason = "runtime";
    return a;
}
