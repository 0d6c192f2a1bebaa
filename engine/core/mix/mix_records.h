#pragma once
// What the mix thread's code reaches besides its own record, each with the
// access it needs: the settings it reads, what it publishes, the persona
// stages it runs, the streams it shares with the device thread (and the
// device side's heal counters), and the command queue and retire rings of
// its command step. The engine builds one
// for the mix thread; tests and benchmarks build it with AudioEngine::mixRecords.
struct MixThreadState;
struct MixSettings;
struct PublishedState;
struct PersonaState;
struct DeviceHandOver;
struct ControlState;
struct RackRetirement;
class EngineDeviceSide;
struct AsioMasterState;

struct MixRecords {
    MixThreadState& mix;
    const MixSettings& settings;
    PublishedState& published;
    const PersonaState& persona;
    DeviceHandOver& handOver;
    ControlState& control;
    RackRetirement& retirement;
    EngineDeviceSide* deviceSide;  // read only for its heal counters; may be null
    AsioMasterState* asio = nullptr;  // the clock master; used only while a pass holds the device-state lock
};
