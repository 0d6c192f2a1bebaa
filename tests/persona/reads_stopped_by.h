#pragma once
// Stops the model reads of the calling thread the way the voice build worker's
// stop does, for one scope: a test of what a stop shows holds one of these.
#include <atomic>

#include "engine/persona/model_file_open.h"

// Model reads on this thread answer to `running` as the voice build worker's
// do, until the end of the scope.
class ReadsStoppedBy {
public:
    explicit ReadsStoppedBy(const std::atomic<bool>& running) { stopModelReadsWith(&running); }
    ~ReadsStoppedBy() { stopModelReadsWith(nullptr); }
    ReadsStoppedBy(const ReadsStoppedBy&) = delete;
    ReadsStoppedBy& operator=(const ReadsStoppedBy&) = delete;
};
