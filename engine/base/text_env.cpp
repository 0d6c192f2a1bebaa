/*
 * Converts text between UTF-8 and UTF-16 exactly, and reads environment values and the
 * executable's path from Windows. Each conversion asks for the size first, fills a buffer of that
 * size and fails on malformed text instead of patching it. The model folder passes from
 * readEnvWide through readEnvUtf8 and toUtf8, and a refusal in that last step becomes the error
 * text.
 */
#include "engine/base/text_env.h"

#include "platform/win/process_env.h"
#include "platform/win/text.h"

bool toUtf8(const WideString& wide, std::string& out) {
    out.clear();
    // WideCharToMultiByte fails on a length of zero, so empty text has to succeed here or it would
    // look like a malformed name.
    if (wide.empty()) return true;
    const int len = static_cast<int>(wide.size());
    const int need = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), len, nullptr, 0, nullptr, nullptr);
    if (need < 1) return false;
    std::string buf(static_cast<size_t>(need), '\0');
    const int got = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), len, buf.data(), need, nullptr, nullptr);
    if (got != need) return false;
    out = std::move(buf);
    return true;
}

WideString toWide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int len = static_cast<int>(utf8.size());
    const int need = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
    if (need < 1) return {};
    WideString buf(static_cast<size_t>(need), u'\0');
    const int got = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, buf.data(), need);
    if (got != need) return {};
    return buf;
}

bool readEnvWide(const WCHAR* name, WideString& out) {
    out.assign(260, u'\0');
    for (;;) {
        // A result of 0 means either unset or set to nothing, and only the last error tells them
        // apart; a stale ERROR_ENVVAR_NOT_FOUND would turn empty into unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD got = GetEnvironmentVariableW(name, out.data(), static_cast<DWORD>(out.size()));
        if (got == 0) {
            const bool unset = GetLastError() == ERROR_ENVVAR_NOT_FOUND;
            out.clear();
            return !unset;
        }
        // A value that fits is counted without its terminator: 259 characters return 259 and pass,
        // while 260 return 261 and go round again with that size.
        if (got < out.size()) {
            out.resize(got);
            return true;
        }
        // Too small: the result is the size the value needs, terminator included.
        out.assign(got, u'\0');
    }
}

bool readEnvUtf8(const WCHAR* name, std::string& out, bool* invalid) {
    out.clear();
    if (invalid) *invalid = false;
    WideString wide;
    if (!readEnvWide(name, wide) || wide.empty()) return false;
    if (!toUtf8(wide, out)) {
        if (invalid) *invalid = true;
        return false;
    }
    return true;
}

std::string exeFolder() {
    WideString path(260, u'\0');
    for (;;) {
        const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (got == 0) return {};
        if (got < path.size()) {
            path.resize(got);
            break;
        }
        // A truncated path fills the whole buffer, so the size doubles from 260 until 33280, the
        // first one past this limit, has failed too.
        if (path.size() >= 32768) return {};
        path.assign(path.size() * 2, u'\0');
    }
    const size_t cut = path.find_last_of(u"\\/");
    if (cut == WideString::npos) return {};
    path.resize(cut + 1);
    std::string out;
    if (!toUtf8(path, out)) return {};
    return out;
}

bool modelFolder(std::string& out, std::string* error) {
    out.clear();
    bool invalid = false;
    std::string value;
    if (readEnvUtf8(u"VOCARI_MODEL_DIR", value, &invalid)) {
        // back() needs a character, and readEnvUtf8 returns true only for a non-empty value.
        if (value.back() != '\\' && value.back() != '/') value.push_back('/');
        out = value;
        return true;
    }
    if (invalid && error)
        *error =
            "VOCARI_MODEL_DIR names a folder whose name is not valid Unicode (it holds an unpaired surrogate), so no "
            "file in it can be named exactly";
    return false;
}
