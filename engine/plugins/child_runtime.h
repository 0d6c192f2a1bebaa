#pragma once
// What both hosting children need around their own bodies: the JUCE message
// thread, message pumping that a pause acknowledgement can cut short, plugin
// loading with its deadline, the audio thread's scheduling and the parent watch.
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win/handles.h"

// Dispatches pending window messages, then keeps dispatching until the time
// is up; returns early once `handle` (optional) is signalled.
void childMessagePump(int milliseconds, HANDLE handle = nullptr);

// Makes this thread JUCE's message thread. X errors are logged instead of
// ending the process (a display without a window manager sends some).
std::unique_ptr<juce::ScopedJuceInitialiser_GUI> startChildMessageThread();

// Loads the plugin the reference names (description, asynchronous creation,
// 20 ms pumping) on the message thread. A plugin whose creation never returns
// cannot be waited out on this thread, so a watch thread ends the process with
// `hungExitCode` once `stop` is set or 30 s have passed.
std::unique_ptr<juce::AudioPluginInstance> loadChildPlugin(juce::VST3PluginFormat& format, const std::string& ref,
                                                           uint32_t sampleRate, uint32_t block, const uint32_t& stop,
                                                           int hungExitCode);

// Flush-to-zero, the "Pro Audio" task (or the highest priority); returns the
// task handle to revert, null when the task was refused.
HANDLE enterChildAudioThread();
void leaveChildAudioThread(HANDLE task);

// True when the parent was named and its handle is missing or it has ended.
bool childParentGone(uint32_t parentPid, HANDLE parent);

// Whether a window can be shown at all (a display exists).
bool childCanShowWindows();
