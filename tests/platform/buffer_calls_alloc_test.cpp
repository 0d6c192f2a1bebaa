/*
 * Drives a capture and a render stream through ten rounds of buffer calls and expects the
 * allocation audit to record no event. Activation, initialization and service lookup come before
 * the first audit scope, so they are free to allocate. Each round's scope reports to one shared
 * target, which is read after the last scope has closed.
 */
#include "engine/base/alloc_audit.h"
#include "tests/platform/sim_fixture.h"

namespace buffer_calls_alloc_test {

namespace {

class BufferCalls : public SimFixture {};

// The engine calls these from its real-time threads: they must not touch the heap.
TEST_F(BufferCalls, CaptureAndRenderBufferCallsNeverAllocate) {
    auto fmt = float48kStereo();
    Ref<IAudioClient3> in, out;
    activate(kUsbMic, in);
    activate(kSpeakers, out);
    ASSERT_EQ(in->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    ASSERT_EQ(out->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    Ref<IAudioCaptureClient> capture;
    Ref<IAudioRenderClient> render;
    ASSERT_EQ(in->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(out->GetService(IID_IAudioRenderClient, render.putVoid()), S_OK);
    ASSERT_EQ(in->Start(), S_OK);
    ASSERT_EQ(out->Start(), S_OK);
    UINT32 buffer = 0;
    ASSERT_EQ(out->GetBufferSize(&buffer), S_OK);

    AllocAuditTarget target;
    int captured = 0;
    for (int round = 0; round < 10; ++round) {
        Sleep(10);
        // Opened after the sleep, so only the calls below it are audited.
        AllocAuditScope scope(&target);
        UINT32 next = 0, padding = 0;
        while (SUCCEEDED(capture->GetNextPacketSize(&next)) && next > 0) {
            BYTE* data;
            UINT32 frames;
            DWORD flags;
            UINT64 pos, qpc;
            if (FAILED(capture->GetBuffer(&data, &frames, &flags, &pos, &qpc))) break;
            capture->ReleaseBuffer(frames);
            ++captured;
        }
        // The render padding overwrites this value; the capture call is made only to be audited.
        in->GetCurrentPadding(&padding);
        out->GetCurrentPadding(&padding);
        BYTE* data = nullptr;
        // Asks for just the free part of the buffer and releases the same count. A full buffer
        // makes that zero frames, and the null check covers a call that hands back no data.
        if (SUCCEEDED(render->GetBuffer(buffer - padding, &data)) && data) render->ReleaseBuffer(buffer - padding, 0);
    }
    EXPECT_GT(captured, 0);  // the audit needs calls to count, not a rate
    EXPECT_EQ(target.events.load(), 0u);
    EXPECT_EQ(target.scopes.load(), 10u);
}

}  // namespace

}  // namespace buffer_calls_alloc_test
