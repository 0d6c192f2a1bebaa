/*
 * Answers Windows-style queries about the running process from Linux sources: /proc/self, the C
 * library's environment and the kernel's ids. One half joins arguments into a single line with
 * appendQuoted, the other takes such a line apart with splitCommandLine. The command line is
 * rebuilt from the kernel's argument list on first request and then kept, which is the only state
 * held here. The module path lookup stands apart: it decodes UTF-8 itself on the stack instead of
 * using the shared text helpers.
 */
#include "platform/win/process_env.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/text.h"

namespace {

void appendQuoted(WideString& out, const WideString& arg) {
    // An empty argument must be quoted too, or it would vanish between two separators.
    bool needs = arg.empty() || arg.find_first_of(u" \t\n\v\"") != WideString::npos;
    if (!needs) {
        out += arg;
        return;
    }
    out.push_back(u'"');
    for (size_t i = 0;; ++i) {
        // Backslashes are counted as a run, because their meaning depends on what follows the run.
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == u'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            out.append(slashes * 2, u'\\');
            break;
        }
        if (arg[i] == u'"') {
            // Doubles the run and adds one more backslash to make the quote literal: one backslash
            // and a quote become three backslashes and a quote.
            out.append(slashes * 2 + 1, u'\\');
        } else {
            out.append(slashes, u'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(u'"');
}

// Windows' rules: 2n backslashes + quote -> n backslashes, toggles quoting;
// 2n+1 backslashes + quote -> n backslashes and a literal quote; "" inside
// quotes is a literal quote. The first argument (the program) ends at the
// next space or at its closing quote with no escapes.
std::vector<WideString> splitCommandLine(const WideString& s) {
    std::vector<WideString> args;
    size_t i = 0;
    WideString first;
    if (i < s.size() && s[i] == u'"') {
        ++i;
        while (i < s.size() && s[i] != u'"') first.push_back(s[i++]);
        // Steps over the closing quote; it is absent when the line ends inside the quotes.
        if (i < s.size()) ++i;
    } else {
        while (i < s.size() && s[i] != u' ' && s[i] != u'\t') first.push_back(s[i++]);
    }
    // Pushed even when empty, so the result has at least one element, also for an empty line.
    args.push_back(first);
    for (;;) {
        while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
        if (i >= s.size()) break;
        WideString arg;
        bool quoted = false;
        while (i < s.size()) {
            char16_t c = s[i];
            if (!quoted && (c == u' ' || c == u'\t')) break;
            if (c == u'\\') {
                size_t n = 0;
                while (i < s.size() && s[i] == u'\\') { ++n; ++i; }
                if (i < s.size() && s[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    // An odd run uses up the quote as a literal. After an even run the quote stays
                    // unread, and the next pass treats it as a delimiter.
                    if (n % 2) { arg.push_back(u'"'); ++i; }
                } else {
                    arg.append(n, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        // Reached for a bare "" as well, which yields an empty argument.
        args.push_back(arg);
    }
    return args;
}

std::once_flag commandLineOnce;
WideString* commandLine = nullptr;

void buildCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<WideString> args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Each argument in the file ends with a NUL, so two in a row give an empty argument, which
        // is kept.
        if (raw[i] == '\0') {
            args.push_back(widenLossless(std::string_view(raw).substr(start, i - start)));
            start = i + 1;
        }
    }
    // Allocated and never deleted, so no static destructor can invalidate the pointer handed out.
    // If the file cannot be read, this is an empty string, not null.
    commandLine = new WideString(quoteCommandLine(args.data(), args.size()));
}

}  // namespace

WideString quoteCommandLine(const WideString* args, size_t count) {
    WideString out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out.push_back(u' ');
        appendQuoted(out, args[i]);
    }
    return out;
}

LPCWSTR GetCommandLineW() {
    // Concurrent first callers wait here until the line is built.
    std::call_once(commandLineOnce, buildCommandLine);
    return commandLine->c_str();
}

LPWSTR* CommandLineToArgvW(LPCWSTR line, int* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<WideString> args = splitCommandLine(line ? WideString(line) : WideString());
    // The pointer table, with a null entry at its end, comes first because pointers need stricter
    // alignment than the text. For a and bc with 8-byte pointers that is 24 bytes of table and 10
    // of text.
    size_t bytes = sizeof(LPWSTR) * (args.size() + 1);
    for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* table = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + sizeof(LPWSTR) * (args.size() + 1));
    for (size_t i = 0; i < args.size(); ++i) {
        table[i] = text;
        std::memcpy(text, args[i].data(), args[i].size() * sizeof(WCHAR));
        text[args[i].size()] = 0;
        text += args[i].size() + 1;
    }
    table[args.size()] = nullptr;
    *count = static_cast<int>(args.size());
    return table;
}

// Frees with the allocator CommandLineToArgvW used; one call releases table and strings. Null is
// accepted, and the null result means success.
void* LocalFree(void* block) {
    std::free(block);
    return nullptr;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size) {
    std::string key;
    if (!name || WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr) == 0) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    int n = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    key.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_ACP, 0, name, -1, key.data(), n, nullptr, nullptr);
    // The converted length counts the terminator, because -1 was passed as the input length.
    key.resize(static_cast<size_t>(n - 1));
    const char* value = std::getenv(key.c_str());
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    WideString wide = widenLossless(value);
    // Sets no error of its own, unlike the unset case, so only the last error tells the two zero
    // results apart.
    if (wide.empty()) {
        if (buf && size) buf[0] = 0;
        return 0;
    }
    // A three-unit value needs size 4; with size 3 it returns 4 and leaves buf untouched.
    if (!buf || wide.size() + 1 > size) return static_cast<DWORD>(wide.size() + 1);
    std::memcpy(buf, wide.data(), wide.size() * sizeof(WCHAR));
    buf[wide.size()] = 0;
    return static_cast<DWORD>(wide.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (!name) return FALSE;
    auto narrow = [](LPCWSTR w) {
        std::string s;
        int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 0) return s;
        s.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
        s.resize(static_cast<size_t>(n - 1));
        return s;
    };
    std::string key = narrow(name);
    // A null value removes the variable, while an empty string keeps it set but empty.
    if (!value) return unsetenv(key.c_str()) == 0 ? TRUE : FALSE;
    return setenv(key.c_str(), narrow(value).c_str(), 1) == 0 ? TRUE : FALSE;
}

DWORD GetModuleFileNameW(void*, LPWSTR buf, DWORD size) {
    // Fixed buffers only: this runs inside the crash handler.
    char path[8192];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path));
    if (len <= 0 || !buf || size == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    DWORD out = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(path);
    for (ssize_t i = 0; i < len;) {
        // Paths from the kernel are bytes; decode UTF-8 and escape the rest.
        char16_t units[2];
        int count = 1;
        unsigned char c = s[i];
        // Sequence length from the lead byte; 0 marks a byte that cannot start a sequence, such as
        // a stray continuation byte.
        int seq = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = seq == 1 ? c : seq == 2 ? (c & 0x1F) : seq == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = seq > 0 && i + seq <= len;
        for (int k = 1; ok && k < seq; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Smallest code point for each length, which rejects overlong forms: C0 80 decodes to 0,
        // below 0x80.
        static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[seq] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            // Only the one bad byte is consumed, so decoding resumes at the next: 0xFF becomes
            // 0xDCFF.
            units[0] = static_cast<char16_t>(0xDC00 + c);
            seq = 1;
        } else if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
            units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<char16_t>(cp);
        }
        // Keeps one unit free for the terminator: size 4 holds at most three units, so a complete
        // result is always less than size.
        if (out + count >= size) {
            buf[size - 1] = 0;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return size;
        }
        for (int k = 0; k < count; ++k) buf[out++] = units[k];
        i += seq;
    }
    buf[out] = 0;
    SetLastError(ERROR_SUCCESS);
    return out;
}

// The kernel's thread id, which in the first thread equals the process id; CreateProcessW likewise
// reports a child's pid as its thread id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
