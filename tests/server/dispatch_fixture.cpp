#include "tests/server/dispatch_fixture.h"

DispatchFixture::DispatchFixture() {
    server.control = &fake;
    server.persona = &fakePersona;
    server.clients = {sender, other};
}

HandledRequest DispatchFixture::handle(const std::string& payload) {
    HandledRequest result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.endSession = handleRequestText(server, sender, payload);
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    return result;
}

HandledRequest DispatchFixture::handleReceived(std::string& payload) {
    HandledRequest result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.endSession = handleReceivedText(server, sender, payload);
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    return result;
}

std::vector<std::string> DispatchFixture::taken(EngineServer::ClientConn& client) {
    std::lock_guard<std::mutex> lock(client.outboxMutex);
    std::vector<std::string> payloads;
    for (OutFrame& frame : client.outbox) payloads.push_back(std::move(frame.payload));
    client.outbox.clear();
    return payloads;
}
