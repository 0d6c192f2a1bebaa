// Nothing links an endpoint to another maker's ASIO driver, so the engine
// decides by names: a driver belongs to an endpoint when both names share a
// significant word, and the endpoint's channel pair is the one whose channel
// names best match the endpoint's name.
#include <algorithm>
#include <cctype>

#include "engine/base/text_env.h"
#include "engine/devices/asio_engine.h"
#include "platform/win/text.h"

namespace {

std::string lowerBytes(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A channel name without its trailing " 1", " 2", " L", " R" marks and spaces.
std::string channelStem(std::string name) {
    auto isMark = [](char c) { return c == '1' || c == '2' || c == 'L' || c == 'R' || c == 'l' || c == 'r'; };
    while (name.size() >= 2 && name[name.size() - 2] == ' ' && isMark(name.back())) name.resize(name.size() - 2);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::vector<std::string> AsioEngine::nameTokens(const std::string& name) {
    std::vector<std::string> tokens;
    std::string current;
    auto close = [&] {
        if (current.size() >= 4) tokens.push_back(current);
        current.clear();
    };
    for (char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Bytes of 128 or more are neither letters nor digits in the "C" locale.
        if (b < 128 && std::isalnum(b)) current += static_cast<char>(std::tolower(b));
        else close();
    }
    close();
    return tokens;
}

bool AsioEngine::isStopWord(const std::string& token) {
    static const char* const kStopWords[] = {"asio",    "driver",  "audio", "high",   "definition",
                                             "virtual", "wave",    "stereo", "output", "input"};
    return std::any_of(std::begin(kStopWords), std::end(kStopWords), [&](const char* w) { return token == w; });
}

bool AsioEngine::namesShareToken(const std::string& a, const std::string& b) {
    const std::vector<std::string> ta = nameTokens(a), tb = nameTokens(b);
    for (const auto& x : ta) {
        if (isStopWord(x)) continue;
        if (std::find(tb.begin(), tb.end(), x) != tb.end()) return true;
    }
    return false;
}

std::vector<std::string> AsioEngine::matchingDrivers(const std::vector<AsioDriverInfo>& drivers,
                                                     const std::string& endpointName) {
    std::vector<std::string> names;
    if (drivers.empty() || endpointName.empty()) return names;
    for (const auto& d : drivers)
        if (!isAsio4All(d.name) && namesShareToken(d.name, endpointName)) names.push_back(d.name);
    return names;
}

bool AsioEngine::nameContains(const std::string& text, const std::string& part) {
    if (part.empty()) return false;
    return lowerBytes(text).find(lowerBytes(part)) != std::string::npos;
}

int AsioEngine::channelPairScore(const std::string& first, const std::string& second,
                                 const std::string& endpointName) {
    int score = 0;
    for (const std::string* name : {&first, &second}) {
        const std::string stem = channelStem(*name);
        if (stem.size() >= 3 && nameContains(endpointName, stem)) score = std::max(score, int(stem.size()));
    }
    return score;
}

namespace {
std::string infoName(const std::vector<ASIOChannelInfo>& infos, size_t at) {
    if (at >= infos.size()) return {};
    const char* name = infos[at].name;
    return std::string(name, strnlen(name, sizeof infos[at].name));
}

// The pair whose channel names score highest; the earlier of equal pairs, -1 for none.
int bestPair(const std::vector<ASIOChannelInfo>& infos, size_t first, int channels, const std::string& endpointName) {
    const int pairs = channels / 2;
    if (pairs < 1) return -1;
    int best = -1, bestScore = 0;
    for (int p = 0; p < pairs; ++p) {
        const int score = AsioEngine::channelPairScore(infoName(infos, first + 2 * size_t(p)),
                                                       infoName(infos, first + 2 * size_t(p) + 1), endpointName);
        if (score > bestScore) {
            best = p;
            bestScore = score;
        }
    }
    return best;
}
}  // namespace

int AsioEngine::inputPairByChannelNames(const std::string& endpointName) const {
    return bestPair(channelInfos, 0, inputChannels, endpointName);
}

int AsioEngine::outputPairByChannelNames(const std::string& endpointName) const {
    return bestPair(channelInfos, size_t(std::max(inputChannels, 0)), outputChannels, endpointName);
}

int AsioEngine::inputPairForName(const std::string& driverName, const std::string& endpointName) const {
    if (driverName.empty() || endpointName.empty()) return -1;
    const int p = inputPairByChannelNames(endpointName);
    if (inputChannels < 1) return -1;
    // The generic driver names no hardware, so only a channel name counts.
    if (isAsio4All(driverName)) return p;
    if (!namesShareToken(driverName, endpointName)) return -1;
    return std::max(p, 0);
}

int AsioEngine::outputPairForName(const std::string& endpointName) const {
    return std::max(outputPairByChannelNames(endpointName), 0);
}

std::string AsioEngine::inputChannelName(int channel) const {
    if (channel < 0 || channel >= inputChannels || size_t(channel) >= channelInfos.size()) return {};
    const char* name = channelInfos[size_t(channel)].name;
    return asioChannelNameToUtf8(name, strnlen(name, sizeof channelInfos[size_t(channel)].name));
}

std::string asioDisplayName(const std::string& name) {
    if (name == "Vocari ASIO Bridge") return "Vocari";
    if (endsWith(name, " ASIO Driver")) return name.substr(0, name.size() - 12);
    if (endsWith(name, " ASIO")) return name.substr(0, name.size() - 5);
    return name;
}

std::string asioChannelNameToUtf8(const char* bytes, size_t length) {
    length = strnlen(bytes, std::min<size_t>(length, 32));
    if (length == 0) return {};
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, int(length), nullptr, 0) > 0)
        return std::string(bytes, length);
    // Drivers that are not UTF-8 write their names in the system's code page.
    std::string utf8;
    if (!toUtf8(widenWindows1252(std::string_view(bytes, length)), utf8)) return {};
    return utf8;
}
