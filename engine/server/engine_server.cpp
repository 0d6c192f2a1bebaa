#include "engine/server/engine_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "engine/base/teardown_log.h"
#include "engine/core/audio_engine.h"
#include "engine/diagnostics/app_audio_listener.h"
#include "engine/server/audio_engine_control.h"
#include "engine/server/audio_engine_rack.h"
#include "engine/server/audio_engine_persona.h"
#include "engine/server/client_conn.h"
#include "engine/base/console_line.h"
#include "engine/server/mixer_state_line.h"
#include "engine/server/server_clock_ms.h"
#include "platform/win/thread_start.h"

namespace {
// Room for a burst of connects (a shell reloading its pages, a test opening
// many clients): with a short queue the kernel drops the overflow and those
// clients wait out a SYN retry of about a second.
constexpr int kListenBacklog = 64;
// One thread serves each connection; beyond this many, a local process could
// exhaust threads and memory. The shell needs a handful.
constexpr size_t kMaxClients = 32;
// Connections still sending their upgrade request. When all these places are
// taken, the oldest is let go for the newest once it has been upgrading for
// the grace: a burst of stalled upgrades then delays a real client by a few
// graces at most, and upgrades that reconnect as soon as they are let go
// cannot turn the places over so fast that a real client is let go before
// it has sent its request.
constexpr size_t kMaxUpgrading = 16;
constexpr auto kUpgradeGrace = std::chrono::milliseconds(250);
// A failed accept that the stop did not cause (out of descriptors, a connection
// reset while queued) is waited out, so the shell can always reconnect.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

void printStartFailure(const char* call, int error) {
    printErrLine(std::string("[vocari-engine] ") + call + "() failed: " + std::to_string(error));
}

// Prints a folded line's occurrence now, or counts it for a later line.
void printNoted(LineFold& fold) {
    const std::string line = fold.note(serverSteadyMs());
    if (!line.empty()) printOutLine(line);
}

// Prints the count of a folded line's repeats once it is due.
void printDue(LineFold& fold) {
    const std::string line = fold.due(serverSteadyMs());
    if (!line.empty()) printOutLine(line);
}

void sleepWhileRunning(const std::atomic<bool>& running, std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (running.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
}  // namespace

EngineServer::EngineServer(int port, std::string devicesText, std::string noAsioNotice, AudioEngine* engine)
    : port(static_cast<uint16_t>(port)),
      devicesText(std::move(devicesText)),
      noAsioText(std::move(noAsioNotice)),
      engine(engine),
      letGoLine("[vocari-engine] let go of the oldest connection still upgrading: " + std::to_string(kMaxUpgrading) +
                " were upgrading"),
      refusedLine("[vocari-engine] refused a connection: " + std::to_string(kMaxClients) + " clients are connected") {
    if (engine) {
        engineControl = makeAudioEngineControl(*engine);
        control = engineControl.get();
        engineRack = makeAudioEngineRack(*engine);
        rack = engineRack.get();
        enginePersona = makeAudioEnginePersona(*engine);
        persona = enginePersona.get();
    }
    mixerStateText = [this] { return control ? snapshotMixerState(*this) : std::string(); };
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    counterTable = std::make_unique<CounterTable>();
    streamWatch = std::make_unique<StreamWatch>();
    stampServerEngineStart(*streamWatch);
}

EngineServer::~EngineServer() {
    stop();
    stopReplyWorker(replyWorker);
    // Hosted nodes reach their links from the mix thread: it ends before the
    // plugin host frees them.
    if (engine && (!pluginHost.runList().empty() || pluginHost.hasRetired())) {
        engine->joinWorkers();
        pluginHost.endEveryChild();
        if (teardownLog) teardownLog->step("server: plugin children ended");
    }
    WSACleanup();
}

bool EngineServer::start() {
    const SOCKET s = winsock::tcpSocket();
    if (s == INVALID_SOCKET) {
        printStartFailure("socket", WSAGetLastError());
        return false;
    }
    winsock::setReuseAddress(s, TRUE);
    if (winsock::bindLoopback(s, port) != 0) {
        printStartFailure("bind", WSAGetLastError());
        closesocket(s);
        return false;
    }
    if (winsock::listen(s, kListenBacklog) != 0) {
        printStartFailure("listen", WSAGetLastError());
        closesocket(s);
        return false;
    }
    listenSocket = s;

    startAppRouting();

    lastFlushPending.store(true);
    running.store(true);
    acceptThread = startThread(&EngineServer::acceptLoop, this);
    levelThread = startThread(&EngineServer::levelLoop, this);
    reconcileThread = startThread(&EngineServer::reconcileLoop, this);
    listenerThread = startThread(&EngineServer::listenerLoop, this);
    return true;
}

void EngineServer::startAppRouting() {
    appRouting = std::make_unique<AppRouting>();
    appRouting->setChangeCallback([this](const std::string& appsChangedText) {
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            ++appsGeneration;
        }
        broadcast(appsChangedText);
    });
    std::string why;
    if (!appRouting->start(why)) {
        printErrLine("[vocari-engine] app routing unavailable: " + why);
        // The server runs on without per-app routing; its requests get the answers of an absent one.
        appRouting.reset();
    }
}

void EngineServer::logTeardownStep(bool wasRunning, const char* step) {
    if (wasRunning && teardownLog) teardownLog->step(step);
}

void EngineServer::stop() {
    const bool wasRunning = running.exchange(false);
    // A client thread waiting for plugin children would hold up its join,
    // and so would a child that does not answer a state read or a snapshot.
    rebuilds.end();
    pluginHost.giveUpOrders();
    rebuilds.joinDrivers(rackMutex);

    stopPluginScan(pluginScan);

    // Shutting the listening socket down wakes a blocked accept; it is closed
    // only after the accept thread is gone, so that thread never calls accept
    // on a descriptor number the process has already reused.
    if (listenSocket != INVALID_SOCKET) winsock::shutdown(listenSocket, SD_BOTH);
    if (acceptThread.joinable()) acceptThread.join();
    if (listenSocket != INVALID_SOCKET) {
        closesocket(listenSocket);
        listenSocket = INVALID_SOCKET;
    }
    logTeardownStep(wasRunning, "server: accept thread joined");

    // The level thread may already have made its last tick: what is queued
    // now (the shutdown request's ack above all) leaves before the sockets
    // close, to every client that reads. A write still blocked on one that
    // stopped reading is cut short by the shutdown below.
    flushForLastTime();
    {
        // Ends every blocked read of a client thread, in the handshake or after it.
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (SOCKET s : sockets) winsock::shutdown(s, SD_BOTH);
    }
    for (ClientThread& record : clientThreads) {
        if (record.thread.joinable()) record.thread.join();
    }
    clientThreads.clear();
    logTeardownStep(wasRunning, "server: client threads joined");

    // Every reply still queued is produced before per-app routing goes.
    stopReplyWorker(replyWorker);
    if (appRouting) {
        appRouting->stop();
        appRouting.reset();
    }
    logTeardownStep(wasRunning, "server: per-app routing stopped");

    if (reconcileThread.joinable()) reconcileThread.join();
    if (levelThread.joinable()) levelThread.join();
    if (listenerThread.joinable()) listenerThread.join();
    logTeardownStep(wasRunning, "server: reconcile, level and listener threads joined");
}

void EngineServer::acceptLoop() {
    bool failing = false;
    while (running.load()) {
        const SOCKET s = winsock::accept(listenSocket);
        if (s == INVALID_SOCKET) {
            if (!running.load()) return;
            if (!failing) {
                printErrLine("[vocari-engine] accept() failed: " + std::to_string(WSAGetLastError()) +
                             " -- retrying until it succeeds");
            }
            failing = true;
            sleepWhileRunning(running, kAcceptRetryDelay);
            continue;
        }
        failing = false;
        winsock::setSendTimeout(s, static_cast<DWORD>(kClientSendTimeout.count()));
        // Levels and replies are small frames written every few milliseconds:
        // held back for the client's delayed acknowledgement, they would
        // arrive in bunches tens of milliseconds apart.
        winsock::setNoDelay(s, TRUE);
        reapFinishedClientThreads();
        if (!admitSocket(s)) {
            if (running.load()) printNoted(refusedLine);
            closesocket(s);
            continue;
        }
        startClientThread(s);
    }
}

void EngineServer::reapFinishedClientThreads() {
    std::erase_if(clientThreads, [](ClientThread& record) {
        if (!record.done->load(std::memory_order_acquire)) return false;
        record.thread.join();
        return true;
    });
}

// Waits, with the connection still queued behind it, while every upgrade
// place is taken by one still within its grace; false when the clients are
// all there, or the server stops meanwhile.
bool EngineServer::admitSocket(SOCKET s) {
    retireHungUpClientsWhenFull();
    for (;;) {
        std::chrono::steady_clock::duration wait{};
        bool letOneGo = false;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            if (connectedCount() >= kMaxClients) return false;
            const auto now = std::chrono::steady_clock::now();
            if (upgrading.size() >= kMaxUpgrading) {
                wait = letGoOldestUpgrade(now);
                letOneGo = wait == std::chrono::steady_clock::duration::zero();
            }
            if (upgrading.size() < kMaxUpgrading) {
                sockets.push_back(s);
                upgrading.push_back({s, now});
            }
        }
        if (wait == std::chrono::steady_clock::duration::zero()) {
            if (letOneGo) printNoted(letGoLine);
            return true;
        }
        sleepWhileRunning(running, std::min(std::chrono::ceil<std::chrono::milliseconds>(wait),
                                            std::chrono::milliseconds(10)));
        if (!running.load()) return false;
    }
}

