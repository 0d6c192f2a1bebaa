// The registry calls of platform/win/registry.h over the simulated registry.
#include <algorithm>
#include <cstring>

#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_text.h"
#include "platform/sim/registry_store.h"
#include "platform/win/inproc_server.h"
#include "platform/win/registry.h"
#include "platform/win/text.h"

// An open handle keeps the key's path, not a pointer into the tree, because the tree is loaded
// anew for each call. The key may therefore be deleted while the handle is open, which the value
// and enumeration calls report as ERROR_KEY_DELETED. The access given at open is what those calls
// check.
struct HKEY__ {
    RegistryPath path;
    REGSAM access;
};

namespace {

std::string utf8Of(LPCWSTR w) { return simUtf8Of(w); }
WideString wideOf(const std::string& s) { return simWideOf(s); }

// Classes registered in the registry become creatable wherever the registry is linked in.
const bool loaderInstalled = (installInprocServerLoader(), true);

// These three are fixed handle values with no HKEY__ behind them, so they must be recognised
// before a key is dereferenced or deleted.
bool isPredefined(HKEY k) { return k == HKEY_LOCAL_MACHINE || k == HKEY_CURRENT_USER || k == HKEY_CLASSES_ROOT; }

// Joins a handle and a subkey into one full path: a handle on HKLM\A with subkey B\C gives root
// HKLM and names A, B, C. Calls that work on the key itself pass a null subKey; only a null handle
// fails.
bool resolve(HKEY key, LPCWSTR subKey, RegistryPath& out) {
    if (key == HKEY_LOCAL_MACHINE) out.root = "HKLM";
    else if (key == HKEY_CURRENT_USER) out.root = "HKCU";
    else if (key == HKEY_CLASSES_ROOT) out.root = "HKCR";
    else if (key) out = key->path;
    else return false;
    for (auto& n : splitRegistryPath(utf8Of(subKey))) out.names.push_back(n);
    return true;
}

// Callers rule out null first, since a key that is not predefined is dereferenced.
REGSAM accessOf(HKEY key) { return isPredefined(key) ? KEY_ALL_ACCESS : key->access; }

// Finds a value without regard to case. The stored argument receives the spelling in the tree,
// which a write or delete needs because the JSON object's own lookup is case-sensitive.
nlohmann::json* findValue(nlohmann::json& key, const std::string& name, std::string* stored = nullptr) {
    for (auto& [k, v] : key["values"].items())
        if (registryNamesEqual(k, name)) {
            if (stored) *stored = k;
            return &v;
        }
    return nullptr;
}

// Gives the order RegEnumKeyExW indexes into. It is rebuilt in each call, so a subkey added or
// deleted between calls shifts the indexes after it.
std::vector<std::string> sortedSubkeys(nlohmann::json& key) {
    std::vector<std::string> names;
    for (auto& [k, v] : key["keys"].items()) names.push_back(k);
    // Folding to upper case decides where an underscore falls: it sorts after the letters, so AB
    // comes before A_; folding to lower case would reverse them.
    auto fold = [](std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        return s;
    };
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    return names;
}

// Runs fn on the registry. A registry (or its lock) that cannot be used fails
// the call as access denied, after the line naming it.
LSTATUS onRegistry(bool write, const std::function<void(nlohmann::json&)>& fn) {
    try {
        withRegistry(write, fn);
        return ERROR_SUCCESS;
    } catch (const SimRefusal& refused) {
        reportSimRefusal(refused.what());
        return LSTATUS(ERROR_ACCESS_DENIED);
    }
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (!result) return LSTATUS(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    RegistryPath path;
    if (!resolve(key, subKey, path)) return LSTATUS(ERROR_INVALID_HANDLE);
    bool found = false;
    // The lookup only records whether the key exists; a registry that cannot be used is reported
    // separately, ahead of the not-found answer.
    const LSTATUS refused =
        onRegistry(false, [&](nlohmann::json& tree) { found = findRegistryKey(tree, path, false) != nullptr; });
    if (refused) return refused;
    if (!found) return LSTATUS(ERROR_FILE_NOT_FOUND);
    *result = new HKEY__{path, access};
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, SECURITY_ATTRIBUTES*,
                        PHKEY result, DWORD* disposition) {
    if (!result) return LSTATUS(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    RegistryPath path;
    if (!resolve(key, subKey, path)) return LSTATUS(ERROR_INVALID_HANDLE);
    // The right is required even when the subkey already exists; predefined keys are exempt.
    if (!isPredefined(key) && !(key->access & KEY_CREATE_SUB_KEY)) return LSTATUS(ERROR_ACCESS_DENIED);
    bool created = false;
    bool ok = false;
    // Missing keys along the whole path are made, and created is set if at least one was, so
    // asking for A\B\C with only A present reports REG_CREATED_NEW_KEY. Without an error from the
    // store, ok stays false only when the root is absent from the tree.
    const LSTATUS refused =
        onRegistry(true, [&](nlohmann::json& tree) { ok = findRegistryKey(tree, path, true, &created) != nullptr; });
    if (refused) return refused;
    if (!ok) return LSTATUS(ERROR_FILE_NOT_FOUND);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = new HKEY__{path, access};
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (!key) return LSTATUS(ERROR_INVALID_HANDLE);
    // Only handles from an open or create call are heap objects to free.
    if (!isPredefined(key)) delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD*, LPWSTR, DWORD*, FILETIME*) {
    if (!key) return LSTATUS(ERROR_INVALID_HANDLE);
    if (!name || !nameLength) return LSTATUS(ERROR_INVALID_PARAMETER);
    if (!(accessOf(key) & KEY_ENUMERATE_SUB_KEYS)) return LSTATUS(ERROR_ACCESS_DENIED);
    RegistryPath path;
    resolve(key, nullptr, path);
    // The callback cannot return a code, so status carries its answer out, while refused tells
    // that the store itself failed.
    LSTATUS status = ERROR_SUCCESS;
    if (const LSTATUS refused = onRegistry(false, [&](nlohmann::json& tree) {
        nlohmann::json* node = findRegistryKey(tree, path, false);
        if (!node) {
            status = LSTATUS(ERROR_KEY_DELETED);
            return;
        }
        std::vector<std::string> names = sortedSubkeys(*node);
        if (index >= names.size()) {
            status = LSTATUS(ERROR_NO_MORE_ITEMS);
            return;
        }
        WideString w = wideOf(names[index]);
        // The count includes the terminator on the way in but not on the way out: "Audio" needs 6
        // and reports 5. A short buffer leaves both name and count as they were.
        if (w.size() + 1 > *nameLength) {
            status = LSTATUS(ERROR_MORE_DATA);
            return;
        }
        std::copy(w.begin(), w.end(), name);
        name[w.size()] = 0;
        *nameLength = DWORD(w.size());
    }))
        return refused;
    return status;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data, DWORD* dataBytes) {
    if (!key) return LSTATUS(ERROR_INVALID_HANDLE);
    if (data && !dataBytes) return LSTATUS(ERROR_INVALID_PARAMETER);
    if (!(accessOf(key) & KEY_QUERY_VALUE)) return LSTATUS(ERROR_ACCESS_DENIED);
    RegistryPath path;
    resolve(key, nullptr, path);
    std::string name = utf8Of(valueName);
    LSTATUS status = ERROR_SUCCESS;
    if (const LSTATUS refused = onRegistry(false, [&](nlohmann::json& tree) {
        nlohmann::json* node = findRegistryKey(tree, path, false);
        if (!node) {
            status = LSTATUS(ERROR_KEY_DELETED);
            return;
        }
        nlohmann::json* value = findValue(*node, name);
        if (!value) {
            status = LSTATUS(ERROR_FILE_NOT_FOUND);
            return;
        }
        std::vector<uint8_t> bytes = registryValueBytes(*value);
        if (type) *type = (*value)["type"].get<DWORD>();
        // The caller's size must be compared before it is overwritten with the real one. With 4
        // bytes offered for an 8-byte value, nothing is copied, the answer is ERROR_MORE_DATA and
        // the count becomes 8. With null data the call only reports the size and succeeds.
        if (data && *dataBytes < bytes.size()) status = LSTATUS(ERROR_MORE_DATA);
        else if (data && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        if (dataBytes) *dataBytes = DWORD(bytes.size());
    }))
        return refused;
    return status;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
    if (!key) return LSTATUS(ERROR_INVALID_HANDLE);
    if (!data && dataBytes) return LSTATUS(ERROR_INVALID_PARAMETER);
    if (!(accessOf(key) & KEY_SET_VALUE)) return LSTATUS(ERROR_ACCESS_DENIED);
    RegistryPath path;
    resolve(key, nullptr, path);
    std::string name = utf8Of(valueName);
    LSTATUS status = ERROR_SUCCESS;
    if (const LSTATUS refused = onRegistry(true, [&](nlohmann::json& tree) {
        nlohmann::json* node = findRegistryKey(tree, path, false);
        if (!node) {
            status = LSTATUS(ERROR_KEY_DELETED);
            return;
        }
        // An existing value keeps its spelling: writing "volume" over "Volume" replaces that entry
        // instead of adding a second one.
        std::string stored = name;
        findValue(*node, name, &stored);
        (*node)["values"][stored] = registryValueNode(type, std::vector<uint8_t>(data, data + dataBytes));
    }))
        return refused;
    return status;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    if (!key) return LSTATUS(ERROR_INVALID_HANDLE);
    if (!(accessOf(key) & KEY_SET_VALUE)) return LSTATUS(ERROR_ACCESS_DENIED);
    RegistryPath path;
    resolve(key, nullptr, path);
    std::string name = utf8Of(valueName);
    LSTATUS status = ERROR_SUCCESS;
    if (const LSTATUS refused = onRegistry(true, [&](nlohmann::json& tree) {
        nlohmann::json* node = findRegistryKey(tree, path, false);
        std::string stored;
        if (!node) status = LSTATUS(ERROR_KEY_DELETED);
        else if (!findValue(*node, name, &stored)) status = LSTATUS(ERROR_FILE_NOT_FOUND);
        else (*node)["values"].erase(stored);
    }))
        return refused;
    return status;
}

namespace {

LSTATUS deleteKey(HKEY key, LPCWSTR subKey, bool tree) {
    if (!key) return LSTATUS(ERROR_INVALID_HANDLE);
    RegistryPath path;
    if (!resolve(key, subKey, path)) return LSTATUS(ERROR_INVALID_HANDLE);
    LSTATUS status = ERROR_SUCCESS;
    if (const LSTATUS refused = onRegistry(true, [&](nlohmann::json& t) {
        nlohmann::json* node = findRegistryKey(t, path, false);
        if (!node) {
            status = LSTATUS(ERROR_FILE_NOT_FOUND);
            return;
        }
        // Without a subkey the target is the key behind the handle, which stays in place: a tree
        // delete empties it and a plain delete is refused. The same holds for a root.
        if (path.names.empty() || !subKey || !*subKey) {
            if (!tree || path.names.empty()) {
                if (tree) (*node)["keys"] = nlohmann::json::object(), (*node)["values"] = nlohmann::json::object();
                else status = LSTATUS(ERROR_ACCESS_DENIED);
                return;
            }
            // RegDeleteTreeW without a subkey empties the key itself.
            (*node)["keys"] = nlohmann::json::object();
            (*node)["values"] = nlohmann::json::object();
            return;
        }
        // A plain delete takes only a key without subkeys; its values go with it.
        if (!tree && !(*node)["keys"].empty()) {
            status = LSTATUS(ERROR_ACCESS_DENIED);
            return;
        }
        // The names are not empty here, so there is a parent, and it exists because the key was
        // just found in the same tree.
        RegistryPath parentPath = path;
        std::string last = parentPath.names.back();
        parentPath.names.pop_back();
        nlohmann::json* parent = findRegistryKey(t, parentPath, false);
        for (auto& [k, v] : (*parent)["keys"].items())
            if (registryNamesEqual(k, last)) {
                (*parent)["keys"].erase(k);
                // Erasing invalidates the loop's iterator, so the loop must end here.
                break;
            }
    }))
        return refused;
    return status;
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return deleteKey(key, subKey, false); }
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) { return deleteKey(key, subKey, true); }
