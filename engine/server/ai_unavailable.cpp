// This engine contains no AI voice conversion, so availability answers as a
// loader that finds no AI runtime does: unavailable, reason "runtime".
#include "engine/server/ai_availability.h"

AiAvailability queryAiAvailability() {
    AiAvailability a;
    a.reason = "runtime";
    return a;
}