std::chrono::steady_clock::duration EngineServer::letGoOldestUpgrade(std::chrono::steady_clock::time_point now) {
    const Upgrading oldest = upgrading.front();
    if (now - oldest.admitted < kUpgradeGrace) return oldest.admitted + kUpgradeGrace - now;
    upgrading.erase(upgrading.begin());
    // Ends its blocked read; its own thread forgets and closes it.
    winsock::shutdown(oldest.socket, SD_BOTH);
    letGo.push_back(oldest.socket);
    return std::chrono::steady_clock::duration::zero();
}

bool EngineServer::admitUpgraded(SOCKET s) {
    retireHungUpClientsWhenFull();
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        const auto at = std::find_if(upgrading.begin(), upgrading.end(), [s](const Upgrading& u) { return u.socket == s; });
        if (at == upgrading.end()) return false;  // let go for a newer connection
        upgrading.erase(at);
        if (connectedCount() <= kMaxClients) return true;
    }
    printNoted(refusedLine);
    return false;
}

void EngineServer::startClientThread(SOCKET s) {
    try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        clientThreads.push_back(ClientThread{std::thread(), done});
        try {
            clientThreads.back().thread = startThread(&EngineServer::clientThread, this, s, done);
        } catch (...) {
            clientThreads.pop_back();
            throw;
        }
    } catch (const std::exception& e) {
        // Only this client is lost; the server goes on accepting.
        printErrLine(std::string("[vocari-engine] could not start a client thread (") + e.what() +
                     ") -- dropping this client");
        forgetSocket(s);
        closesocket(s);
    }
}

