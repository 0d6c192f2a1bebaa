#pragma once
// The engine's loopback WebSocket endpoint (127.0.0.1 only) and its threads.
// main constructs it, sets the members marked for main, starts it, polls
// `shutdownRequested`, stops it and destroys it before the engine.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/line_fold.h"
#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/diagnostic_output.h"
#include "engine/diagnostics/stream_watch.h"
#include "engine/plugins/plugin_host.h"
#include "engine/routing/app_routing.h"
#include "engine/server/channel_rebuilds.h"
#include "engine/server/companion_relay.h"
#include "engine/server/level_tick.h"
#include "engine/server/mixer_control.h"
#include "engine/server/persona_control.h"
#include "engine/server/persona_shadow.h"
#include "engine/server/plugin_scan_state.h"
#include "engine/server/rack_control.h"
#include "engine/server/reply_worker.h"
#include "engine/server/ws_frames.h"
#include "engine/server/ws_handshake.h"
#include "platform/win/sockets.h"

class AudioEngine;
class TeardownLog;

// Stamps the process's start into the watch, on the UTC and the steady clock.
void stampServerEngineStart(StreamWatch& watch);

class EngineServer;
// The watchdog step of the reconcile thread: prints stalled plugin nodes and
// window reports; true when a child's load left nodes unprepared.
bool reportStuckPluginNodes(EngineServer& server);

class EngineServer {
public:
    struct ClientConn;
    using ClientList = std::vector<std::shared_ptr<ClientConn>>;

    // Starts no thread and opens no socket.
    EngineServer(int port, std::string devicesText, std::string noAsioNotice, AudioEngine* engine);
    // Stops the server if it still runs.
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    // Listens on 127.0.0.1:port and starts the server's threads; false (with a
    // line on standard error) when the listening socket cannot be set up.
    bool start();
    // The ordered stop; safe before start and a second time, which logs nothing.
    void stop();

    // Replaces the device list and queues it to every registered client.
    void broadcastDeviceList(std::string devicesText);
    // Queues a copy of the text as a text frame for every registered client.
    void broadcast(const std::string& text);
    // Queues the text for one client; the caller's text is taken over.
    void send(ClientConn& client, std::string& text);
    void send(ClientConn& client, std::string&& text) { send(client, text); }
    // Takes a departing client out of the lists; the number still registered.
    // Once the server has stopped running it also shuts the socket down, so
    // that a write the client's sender is stuck in ends now.
    int64_t removeClient(ClientConn& client);
    // True once every frame up to `seq` has been written or dropped (at most
    // 2.1 s); gives up early only once the server has stopped and flushed for the last time.
    bool waitForSent(ClientConn& client, uint64_t seq);
    // Writes or drops everything queued for the given clients, one after
    // the other; for clients that have no sender thread of their own.
    void flushOutboxes(const ClientList& copy);
    // Writes or drops everything queued for one client: its sender's work.
    void flushClient(ClientConn& client);
    // The capabilities message as it stands now.
    std::string buildCapabilities();
    // Level thread only: the capabilities text when it changed since the last
    // call, else empty; the first call only primes the comparison.
    std::string capabilitiesIfChanged();
    // "[vocari-engine] " + the text, as one write to standard output.
    static void logLine(const std::string& text);

    // Level thread only: drains the engine's published event logs into
    // console lines (left in counterTable->lines), printed when `print` is set.
    void pollStreamEvents(bool print);
    // Level thread only: the diagnostics step of one tick.
    void monitorTick(const std::string& clockSource, const std::string& clockDevice, uint32_t tickFrames);

    // Thread bodies.
    void acceptLoop();
    void clientThread(SOCKET s, std::shared_ptr<std::atomic<bool>> done);
    void handleClient(SOCKET s);
    void levelLoop();
    void reconcileLoop();
    // One pass of the reconcile thread; the three values live between passes.
    void reconcilePass(bool& settledOnce, uint64_t& settledGeneration, bool& lastWaiting);
    void listenerLoop();
    // Creates and starts per-app routing; without it the server runs on.
    void startAppRouting();

