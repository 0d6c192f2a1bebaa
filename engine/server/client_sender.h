#pragma once
// The thread that writes one client's queued frames to its socket. Every
// registered client has its own, owned by its session: a client that stops
// reading then holds up only its own frames, for at most one send time-out,
// and never another client's replies or levels.
#include <thread>

#include "engine/server/engine_server.h"

class ClientSender {
public:
    // Starts the thread; throws as the standard thread object does.
    ClientSender(EngineServer& server, EngineServer::ClientConn& client);
    // Drops what is still queued (the client is gone) and joins the thread;
    // gives the memory of what was dropped back to the system.
    ~ClientSender();
    ClientSender(const ClientSender&) = delete;
    ClientSender& operator=(const ClientSender&) = delete;

private:
    void run();

    EngineServer& server;
    EngineServer::ClientConn& client;
    std::thread thread;
};
