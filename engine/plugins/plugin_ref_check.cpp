#include "engine/plugins/plugin_ref_check.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/base/text_env.h"
#include "engine/plugins/local_plugin_node.h"
#include "engine/plugins/vst3_bundle.h"
#include "platform/win/disk_files.h"
#include "platform/win/process_launch.h"

namespace {

// The start of an ELF file's header: its identification, then its type and machine.
constexpr size_t kIdentBytes = 16, kHeadBytes = 20;
constexpr uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr uint8_t kClass64 = 2, kLittleEndian = 1;
constexpr uint16_t kSharedObject = 3, kX86_64 = 62;  // the machine the bundle's module folder names

uint16_t littleEndian16(const uint8_t* bytes) { return uint16_t(bytes[0] | (bytes[1] << 8)); }

// The module opens only as an ordinary file (a pipe or a device fails at
// once) and is judged by its header alone.
bool isModuleForThisMachine(const std::string& module) {
    HANDLE file = CreateFileW(toWide(module).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::array<uint8_t, kHeadBytes> head{};
    DWORD read = 0;
    const bool whole = ReadFile(file, head.data(), DWORD(head.size()), &read, nullptr) && read == head.size();
    CloseHandle(file);
    return whole && std::memcmp(head.data(), kMagic, sizeof kMagic) == 0 && head[4] == kClass64 &&
           head[5] == kLittleEndian && littleEndian16(&head[kIdentBytes]) == kSharedObject &&
           littleEndian16(&head[kIdentBytes + 2]) == kX86_64;
}

}  // namespace

bool namesLoadablePlugin(const std::string& pluginRef) {
    const std::optional<PluginRef> ref = parsePluginRef(pluginRef);
    const std::string& file = ref ? ref->file : pluginRef;
    if (!juce::File::createFileWithoutCheckingPath(juce::String::fromUTF8(file.c_str(), int(file.size())))
             .hasFileExtension(".vst3"))
        return false;
    std::error_code error;
    return std::filesystem::is_directory(file, error) && isModuleForThisMachine(vst3BundleModule(file));
}
