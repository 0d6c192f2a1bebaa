// The reference child for the worker-link benchmark: a plain JUCE worker
// process that sends every message it receives straight back.
#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<bool> lost{false};

class EchoWorker final : public juce::ChildProcessWorker {
public:
    void handleMessageFromCoordinator(const juce::MemoryBlock& message) override { sendMessageToCoordinator(message); }
    void handleConnectionLost() override { lost.store(true); }
};

}  // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI juce;
    juce::String commandLine;
    for (int i = 1; i < argc; ++i) commandLine << juce::String::fromUTF8(argv[i]) << " ";
    EchoWorker worker;
    if (!worker.initialiseFromCommandLine(commandLine, "vocari-bench-echo", 5000)) return 1;
    while (!lost.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
