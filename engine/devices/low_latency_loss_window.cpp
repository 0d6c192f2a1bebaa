/*
 * Counts packets into fixed windows and keeps a streak of bad ones, latching a verdict when the
 * streak is long enough.
 */
#include "engine/devices/low_latency_loss_window.h"

bool LowLatencyLossWindow::notePacket(bool discontinuous) {
    if (lossyVerdict) return false;
    windowPackets += 1;
    if (discontinuous) windowDiscontinuities += 1;
    if (windowPackets < kWindowPackets) return false;
    // Of 500 packets, 124 discontinuous ones give 496 and pass, while 125 give 500 and make the
    // window bad. One good window clears the streak and its totals.
    if (windowDiscontinuities * 4 < windowPackets) {
        badWindows = 0;
        badWindowPackets = 0;
        badWindowDiscontinuities = 0;
    } else {
        badWindows += 1;
        badWindowPackets += windowPackets;
        badWindowDiscontinuities += windowDiscontinuities;
    }
    windowPackets = 0;
    windowDiscontinuities = 0;
    if (badWindows < kBadWindowsForVerdict) return false;
    lossyVerdict = true;
    return true;
}
