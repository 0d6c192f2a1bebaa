/*
 * Runs the simulator's driver commands as child processes and checks them from both sides: by exit
 * code and printed text, and by what this process then sees through the control device. Each
 * tool() call returns only after the child has ended, so a command's effects can be checked right
 * after it. The lane and file tests pair an action in one process with a read in the other, with
 * sizes and energies worked out from 48 kHz stereo float frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/bus_protocol.h"
#include "platform/sim/wav_file.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"
#include "tests/platform/sim_machine_fixture.h"

namespace driver_tool_test {

namespace {

const std::string kTool = std::string(VOCARI_BIN_DIR) + "/vocari-sim";

// Runs the tool in this test's sim root; returns its exit code and output.
int tool(const std::string& args, std::string* output = nullptr) {
    // Standard error is folded into the pipe, so refusals can be compared as text. The arguments
    // reach the shell unquoted: a path with a space in it would be split in two.
    std::string cmd = kTool + " driver " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // pclose waits for the child and gives a wait status, not an exit code. It has to be unpacked:
    // a normal exit with 2 yields 2, while death by a signal yields -1, the same as a failed
    // popen.
    int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses a successful open as the test for the driver's presence, and closes the handle at once so
// that the probe leaves nothing open.
bool controlOpens() {
    HANDLE h = CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace

using DriverToolTest = SimMachineTest;

TEST_F(DriverToolTest, InstallRemoveAndLegacy) {
    // Removing first makes the later successful open attributable to the install and not to the
    // state the machine started in.
    ASSERT_EQ(tool("remove"), 0);
    EXPECT_FALSE(controlOpens());
    ASSERT_EQ(tool("install"), 0);
    EXPECT_TRUE(controlOpens());
    ASSERT_EQ(tool("legacy on"), 0);
    std::string out;
    ASSERT_EQ(tool("status", &out), 0);
    EXPECT_NE(out.find("driver: installed"), std::string::npos);
    EXPECT_NE(out.find("bus 5: position="), std::string::npos);
    EXPECT_EQ(tool("bogus"), 2);
}

TEST_F(DriverToolTest, PlayIntoSourceLaneAndRecordBus) {
    // What one process plays into a source lane, another reads through READ_LANE;
    // recording a bus nobody writes gives silence.
    std::string out;
    ASSERT_EQ(tool("play 3 sine:1000:0.5 0.3", &out), 0) << out;
    Sleep(100);
    HANDLE h = CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The whole retained window (2 s): however slowly the tool ran, all it played is there.
    std::vector<uint8_t> buf(sizeof(LaneReadRequest) + 96000 * 8);
    // One buffer carries the request in and the header plus audio out: 96000 frames x 2 channels x
    // 4 bytes = 768000 bytes after the header. This first read serves only to learn where the
    // lane's write position is.
    LaneReadRequest req{3, 48000, 2, 4, 0, 96000 * 8, kLaneWritePosition};
    std::memcpy(buf.data(), &req, sizeof req);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, READ_LANE, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()), &got, nullptr));
    std::memcpy(&req, buf.data(), sizeof req);
    // Positions count bytes, so stepping back 768000 makes the second read cover the two seconds
    // that end at the position just reported.
    req.position -= 96000 * 8;
    std::memcpy(buf.data(), &req, sizeof req);
    ASSERT_TRUE(DeviceIoControl(h, READ_LANE, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()), &got, nullptr));
    const float* s = reinterpret_cast<const float*>(buf.data() + sizeof req);
    double energy = 0;
    // Only the left sample of each frame is summed, so the total counts frames and not samples:
    // 14400 x 0.125 = 1800, accepted within 90 either way.
    for (int i = 0; i < 96000; ++i) energy += double(s[2 * i]) * s[2 * i];
    // 0.3 s of a 0.5 sine: 14400 frames x 0.125 mean square.
    EXPECT_NEAR(energy, 14400 * 0.125, 14400 * 0.125 * 0.05);
    CloseHandle(h);
    ASSERT_EQ(tool("log 5", &out), 0);
    EXPECT_NE(out.find("READ_LANE"), std::string::npos);
    std::string wav = root.file("bus.wav");
    ASSERT_EQ(tool("record 1 " + wav + " 0.1", &out), 0) << out;
    std::ifstream in(wav, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file size: 0.1 s is 4800 frames of 8 bytes, 38400, plus a
    // 44-byte header, 38444 in all.
    EXPECT_EQ(size_t(in.tellg()), 44 + 4800u * 8u);
}

// A file it cannot play is refused by naming the channel counts and sample
// formats the player reads, and what the file holds.
TEST_F(DriverToolTest, PlaysAMonoOrStereoWavAndSaysWhatItReadsOfAnyOther) {
    for (uint16_t channels : {1, 2, 8}) {
        const std::string wav = root.file(std::to_string(channels) + "ch.wav");
        {
            // The writer lives in its own scope so that it is gone before the tool, another
            // process, opens the file.
            WavWriter w;
            ASSERT_TRUE(w.open(wav, 48000, channels));
            std::vector<float> frames(size_t(4800) * channels, 0.25f);
            w.write(frames.data(), 4800);
        }
        std::string out;
        const int exitCode = tool("play 0 " + wav, &out);
        if (channels <= 2) {
            EXPECT_EQ(exitCode, 0) << out;
            EXPECT_EQ(out, "played 4800 frames into source lane 0\n");
        } else {
            EXPECT_EQ(exitCode, 1) << out;
            EXPECT_EQ(out, "driver play takes a WAV file of 1 to 2 channels of 16-bit PCM or 32-bit float; " + wav +
                               " has 8 channels of 32-bit float\n");
        }
    }
}

}  // namespace driver_tool_test
