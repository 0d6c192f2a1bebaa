/*
 * Checks the text buildDevicesMessage makes of a DeviceList, down to the byte. The records are
 * built by hand, so no machine or COM is involved, and the main case is compared with a stored
 * file.
 */
#include "engine/devices/devices_message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace devices_message_test {

namespace {

std::string golden(const std::string& name) {
    // Binary mode keeps line endings as stored. A file that cannot be opened gives an empty
    // string, which fails the comparison.
    std::ifstream in(std::string(VOCARI_TEST_DATA_DIR) + "/devices/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

DeviceInfo device(std::string id, std::string name, bool isDefault, int formFactor, int channels, std::string enumerator,
                  std::string containerId) {
    DeviceInfo d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.isDefault = isDefault;
    d.formFactor = formFactor;
    d.channels = channels;
    d.enumerator = std::move(enumerator);
    d.containerId = std::move(containerId);
    d.sampleRate = 48000;  // never sent
    return d;
}

}  // namespace

TEST(DevicesMessage, MatchesTheGoldenTextByteForByte) {
    DeviceList list;
    list.inputs.push_back(device("{0.0.1.00000000}.{mic}", "Mic \"Studio\" C:\\in", true, 4, 2, "USB",
                                 "{1A2B3C4D-0000-1111-2222-333344445555}"));
    list.inputs.push_back(device("{0.0.1.00000000}.{jp}", "\xe3\x83\x9e\xe3\x82\xa4\xe3\x82\xaf", false, 10, 1, "", ""));
    list.outputs.push_back(device("{0.0.0.00000000}.{spk}", "Speakers", true, 1, 2, "HDAUDIO", ""));
    const std::string text = buildDevicesMessage(list);
    EXPECT_EQ(text, golden("devices.json"));
    // Building twice from one list must give the same text, so nothing may carry over between
    // calls.
    EXPECT_EQ(text, buildDevicesMessage(list));
}

TEST(DevicesMessage, EmptyListsAreEmptyArrays) {
    EXPECT_EQ(buildDevicesMessage(DeviceList{}), "{\n  \"inputs\": [],\n  \"outputs\": [],\n  \"type\": \"devices\"\n}");
}

TEST(DevicesMessage, TextThatIsNotUtf8IsAnErrorNotASubstitute) {
    DeviceList list;
    // The byte 0xFF cannot occur in UTF-8, and the JSON library's exception has to reach the
    // caller.
    list.inputs.push_back(device("x", "bad\xff", false, 10, 0, "", ""));
    EXPECT_THROW(buildDevicesMessage(list), nlohmann::json::type_error);
}

}  // namespace devices_message_test
