/*
 * Lists the subkeys of HKLM SOFTWARE\ASIO that carry a CLSID text and tests whether ASIO4ALL can
 * be created as a COM object. enumerateDrivers passes each subkey to readClsid and drops those
 * that yield no text. probeAsio4All works on such a list, takes the first entry whose name
 * isAsio4All accepts, and releases the object at once. No state is kept between calls.
 */
#include "engine/devices/asio_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "engine/base/text_env.h"
#include "platform/win/com.h"

std::vector<AsioDriverInfo> AsioEngine::enumerateDrivers() {
    std::vector<AsioDriverInfo> drivers;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &root) != ERROR_SUCCESS) return drivers;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256] = {};
        DWORD length = 256;
        // Any result but success ends the walk, the normal end of the keys included.
        if (RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::string utf8;
        if (!toUtf8(WideString(name, length), utf8)) continue;
        std::string clsid;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(root, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            toUtf8(readClsid(sub), clsid);
            RegCloseKey(sub);
        }
        if (!clsid.empty()) drivers.push_back({utf8, clsid});
    }
    RegCloseKey(root);
    return drivers;
}

WideString AsioEngine::readClsid(HKEY key) {
    WCHAR buffer[128] = {};
    // In bytes: 127 characters, leaving the last of the 128 zero. A longer value makes the query
    // fail and gives an empty text.
    DWORD type = 0, bytes = 254;
    if (RegQueryValueExW(key, u"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS)
        return {};
    // The stored text may lack its terminating zero, so the scan is bounded by the size returned.
    const size_t limit = std::min<size_t>(bytes / 2, 127);
    size_t end = 0;
    while (end < limit && buffer[end] != 0) ++end;
    return WideString(buffer, end);
}

bool AsioEngine::isAsio4All(const std::string& name) {
    std::string lower = name;
    // tolower needs a value in unsigned char range; UTF-8 bytes above 127 may be negative as char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("asio4all") != std::string::npos;
}

int AsioEngine::probeAsio4All(const std::vector<AsioDriverInfo>& drivers) {
    auto it = std::find_if(drivers.begin(), drivers.end(), [](const AsioDriverInfo& d) { return isAsio4All(d.name); });
    if (it == drivers.end()) return 0;
    if (it->clsid.empty()) return 1;
    const WideString text = toWide(it->clsid);
    CLSID clsid{};
    if (text.empty() || FAILED(CLSIDFromString(text.c_str(), &clsid))) return 1;
    void* object = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    if (hr == E_NOINTERFACE) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
    if (SUCCEEDED(hr) && object) {
        static_cast<IUnknown*>(object)->Release();
        return 2;
    }
    std::printf("[AsioEngine] ASIO4ALL probe: CoCreateInstance hr=0x%x\n", static_cast<unsigned>(hr));
    return 1;
}
