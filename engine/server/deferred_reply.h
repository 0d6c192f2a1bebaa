#pragma once
// A reply produced on the reply worker and queued to a client that may have
// left meanwhile; the client is held only weakly.
#include <functional>
#include <memory>
#include <string>

#include "engine/server/engine_server.h"

// False when the worker refused the task; the caller then answers "busy".
// The producer runs even when the client has gone; its reply is then dropped.
bool deferReply(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& client,
                std::function<std::string()> producer);
