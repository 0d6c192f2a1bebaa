#pragma once
// A route's life on the mix thread: set_route starts it (live, reading near
// the newest audio) or lets it fade out; the end of each pass retires routes
// that have faded; a backlog that piles up snaps the read position forward.
#include <cstdint>

struct MixThreadState;
struct MixRecords;
class PendingBuffer;
struct StreamState;

constexpr uint32_t kRouteRetireFrames = 30719;  // 640 ms
constexpr uint32_t kReadCushionFrames = 960;     // a new route starts this far behind the newest audio

// Unread frames of the channel's stream; 0 without a usable stream.
uint32_t backlogFrameCount(const StreamState* stream) noexcept;
// True when a sample of the fade window just before endFrame is audible: a
// route that jumps from there must crossfade rather than cut.
bool heardBefore(const PendingBuffer& pending, uint32_t endFrame) noexcept;

// Half of the part of a device period that outlasts the block: frames of such
// a period arrive in one piece, so a reader needs that much more in hand.
uint32_t halfLongerPeriod(uint32_t block, uint32_t period) noexcept;
// How far behind the newest frame a route holds after a jump: a pass to
// read, the input's cushion and halfLongerPeriod.
uint32_t steadyReadLag(uint32_t passFrames, uint32_t block, uint32_t period, uint32_t cushion) noexcept;
// The most unread frames a route may hold back before it snaps forward: a
// device period plus the slack the pass may need plus the input's cushion,
// and never less than four blocks or 40 ms.
uint32_t mostFramesHeldBack(uint32_t block, uint32_t period, uint32_t slack, uint32_t cushion) noexcept;

// set_route applied on the mix thread, before this pass's channels run.
void enableRouteOnMixThread(MixThreadState& mix, uint32_t channel, uint32_t output, bool enabled,
                            uint32_t passFrames) noexcept;
// The route's read position jumped to `position`: arms its switch so that the
// jump crossfades when the route was heard. Returns whether it was audible.
bool armSwitchAfterJump(MixThreadState& mix, uint32_t output, uint32_t channel, uint32_t position) noexcept;
// A live route whose unread backlog outgrew what the pass can need snaps
// forward to a short backlog and counts an overrun, unless its pull plan
// holds it (held). Sized by the running pass's block and device block and
// the frames the ASIO driver has in flight; the backlog enters the route's
// window minimum and maximum.
void watchRouteBacklog(const MixRecords& records, uint32_t output, uint32_t channel, uint32_t passFrames,
                       int32_t headroomFrames, bool held) noexcept;
// End of a pass: clears the produced flags and retires faded routes.
void endRouteLoop(MixThreadState& mix, uint32_t passFrames) noexcept;
