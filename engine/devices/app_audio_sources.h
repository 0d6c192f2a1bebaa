#pragma once
// Which applications use the virtual driver: a cache of its six buses that
// counts the sessions recording from each, or of its six sources that names
// the applications playing into each. A cache keeps its endpoints between
// polls and matches them again only on its first poll, every 60th, and after
// a slot newly fails. Created, polled and destroyed on one thread, which it
// joins to the multithreaded COM apartment on its first poll.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/devices/virtual_endpoint_match.h"

// The executable's file name of a process, or empty; the context is ignored.
std::string processImageName(void* context, DWORD processId);

// The naming cache's store of names looked up since its last refresh.
struct ProcessNameStore {
    struct Entry {
        DWORD processId;
        std::string name;
    };
    std::vector<Entry> processNames;
    uint32_t processNamesGeneration = 0xFFFFFFFFu;
    std::string (*lookupProcessName)(void* context, DWORD processId) = processImageName;
    void* lookupContext = nullptr;
};

// The name of a process from the store, looked up once per id.
std::string processNameCached(ProcessNameStore& store, DWORD processId);

using SessionNameFunction = std::string (*)(ProcessNameStore& store, DWORD processId);

// Counts the endpoint's sessions but the system-sounds one: live (active or
// inactive), active, and total (any state). All -1 and false when any
// session cannot be inspected.
bool countSessions(IMMDevice* endpoint, int32_t& live, int32_t& active, int32_t& total);
// One name per active session but the system-sounds one, in session order;
// "(unnamed process)" when no name can be had. Empty and false on a failure.
bool listActiveSessionApps(IMMDevice* endpoint, SessionNameFunction nameOf, ProcessNameStore* store,
                           std::vector<std::string>& names);

using SourceNames = std::array<std::vector<std::string>, 6>;

struct AppAudioSources {
    static AppAudioSources* create();           // the counting cache of the buses
    static AppAudioSources* createWithNames();  // the naming cache of the sources
    // Six counts each, index 0 = bus 1; -1 = not measured.
    static void pollCounts(AppAudioSources* cache, int32_t* live, int32_t* active, int32_t* total);
    static void pollNames(AppAudioSources* cache, SourceNames* names, std::array<bool, 6>* measured);
    // On the polling thread: releases the endpoints and the cache's COM joining.
    static void destroy(AppAudioSources* cache);
    static void destroyWithNames(AppAudioSources* cache);

    VirtualSlots slots;
    std::array<bool, 6> slotFailed{};
    uint32_t pollsSinceRefresh = 0xFFFFFFFFu;
    uint32_t refreshCount = 0;
    bool naming = false;
    ProcessNameStore names;  // the naming cache's
    bool comTried = false;
    bool comUsable = false;
    bool comOwned = false;
};
