#pragma once
// For tests whose own thread runs the mix passes: the mix thread's set-up
// without the real-time class it is granted. The mix thread sleeps on its
// timer between passes; a test runs them back to back, and in that class it
// would starve every ordinary thread of a two-core machine while it does.
#include "engine/core/mix/mix_thread.h"
#include "platform/sim/thread_scheduling.h"

inline void setUpMixThreadOnTestThread(const MixRecords& records, MixThreadContext& context) {
    setUpMixThread(records, context);
    restoreCallingThread();
}