    const uint16_t port;
    std::string devicesText;  // under clientsMutex
    const std::string noAsioText;
    AudioEngine* const engine;  // not owned; may be null in tests
    // What the request handlers call on the engine: set from `engine` at
    // construction, or by a test to a fake. Null means "no engine": the
    // requests that need one are then unknown types.
    MixerControl* control = nullptr;
    std::unique_ptr<MixerControl> engineControl;
    // The rack operations, set and replaced the same way as `control`.
    RackControl* rack = nullptr;
    std::unique_ptr<RackControl> engineRack;
    // The persona operations, set and replaced the same way as `control`.
    PersonaControl* persona = nullptr;
    std::unique_ptr<PersonaControl> enginePersona;

    // main's members.
    std::atomic<bool> shutdownRequested{false};
    TeardownLog* teardownLog = nullptr;
    std::function<void()> rescanHook;
    std::function<std::string()> hotplugStateHook;

    std::thread listenerThread;
    // Per-app routing; null when it could not start. Made by start, gone after stop.
    std::unique_ptr<AppRouting> appRouting;
    std::atomic<bool> running{false};
    // From start until stop's last flush: a reply queued meanwhile still leaves.
    std::atomic<bool> lastFlushPending{false};
    // How long a new connection may take to send its upgrade request; tests shorten it.
    std::chrono::milliseconds handshakeTimeLimit = kHandshakeTimeLimit;
    // How long a frame may stop arriving half-way; tests shorten it.
    std::chrono::milliseconds frameStallLimit = kFrameStallLimit;
    // How a session reads its client's next frame; tests put a failing reader here.
    int (*readClientFrame)(SOCKET, std::string&, std::chrono::milliseconds) = wsRecv;
    SOCKET listenSocket = INVALID_SOCKET;
    std::thread acceptThread;
    std::thread levelThread;
    std::thread reconcileThread;

    struct ClientThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Only the accept thread touches it while it runs; stop after joining it.
    std::vector<ClientThread> clientThreads;

    std::mutex clientsMutex;
    ClientList clients;            // registered clients, in registration order
    // Every accepted socket not yet removed, upgraded or not; a client retired
    // for hanging up while its session was busy is removed at once.
    std::vector<SOCKET> sockets;
    // The accepted sockets still in their upgrade, oldest first. They have
    // places of their own, so stalled upgrades never take a client's place.
    struct Upgrading {
        SOCKET socket;
        std::chrono::steady_clock::time_point admitted;
    };
    std::vector<Upgrading> upgrading;
    std::vector<SOCKET> letGo;  // upgrades let go for newer ones, until their threads forget them
    // Upgrades that reconnect as soon as they are let go would fill the console.
    LineFold letGoLine;
    // So would a process that reconnects while every client place is taken.
    LineFold refusedLine;
    uint64_t devicesGeneration = 0;
    uint64_t appsGeneration = 0;
    uint64_t capabilitiesGeneration = 0;

    std::atomic<bool> mixerDirty{false};        // accepted mixer changes; the level thread clears it
    // The text of the mixer-state line the monitor tick prints after a change;
    // while empty, no such line is printed.
    std::function<std::string()> mixerStateText;
    // The last persona request the server accepted on each channel 0 to 6.
    std::mutex personaShadowMutex;
    std::array<PersonaShadow, 7> personaShadow;
    AppTopics appTopics;  // what companion applications published
    // The diagnostics' readers and monitor state (level thread), the
    // listener's window peaks (listener thread), and what the listener
    // stamps for the drop watch.
    std::unique_ptr<CounterTable> counterTable;
    std::unique_ptr<StreamWatch> streamWatch;
    // Where diagnostics lines go; tests may catch them.
    DiagnosticOutput diagnosticOutput;
    std::atomic<bool> dropWatchPending{false};  // raised by the first queued drop-watch request
    // Meter readings that found a client's outbox full with no stale reading
    // of their kind to replace: the only frames a client that stays connected
    // misses, a newer reading of the kind following soon.
    std::atomic<uint64_t> outboxFramesDropped{0};
    ReplyWorker replyWorker;
    std::string lastCapabilities;  // level thread only
    LevelThreadState levelState;   // level thread only, but for its test hook
    bool capabilitiesPrimed = false;