void EngineServer::forgetSocket(SOCKET s) {
    std::lock_guard<std::mutex> lock(clientsMutex);
    std::erase(sockets, s);
    std::erase_if(upgrading, [s](const Upgrading& u) { return u.socket == s; });
    std::erase(letGo, s);
}

size_t EngineServer::connectedCount() const { return sockets.size() - upgrading.size() - letGo.size(); }

// A session waiting for a rack (which a plugin child can hold for seconds)
// reads nothing, so it learns late that its client has gone: meanwhile the
// client held a place, and new connections were refused with fewer clients
// open than the limit. Looked for only when a connection would be refused,
// so a full server pays one poll per client for it and no other does.
void EngineServer::retireHungUpClientsWhenFull() {
    ClientList hungUp;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        if (connectedCount() < kMaxClients) return;
        for (const auto& client : clients)
            if (winsock::connectionEnded(client->socket)) hungUp.push_back(client);
        // Out of the lists now: the count no longer holds their places, and
        // broadcasts no longer reach them. Their sessions still hold the
        // sockets open, so no new connection can take one of their numbers
        // before the sessions' own removal, which then finds nothing to take.
        for (const auto& client : hungUp) {
            std::erase(clients, client);
            std::erase(sockets, client->socket);
        }
    }
    for (const auto& client : hungUp) ClientConn::retireHungUp(*client);
}

void EngineServer::clientThread(SOCKET s, std::shared_ptr<std::atomic<bool>> done) {
    try {
        handleClient(s);
    } catch (const std::exception& e) {
        printErrLine(std::string("[vocari-engine] client thread ended by an exception (") + e.what() + ")");
    } catch (...) {
        printErrLine("[vocari-engine] client thread ended by an exception");
    }
    done->store(true, std::memory_order_release);
}

void EngineServer::levelLoop() {
    for (;;) {
        if (!running.load()) return;
        levelState.levels.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        printDue(letGoLine);
        printDue(refusedLine);
        // The whole tick is contained, not only its message steps: one bad
        // tick must never end the thread that feeds every client.
        try {
            if (engine) runLevelTick(*this, levelState);
        } catch (const std::exception& e) {
            reportDroppedLevelTick(e.what());
        } catch (...) {
            reportDroppedLevelTick(nullptr);
        }
    }
}

void EngineServer::listenerLoop() {
    // About once a second, with a stop seen within one 50 ms step.
    constexpr int kSleepSteps = 20;
    AppAudioListener listener;
    bool failureReported = false;
    while (running.load()) {
        // A failed cycle must not end the thread (an uncaught exception would end the process).
        try {
            listener.cycle(*counterTable, *streamWatch, diagnosticOutput, serverSteadyMs);
        } catch (const std::exception& e) {
            if (!std::exchange(failureReported, true))
                printErrLine(std::string("[vocari-engine] app audio listener cycle failed (") + e.what() +
                             ") - the thread goes on");
        }
        for (int step = 0; step < kSleepSteps && running.load(); ++step)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
