#include "engine/server/deferred_reply.h"

#include "engine/server/client_conn.h"

bool deferReply(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& client,
                std::function<std::string()> producer) {
    std::weak_ptr<EngineServer::ClientConn> weak = client;
    return postReplyTask(server.replyWorker, [&server, weak, producer = std::move(producer)] {
        std::string reply = producer();
        if (const auto conn = weak.lock()) server.send(*conn, reply);
    });
}
