/*
 * Queues a finished reply, keeping the connection alive until send returns.
 */
#include "engine/server/deferred_reply.h"

#include "engine/server/client_conn.h"

void sendDeferredReply(const DeferredReplyTarget& target, std::string reply) {
    if (const auto conn = target.client.lock()) target.server->send(*conn, reply);
}