    PluginScanState pluginScan;  // the plugin scan and the installed scanner
    // Serialises the rack shape edits of all clients with their run rebuilds;
    // taken before the engine's mutexes, and before pluginHostMutex. No
    // thread holds it while a child launches, loads or is asked for its
    // state, or while an answer waits for room.
    std::mutex rackMutex;
    // Each channel's installed rack, the rack being made ready and the edits waiting.
    ChannelRebuilds rebuilds;
    // Held across no wait for a child: links asked with it let go are pinned.
    std::mutex pluginHostMutex;
    // The program started for plugin children: this one, unless a test that
    // is not itself the engine names the engine's path here.
    std::string pluginWorkerProgram;
    std::string workerProgramPath() const;
    // Rebuilds the channel's chain into in-engine nodes and child-hosted runs
    // after an edit whose request arrived at `arrived` (the performance
    // counter; now when not given), returning once a rack that holds the edit
    // is installed, or failed. Called with rackMutex held by `rackLock`;
    // releases it while it waits and while new children settle, and holds it
    // again on return.
    void rebuildChannelRuns(int32_t channel, std::unique_lock<std::mutex>& rackLock);
    void rebuildChannelRuns(int32_t channel, std::unique_lock<std::mutex>& rackLock, int64_t arrived);
    // The same for a set whose client is answered later: `answer` is queued
    // behind the channel's owed answers and paid on the channel's driver
    // thread, with rackMutex held, once a rack that holds the edit is
    // installed, and the caller returns meanwhile. False when the channel
    // makes no racks (no engine, or it stopped): the caller answers at once.
    // With a `turn` taken by reserveChannelAnswer, the answer takes that turn.
    bool postChannelEdit(int32_t channel, std::unique_lock<std::mutex>& rackLock, int64_t arrived,
                         OwedAnswer answer, uint64_t turn = 0);
    // An answer that needs no rack of its own (its `edit` 0), or only the
    // rack that holds edit `answer.edit` (with rackMutex held), queued behind
    // the channel's owed answers so that it never overtakes them. False when
    // nothing is owed before it: the caller answers at once.
    bool queueChannelAnswer(int32_t channel, OwedAnswer answer);
    // Before a set takes the rack lock: its turn among the channel's answers,
    // held by `placeholder` (whose edit is kEditNotPostedYet) so that its
    // bound pays it however long the rack lock is held. 0 when the channel
    // takes no answers (no engine, or it stopped).
    uint64_t reserveChannelAnswer(int32_t channel, OwedAnswer placeholder);
    // With rackMutex held: the set's answer takes its turn, and what is due
    // then at the queue's front is paid. False when the turn is gone: the
    // engine stopped and its answer was sent as the set stood.
    bool fillChannelAnswer(int32_t channel, uint64_t turn, OwedAnswer answer);
    // Last member: destroyed first, ending its runs while the rest still stands.
    PluginHost pluginHost;  // under pluginHostMutex

private:
    void logTeardownStep(bool wasRunning, const char* step);
    void reapFinishedClientThreads();
    bool admitSocket(SOCKET s);
    // Under clientsMutex: lets the oldest upgrade go once it has had its
    // grace, else returns how long that is still away.
    std::chrono::steady_clock::duration letGoOldestUpgrade(std::chrono::steady_clock::time_point now);
    bool admitUpgraded(SOCKET s);
    size_t connectedCount() const;  // under clientsMutex
    // When every client place is taken: retires the registered clients whose
    // peers have hung up and gives their places back.
    void retireHungUpClientsWhenFull();
    void startClientThread(SOCKET s);
    void flushForLastTime();
    // waitForSent with its deadline on the performance counter given.
    bool waitForSentUntil(ClientConn& client, uint64_t seq, int64_t deadlineQpc);
    void forgetSocket(SOCKET s);
};
