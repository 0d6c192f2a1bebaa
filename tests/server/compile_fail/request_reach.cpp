// A handler's ways to keep or reach its request past the bounded reads, each
// of which must not compile. The suite compiles this once per FORM and passes
// only on the compiler naming the reason; with FORM 0 it must compile, so a
// probe that fails for another reason is caught.
#include <functional>
#include <memory>
#include <string>

#include "engine/server/deferred_reply.h"
#include "engine/server/wire_request.h"

namespace {
std::string echoType(const std::string& type) { return type; }
std::string typeOfView(const RequestFields* const& view) { return view->type(); }
std::string typeOfText(const std::reference_wrapper<const std::string>& type) { return type.get(); }
void replyLater(WireRequest* const& request) { reply(*request, "later"); }
}  // namespace

void handleProbe(WireRequest& r) {
    // What deferred work is meant to be given: values read from the request.
    deferReply(r.server, r.conn, &echoType, std::string(r.type));
#if FORM == 1  // the request, copied into the task
    deferReply(r.server, r.conn, [r] { return std::string(r.type); });
#elif FORM == 2  // the view, by reference
    deferReply(r.server, r.conn, [&fields = r.fields] { return std::string(fields.type()); });
#elif FORM == 3  // a pointer to the view, as a value given to the task
    deferReply(r.server, r.conn, &typeOfView, &r.fields);
#elif FORM == 4  // everything, by reference
    deferReply(r.server, r.conn, [&] { return std::string(r.type); });
#elif FORM == 5  // a member of the request leading to the parsed document
    (void)r.document;
#elif FORM == 6  // the view handing over the parsed document
    (void)r.fields.raw();
#elif FORM == 7  // the view's own hold of the document
    (void)r.fields.value_;
#elif FORM == 8  // a task posted to the worker itself, by reference
    postReplyTask(r.server.replyWorker, [&] { reply(r, "later"); });
#elif FORM == 9  // the worker's queue, past its post
    r.server.replyWorker.queue.clear();
#elif FORM == 10  // a reference into the request, wrapped as a value
    deferReply(r.server, r.conn, &typeOfText, std::cref(r.type));
#elif FORM == 11  // a pointer to the request, given to a worker task
    postReplyTask(r.server.replyWorker, &replyLater, &r);
#endif
}
