#pragma once
// The simulated machine's ASIO drivers: what each one offers and how it
// misbehaves (the `asio` section of machine.json), its registration under
// HKLM SOFTWARE\ASIO and HKCR CLSID, and the notices a test or `vocari-sim`
// sends it. The drivers themselves live in the vocari-sim-asio library, which
// hosts load like any ASIO driver.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct SimAsioChannel {
    std::string name;  // as the driver reports it (bytes, at most 31 used)
    long type = 18;    // ASIOSTInt32LSB
};

// One driver. Every call the host may see fail can be refused.
struct SimAsioDriverSetup {
    std::string name;   // its key under SOFTWARE\ASIO
    std::string clsid;  // "{...}"; derived from the name when empty
    bool registered = true;  // false: the ASIO key names a class nobody registered
    std::vector<SimAsioChannel> inputs;
    std::vector<SimAsioChannel> outputs;
    long minSize = 64, maxSize = 2048, preferredSize = 256, granularity = -1;
    std::vector<double> rates{44100.0, 48000.0};
    double rate = 44100.0;        // the rate it runs at when loaded
    bool keepsRate = false;       // setSampleRate answers ASE_OK yet the rate stays
    bool answersOwnClsid = true;  // false: only IUnknown is answered
    bool manualClock = false;     // buffer switches come only from stepSimAsioDriver
    bool stalled = false;         // the callback thread stops switching buffers
    std::string initRefusal;      // not empty: init fails with this message
    // ASIO errors for "createBuffers", "start", "stop", "canSampleRate",
    // "setSampleRate", "getSampleRate"; absent calls succeed.
    std::vector<std::pair<std::string, long>> refusals;
    double inputFrequency = 440.0, inputLevel = 0.5;  // every input carries this sine
};

// A message the driver sends its host at its next buffer period.
struct SimAsioNotice {
    uint64_t serial = 0;
    std::string kind;  // reset, resync, latencies, buffer-size, rate
    double rate = 0;   // for rate
};

nlohmann::json simAsioSetupToJson(const SimAsioDriverSetup& setup);
SimAsioDriverSetup simAsioSetupFromJson(const nlohmann::json& j);

std::vector<SimAsioDriverSetup> simAsioDrivers();
std::optional<SimAsioDriverSetup> findSimAsioDriver(const std::string& name);
std::optional<SimAsioDriverSetup> findSimAsioDriverByClsid(const std::string& clsid);
// The notices of one driver with a serial above `after`.
std::vector<SimAsioNotice> simAsioNotices(const std::string& name, uint64_t after);
uint64_t lastSimAsioNoticeSerial(const std::string& name);

// The path of the driver library that hosts load.
std::string simAsioLibraryPath();
// A CLSID text made from the name, stable across runs.
std::string simAsioClsidFor(const std::string& name);

// Each returns an empty text, or why nothing changed.
// Adds (or replaces) the driver and writes its registry entries.
std::string addSimAsioDriver(SimAsioDriverSetup setup);
std::string removeSimAsioDriver(const std::string& name);
std::string changeSimAsioDriver(const std::string& name, const std::function<void(SimAsioDriverSetup&)>& change);
std::string postSimAsioNotice(const std::string& name, const std::string& kind, double rate = 0);
// The driver's control panel moves its buffer size: `frames` becomes the
// preferred size (within the offered range, which widens to hold it) and the
// driver tells its host with a buffer-size notice.
std::string changeSimAsioBlock(const std::string& name, long frames);

// For tests in the host's process: runs `switches` buffer switches of a loaded
// driver on its callback thread and returns once they are done. Returns the
// switches made (fewer while stalled or not started), or -1 when no driver of
// that name is loaded in this process.
long stepSimAsioDriver(const std::string& name, long switches);
// A loaded driver's buffer half of channel `index` (inputs first), or null.
void* simAsioDriverBuffer(const std::string& name, long index, long half);
