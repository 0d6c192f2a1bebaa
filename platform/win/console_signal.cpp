#include "platform/win/console_signal.h"

#include <signal.h>

void installOneShotSignal(int signalNumber, ConsoleSignalHandler handler) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(signalNumber, &sa, nullptr);
}
