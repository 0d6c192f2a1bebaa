#pragma once
// A reply produced on the reply worker and queued to a client that may have
// left meanwhile; the client is held only weakly. What produces it is checked
// as all deferred work is (deferred_value.h): a plain function of values.
#include <memory>
#include <string>

#include "engine/server/deferred_value.h"
#include "engine/server/engine_server.h"

// Where a deferred reply goes: the server, which stops its reply worker before
// it goes, and the client, held weakly.
struct DeferredReplyTarget {
    EngineServer* server;
    std::weak_ptr<EngineServer::ClientConn> client;
};
template <>
inline constexpr bool kOwnsWhatItHolds<DeferredReplyTarget> = true;

// Queues the reply to the target's client while it is still there.
void sendDeferredReply(const DeferredReplyTarget& target, std::string reply);

// Runs `produce(values...)`, or `produce(server, values...)`, on the reply
// worker and queues its text to `client`. False when the worker refused the
// task; the caller then answers "busy". The producer runs even when the
// client has gone; its reply is then dropped.
template <class Produce, class... Values>
bool deferReply(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& client, Produce produce,
                Values... values);

namespace deferred_reply_detail {
template <class... Values>
void produceAndSend(const DeferredReplyTarget& target, std::string (*const& produce)(const Values&...),
                    const Values&... values) {
    sendDeferredReply(target, produce(values...));
}

template <class... Values>
void produceForServerAndSend(const DeferredReplyTarget& target,
                             std::string (*const& produce)(EngineServer&, const Values&...), const Values&... values) {
    sendDeferredReply(target, produce(*target.server, values...));
}
}  // namespace deferred_reply_detail

template <class Produce, class... Values>
bool deferReply(EngineServer& server, const std::shared_ptr<EngineServer::ClientConn>& client, Produce produce,
                Values... values) {
    using namespace deferred_reply_detail;
    static_assert((DeferredValue<Values> && ...),
                  "deferred work is given only values that own what they hold, "
                  "never a reference or pointer that could reach a request");
    const DeferredReplyTarget target{&server, client};
    if constexpr (std::is_convertible_v<Produce, std::string (*)(EngineServer&, const Values&...)>) {
        std::string (*run)(EngineServer&, const Values&...) = produce;
        return postReplyTask(server.replyWorker, &produceForServerAndSend<Values...>, target, run, std::move(values)...);
    } else {
        static_assert(DeferredFunction<Produce, std::string, Values...>,
                      "deferred work is a plain function of the values it is given, never a closure: "
                      "a capture could reach a request that is gone");
        std::string (*run)(const Values&...) = produce;
        return postReplyTask(server.replyWorker, &produceAndSend<Values...>, target, run, std::move(values)...);
    }
}
