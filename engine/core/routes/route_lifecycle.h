#pragma once
// A route's life on the mix thread: set_route starts it (live, reading near
// the newest audio) or lets it fade out; the end of each pass retires routes
// that have faded; a backlog that piles up snaps the read position forward.
#include <cstdint>

struct MixThreadState;
struct StreamState;

constexpr uint32_t kRouteRetireFrames = 30719;  // 640 ms
constexpr uint32_t kReadCushionFrames = 960;     // a new route starts this far behind the newest audio

uint32_t pendingFrameCount(const StreamState* stream) noexcept;

// set_route applied on the mix thread, before this pass's channels run.
void enableRouteOnMixThread(MixThreadState& mix, uint32_t channel, uint32_t output, bool enabled,
                            uint32_t passFrames) noexcept;
// The route's read position jumped to `position`: arms its switch so that the
// jump crossfades when the route was heard. Returns whether it was audible.
bool armSwitchAfterJump(MixThreadState& mix, uint32_t output, uint32_t channel, uint32_t position) noexcept;
// A live route whose unread backlog outgrew what the pass can need snaps
// forward to a short backlog and counts an overrun.
void watchRouteBacklog(MixThreadState& mix, uint32_t output, uint32_t channel, uint32_t passFrames,
                       int32_t headroomFrames) noexcept;
// End of a pass: clears the produced flags and retires faded routes.
void endRouteLoop(MixThreadState& mix, uint32_t passFrames) noexcept;
