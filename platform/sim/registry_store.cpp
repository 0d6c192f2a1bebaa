/*
 * Loads the registry as one JSON tree, hands it to a callback and saves it, all under a file lock,
 * so that processes do not interleave their changes. The string helpers reach the tree through
 * withRegistry and walk it with findRegistryKey. Each key node holds a "keys" and a "values"
 * object, and value data is kept as hex of the raw bytes, with text as little-endian UTF-16. When
 * there is no registry file yet, the tree is built from the machine description and saved at once.
 */
#include "platform/sim/registry_store.h"

#include <cerrno>

#include "platform/sim/driver_config.h"
#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state_files.h"

namespace {

// Folds ASCII letters only; the bytes of other characters must match exactly.
std::string fold(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

nlohmann::json emptyKey() { return {{"keys", nlohmann::json::object()}, {"values", nlohmann::json::object()}}; }

// Maps long and short root names in any case to the short form the tree uses. An empty result
// marks an unknown root, which callers reject or skip.
std::string rootName(const std::string& name) {
    std::string f = fold(name);
    if (f == "hklm" || f == "hkey_local_machine") return "HKLM";
    if (f == "hkcu" || f == "hkey_current_user") return "HKCU";
    if (f == "hkcr" || f == "hkey_classes_root") return "HKCR";
    return "";
}

std::vector<uint8_t> utf16Bytes(const std::string& utf8, bool terminate) {
    std::vector<uint8_t> out;
    auto push = [&](uint32_t u) {
        out.push_back(uint8_t(u & 0xFF));
        out.push_back(uint8_t(u >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        uint32_t cp;
        int n;
        if (c < 0x80) cp = c, n = 1;
        else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
        else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        // The bound ends the loop at the end of the string when a sequence is cut short.
        for (int k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // Characters above FFFF become a surrogate pair: U+1F600 leaves F600, which gives D83D
            // and DE00, stored as 3D D8 00 DE.
            cp -= 0x10000;
            push(0xD800 + (cp >> 10));
            push(0xDC00 + (cp & 0x3FF));
        } else {
            push(cp);
        }
    }
    if (terminate) push(0);
    return out;
}

// Zero stands for a name not listed here; registryValueFromSeed then reads the data as hex, as it
// does for REG_BINARY.
uint32_t typeFromName(const std::string& t) {
    if (t == "REG_SZ") return 1;
    if (t == "REG_EXPAND_SZ") return 2;
    if (t == "REG_BINARY") return 3;
    if (t == "REG_DWORD") return 4;
    if (t == "REG_MULTI_SZ") return 7;
    if (t == "REG_QWORD") return 11;
    return 0;
}

nlohmann::json seededTree() {
    nlohmann::json tree = {{"HKLM", emptyKey()}, {"HKCU", emptyKey()}, {"HKCR", emptyKey()}};
    nlohmann::json seed = machineDescriptionSection("registry");
    if (!seed.is_object()) return tree;
    for (auto& [path, values] : seed.items()) {
        std::vector<std::string> names = splitRegistryPath(path);
        if (names.empty()) continue;
        RegistryPath p{rootName(names.front()), {names.begin() + 1, names.end()}};
        if (p.root.empty()) continue;
        // The key is made before its values are looked at, so a path whose entry is not an object
        // still seeds an empty key.
        nlohmann::json* key = findRegistryKey(tree, p, true);
        if (!values.is_object()) continue;
        for (auto& [name, v] : values.items()) (*key)["values"][name] = registryValueFromSeed(v);
    }
    return tree;
}

}  // namespace

bool registryNamesEqual(const std::string& a, const std::string& b) { return fold(a) == fold(b); }

std::vector<std::string> splitRegistryPath(const std::string& path) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : path) {
        if (c == '\\') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

nlohmann::json registryValueNode(uint32_t type, const std::vector<uint8_t>& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string data;
    for (uint8_t b : bytes) {
        data += hex[b >> 4];
        data += hex[b & 15];
    }
    return {{"type", type}, {"data", data}};
}

// Expects the lower-case digits registryValueNode writes; an odd digit at the end is ignored.
std::vector<uint8_t> registryValueBytes(const nlohmann::json& node) {
    std::vector<uint8_t> out;
    std::string data = node.value("data", "");
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(uint8_t(nib(data[i]) << 4 | nib(data[i + 1])));
    return out;
}

nlohmann::json registryValueFromSeed(const nlohmann::json& seed) {
    if (seed.is_string()) return registryValueNode(1, utf16Bytes(seed.get<std::string>(), true));
    if (seed.is_number()) {
        uint32_t v = seed.get<uint32_t>();
        // The low byte goes first: 48000 is BB80 in hex and is stored as 80bb0000.
        return registryValueNode(4, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    uint32_t type = typeFromName(seed.value("type", "REG_SZ"));
    // The const reference keeps the conditional's temporary alive. Missing data acts as null,
    // which becomes empty text, an empty list or zero below.
    const nlohmann::json& d = seed.contains("data") ? seed["data"] : nlohmann::json(nullptr);
    std::vector<uint8_t> bytes;
    if (type == 1 || type == 2) {
        bytes = utf16Bytes(d.is_string() ? d.get<std::string>() : "", true);
    } else if (type == 7) {
        if (d.is_array())
            for (auto& s : d) {
                auto b = utf16Bytes(s.get<std::string>(), true);
                bytes.insert(bytes.end(), b.begin(), b.end());
            }
        // An extra empty string closes the list: "a" and "b" take 4 bytes each plus these 2, 10 in
        // all.
        bytes.push_back(0);
        bytes.push_back(0);
    } else if (type == 4 || type == 11) {
        uint64_t v = d.is_number() ? d.get<uint64_t>() : 0;
        for (int i = 0; i < (type == 4 ? 4 : 8); ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    } else {
        return registryValueNode(type, registryValueBytes({{"data", d.is_string() ? d.get<std::string>() : ""}}));
    }
    return registryValueNode(type, bytes);
}

// Each level is scanned because a direct JSON lookup would be case-sensitive. The result points
// into the tree, so it must not outlive the callback that was given that tree.
nlohmann::json* findRegistryKey(nlohmann::json& tree, const RegistryPath& path, bool create, bool* created) {
    if (created) *created = false;
    if (!tree.contains(path.root)) return nullptr;
    nlohmann::json* node = &tree[path.root];
    for (const std::string& name : path.names) {
        nlohmann::json& keys = (*node)["keys"];
        nlohmann::json* next = nullptr;
        for (auto& [k, v] : keys.items())
            if (registryNamesEqual(k, name)) next = &v;
        if (!next) {
            if (!create) return nullptr;
            keys[name] = emptyKey();
            next = &keys[name];
            if (created) *created = true;
        }
        node = next;
    }
    return node;
}

void withRegistry(bool write, const std::function<void(nlohmann::json&)>& fn) {
    withSimFileLock("registry.lock", [&] {
        std::string path = simPath("registry.json");
        nlohmann::json tree;
        bool fresh = false;
        // A missing file falls through to the seed, but another read error throws, so that a
        // registry that exists is not replaced because it could not be read. Parsing is told not
        // to throw; it gives a discarded value instead, which is tested below.
        if (std::string text; readStateFile(path, text)) tree = nlohmann::json::parse(text, nullptr, false);
        else if (errno != ENOENT) throw SimRefusal(simFileRefusal("registry", path, "read", errno));
        if (!tree.is_object() || tree.is_discarded()) {
            tree = seededTree();
            fresh = true;
        }
        fn(tree);
        // A fresh tree is saved even by a reader, so later calls start from the same seed. An
        // exception from fn skips the save.
        if ((write || fresh) && !replaceStateFile(path, tree.dump(1) + "\n"))
            throw SimRefusal(simFileRefusal("registry", path, "written", errno));
    });
}

bool registrySetString(const std::string& keyPath, const std::string& name, const std::string& value, uint32_t type) {
    std::vector<std::string> names = splitRegistryPath(keyPath);
    if (names.empty() || rootName(names.front()).empty()) return false;
    RegistryPath p{rootName(names.front()), {names.begin() + 1, names.end()}};
    withRegistry(true, [&](nlohmann::json& tree) {
        (*findRegistryKey(tree, p, true))["values"][name] = registryValueNode(type, utf16Bytes(value, true));
    });
    return true;
}

// Returns false and leaves value alone when the root is unknown or the key or value is absent. The
// stored type is not checked: the bytes are read as UTF-16 up to the first null.
bool registryGetString(const std::string& keyPath, const std::string& name, std::string& value) {
    std::vector<std::string> names = splitRegistryPath(keyPath);
    if (names.empty() || rootName(names.front()).empty()) return false;
    RegistryPath p{rootName(names.front()), {names.begin() + 1, names.end()}};
    bool found = false;
    withRegistry(false, [&](nlohmann::json& tree) {
        nlohmann::json* key = findRegistryKey(tree, p, false);
        if (!key) return;
        for (auto& [k, v] : (*key)["values"].items()) {
            if (!registryNamesEqual(k, name)) continue;
            std::vector<uint8_t> b = registryValueBytes(v);
            std::u16string w;
            for (size_t i = 0; i + 1 < b.size(); i += 2) {
                char16_t c = char16_t(b[i] | (b[i + 1] << 8));
                if (!c) break;
                w += c;
            }
            value.clear();
            for (size_t i = 0; i < w.size(); ++i) {
                uint32_t cp = w[i];
                // Joins a surrogate pair: D83D and DE00 give 10000 + F400 + 200 in hex, which is
                // U+1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (w[++i] - 0xDC00);
                // The size of the code point picks one to four UTF-8 bytes; U+00E9 becomes C3 A9.
                if (cp < 0x80) value += char(cp);
                else if (cp < 0x800) value += char(0xC0 | cp >> 6), value += char(0x80 | (cp & 0x3F));
                else if (cp < 0x10000)
                    value += char(0xE0 | cp >> 12), value += char(0x80 | ((cp >> 6) & 0x3F)), value += char(0x80 | (cp & 0x3F));
                else
                    value += char(0xF0 | cp >> 18), value += char(0x80 | ((cp >> 12) & 0x3F)),
                        value += char(0x80 | ((cp >> 6) & 0x3F)), value += char(0x80 | (cp & 0x3F));
            }
            found = true;
        }
    });
    return found;
}
