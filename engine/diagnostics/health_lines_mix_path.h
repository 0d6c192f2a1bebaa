#pragma once
// Health report lines of the mix path: a channel's overs, a channel-to-strip
// route's service, and a hardware strip's output stage.
#include <cstdint>
#include <string>

struct RouteWindow {
    uint32_t channel = 0;
    uint32_t strip = 0;
    uint64_t snaps = 0;
    uint64_t discardedFrames = 0;
    uint64_t withheldTicks = 0;
    uint64_t zeroFills = 0;
    uint32_t gapMin = 0xFFFFFFFFu;
    uint32_t gapMax = 0;
    bool readsMeasured = false;
    bool alignMeasured = false;
    uint64_t alignUnservableFrames = 0;
    uint64_t clockJoins = 0;
    uint64_t clockJoinSilenceFrames = 0;
};

struct HwStripWindow {
    uint32_t strip = 0;
    bool padding = false;
    bool getbuffer = false;
    bool clamp = false;
    bool passthrough = false;
    bool asioOut = false;
    bool asioDriver = false;
    bool dry = false;
    uint64_t paddingFailSkips = 0;
    uint64_t getBufferDrops = 0;
    uint64_t clampDrops = 0;
    uint32_t carryMax = 0;
    uint64_t limiterEngagedFrames = 0;
    uint64_t limiterFrames = 0;
    uint64_t asioOutUnderrunFrames = 0;
    uint64_t passthroughDropFrames = 0;
    uint64_t asioDriverDownTicks = 0;
    uint64_t deviceDryTicks = 0;
    uint64_t deviceDryFrames = 0;
    uint64_t asioOutDiscards = 0;
    uint64_t asioOutDiscardFrames = 0;
    uint64_t asioOutNoRoom = 0;
    double asioOutZeroFillsPerMin = 0;
    uint32_t asioOutDepthMax = 0;
};

std::string healthLineChannel(uint32_t channel, uint64_t samples, uint64_t prefaderOver, uint64_t faderOver);
std::string healthLineRoute(const RouteWindow& w);
std::string healthLineHwStrip(const HwStripWindow& w);
