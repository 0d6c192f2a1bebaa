#pragma once
// The typed view of the audio sections of machine.json: "endpoints",
// "defaults" and "faults". Every other top-level section belongs to another
// part of the simulated machine and is left untouched (and is ignored here).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/sim_format.h"
#include "platform/win/mmdevice.h"

// What a capture endpoint records: "sine" (frequency, level), "voiced" (level),
// "noise" (level), "silence", or "wav" (path, looped).
struct SourceSpec {
    std::string type = "silence";
    double frequency = 440.0;
    double level = 0.25;
    std::string path;
    bool operator==(const SourceSpec&) const = default;
};

// Packet flags injected into the next `packets` capture packets; a new serial arms it again.
struct GlitchSpec {
    uint64_t serial = 0;
    uint32_t flags = 1;
    uint32_t packets = 1;
    bool operator==(const GlitchSpec&) const = default;
};

struct LowLatencySpec {
    bool supported = false;
    uint32_t fundamental = 0;  // frames at the mix rate
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    bool operator==(const LowLatencySpec&) const = default;
};

// The largest clock error a simulated clock takes, either way: crystals are
// off by tens of ppm, and 1% is far beyond any real device.
constexpr double kMaxClockErrorPpm = 10000.0;

struct EndpointSpec {
    std::string id;
    EDataFlow flow = eRender;
    DWORD state = DEVICE_STATE_ACTIVE;
    std::string friendlyName;
    int formFactor = UnknownFormFactor;
    std::string enumeratorName;
    std::string containerId;
    FormatSpec mixFormat;
    FormatSpec deviceFormat;
    std::vector<FormatSpec> exclusiveFormats;
    int64_t defaultPeriod = 100000;  // 100-ns units
    int64_t minimumPeriod = 30000;
    uint32_t exclusiveAlignBytes = 128;
    LowLatencySpec lowLatency;
    double clockPpm = 0.0;
    SourceSpec source;
    std::string tap;  // render endpoints: WAV file that records what the endpoint plays
    GlitchSpec glitch;
    // The device ids the connectors of the filter behind the endpoint lead to,
    // in connector order; an empty list leaves connector 0 unconnected. Absent:
    // the endpoint sits on a filter of its own hardware (or the driver's).
    std::optional<std::vector<std::string>> topology;
    // Property overrides by name (friendlyName, formFactor, enumeratorName,
    // deviceFormat, containerId): null = absent, or {"type": "ui4"|"lpwstr"|
    // "blob"|"clsid", "value": ...} for a value of another type.
    nlohmann::json properties = nlohmann::json::object();
    bool operator==(const EndpointSpec&) const = default;
};

struct FailureSpec {
    uint64_t serial = 0;
    std::string call;      // "IAudioClient::Initialize", or just "Initialize"
    std::string endpoint;  // empty: any endpoint
    HRESULT hr = E_FAIL;
    int64_t count = -1;    // failures left; -1 = every call
    int64_t after = 0;     // matching calls that succeed before the first failure
};

struct MachineDescription {
    std::vector<EndpointSpec> endpoints;
    // defaults[flow][role]: endpoint id, empty for none (flow eRender or eCapture).
    std::array<std::array<std::string, 3>, 2> defaults;
    std::vector<FailureSpec> failures;
    uint64_t nextSerial = 1;

    EndpointSpec* find(const std::string& id);
    const EndpointSpec* find(const std::string& id) const;
};

// Reads the audio sections; malformed entries are skipped, unknown keys ignored.
MachineDescription parseMachine(const nlohmann::json& doc);
// Writes the audio sections into doc, leaving every other section as it was.
void storeMachine(const MachineDescription& m, nlohmann::json& doc);

EndpointSpec parseEndpoint(const nlohmann::json& j);
nlohmann::json endpointToJson(const EndpointSpec& e);

const char* stateName(DWORD state);
bool stateFromName(const std::string& name, DWORD& state);
const char* flowName(EDataFlow flow);
const char* roleName(int role);
std::string hresultText(HRESULT hr);  // "0x88890004"
bool parseHresult(const std::string& text, HRESULT& hr);
