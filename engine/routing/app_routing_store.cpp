// The lasso store's life inside AppRouting: loading and merging the file,
// saving the whole file after every change, and the seen list's upkeep.
#include <cerrno>
#include <chrono>
#include <functional>

#include "engine/base/text_env.h"
#include "engine/routing/app_identity.h"
#include "engine/routing/app_routing.h"
#include "engine/routing/stable_key.h"
#include "platform/win/disk_files.h"
#include "platform/win/files.h"
#include "engine/base/console_line.h"

namespace {

constexpr size_t kSeenLimit = 60;
constexpr int64_t kSightingRefreshSeconds = 300;
constexpr const char* kLockGoneReason = "its lock file was removed during the save";

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <typename Map>
void takeMissingKeys(Map& into, const Map& from) {
    for (const auto& [key, value] : from) into.emplace(key, value);
}

// Writes the document to path + ".tmp", flushes it to the disk and puts it in
// place of the store by one rename, so a crash at any moment leaves either the
// old store or the new one; `mayReplace`, asked right before the rename, can
// still call it off. Returns the reason and error of a failure, with the file
// it met (none when the save was called off), or "".
// The temporary file is made afresh: whatever a save cut short left under its
// name goes first (deleting a link never touches what it names), and the
// exclusive create refuses anything that appears there meanwhile, so no file a
// link leads to is ever written.
std::string writeAtomically(const std::string& path, const std::string& text, uint32_t& error,
                            const std::function<bool()>& mayReplace, std::string& failedFile) {
    const std::string temporary = path + ".tmp";
    const WideString temporaryWide = toWide(temporary);
    error = 0;
    failedFile = temporary;
    DeleteFileW(temporaryWide.c_str());
    _set_doserrno(0);
    FILE* file = _wfsopen(temporaryWide.c_str(), u"wbx", _SH_DENYNO);
    if (!file) {
        error = uint32_t(_get_doserrno_value());
        return "create failed";
    }
    _set_doserrno(0);
    if (crtWrite(text.data(), text.size(), file) != text.size()) {
        error = uint32_t(_get_doserrno_value());
        crtClose(file);
        DeleteFileW(temporaryWide.c_str());
        return "write failed";
    }
    _set_doserrno(0);
    if (crtClose(file) != 0) {
        error = uint32_t(_get_doserrno_value());
        DeleteFileW(temporaryWide.c_str());
        return "close failed";
    }
    HANDLE flushHandle = CreateFileW(temporaryWide.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (flushHandle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        DeleteFileW(temporaryWide.c_str());
        return "flush failed";
    }
    const BOOL flushed = FlushFileBuffers(flushHandle);
    if (!flushed) error = GetLastError();
    CloseHandle(flushHandle);
    if (!flushed) {
        DeleteFileW(temporaryWide.c_str());
        return "flush failed";
    }
    if (!mayReplace()) {
        DeleteFileW(temporaryWide.c_str());
        failedFile.clear();
        return kLockGoneReason;
    }
    if (!MoveFileExW(temporaryWide.c_str(), toWide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = GetLastError();
        DeleteFileW(temporaryWide.c_str());
        failedFile = path;
        return "rename failed";
    }
    return {};
}

// Something other than a file at the store's path (a folder, a pipe, a
// device, or a link to one) is no store to write over or into.
bool holdsAFileOrNothing(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(toWide(path).c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ||
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace

ReadOutcome AppRouting::loadStore(const std::string& path, bool announce, std::string& stage, uint32_t& error) {
    std::string text;
    const ReadOutcome outcome = readFileFully(path, text, stage, error, kLassoStoreMaxBytes);
    if (outcome == ReadOutcome::Unreadable) {
        std::lock_guard<std::mutex> lock(stateMutex);
        state = StoreState::Unread;
        return outcome;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state = StoreState::Ready;
    }
    if (announce && outcome != ReadOutcome::TooLarge)
        printStoreLine(outcome == ReadOutcome::Read ? "the lasso store could be read on a later save"
                                                    : "the lasso store that could not be read is no longer there");
    if (outcome == ReadOutcome::Missing) return outcome;
    if (outcome == ReadOutcome::TooLarge) {
        const std::string larger = "lasso store is larger than " + std::to_string(kLassoStoreMaxBytes) + " bytes";
        moveAsideUnusable(path, {larger + ", so it was moved aside unread as ", larger + ", and it is no longer there",
                                 larger + " and could not be moved aside"});
        return outcome;
    }
    LoadedStore loaded;
    std::string parseError;
    parseLassoStore(parseError, text, loaded);
    mergeLoadedStore(loaded);
    if (!parseError.empty()) {
        const std::string unparsed = "lasso store could not be parsed (" + parseError + ")";
        moveAsideUnusable(path, {unparsed + ", so it was moved aside as ", unparsed + ", and it is no longer there",
                                 unparsed + " or moved aside"});
    }
    return ReadOutcome::Read;
}

void AppRouting::moveAsideUnusable(const std::string& path, const AsideLines& lines) {
    std::string suffix;
    uint32_t moveError = 0;
    if (!moveAsideUnreadable(path, suffix, moveError)) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            state = StoreState::Unparsable;
        }
        printStoreLine(lines.notMoved + " (Windows error " + std::to_string(moveError) +
                       "), so nothing will be saved over it");
    } else if (!suffix.empty()) {
        printStoreLine(lines.moved + suffix);
    } else {
        printStoreLine(lines.gone);
    }
}

void AppRouting::mergeLoadedStore(const LoadedStore& loaded) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // What memory already holds wins, key by key.
        for (const auto& [key, value] : loaded.otherKeys.items())
            if (!store.otherKeys.contains(key)) store.otherKeys[key] = value;
        takeMissingKeys(store.removed, loaded.removed);
        takeMissingKeys(store.names, loaded.names);
        takeMissingKeys(store.pending, loaded.pending);
        takeMissingKeys(store.lastEndpoint, loaded.lastEndpoint);
        store.assigned.insert(loaded.assigned.begin(), loaded.assigned.end());
        for (const auto& [identity, entry] : loaded.seen) {
            auto [it, added] = store.seen.emplace(identity, entry);
            if (added) continue;
            SeenApp& held = it->second;
            if (held.displayName.empty()) held.displayName = entry.displayName;
            if (held.exePath.empty()) held.exePath = entry.exePath;
            if (held.icon.empty()) held.icon = entry.icon;
            held.lastSeenUnix = std::max(held.lastSeenUnix, entry.lastSeenUnix);
            held.chosen = held.chosen || entry.chosen;
        }
        for (const std::string& identity : loaded.forgotten) {
            store.pending.erase(identity);
            store.lastEndpoint.erase(identity);
            store.assigned.erase(identity);
        }
    }
    for (const std::string& identity : loaded.forgotten)
        printStoreLine("forgetting " + echoed(identity) + ", its executable no longer exists");
}

bool AppRouting::saveStore() {
    const std::string path = lassoStorePath();
    if (path.empty()) {
        logStoreNotSaved("no path", 0);
        return false;
    }
    const std::string lockPath = lockPathOf(path);
    uint32_t holdError = 0;
    const StoreLock::Hold hold = storeLock.hold(lockPath, holdError);
    if (hold == StoreLock::Hold::Elsewhere) {
        logStoreNotSaved("another engine keeps it", 0);
        return false;
    }
    if (hold == StoreLock::Hold::Unusable) {
        // A missing folder fails the lock, the first file a save creates beside the store.
        logStoreNotSaved(StoreLock::folderMissing(holdError) ? "create failed" : "its lock file cannot be held",
                         holdError, lockPath);
        return false;
    }
    if (!holdsAFileOrNothing(path)) {
        std::lock_guard<std::mutex> lock(stateMutex);
        state = StoreState::Unread;
    }
    const bool unread = storeState() == StoreState::Unread;
    // A lock taken only now may follow another engine's saves, which memory lacks.
    if ((unread || hold == StoreLock::Hold::Retaken) && !rereadStore(path, unread)) return false;
    if (storeState() == StoreState::Unparsable) {
        std::string suffix;
        uint32_t error = 0;
        if (!moveAsideUnreadable(path, suffix, error)) {
            logStoreNotSaved("the unreadable store could not be moved aside", error, path);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            state = StoreState::Ready;
        }
        if (!suffix.empty()) printStoreLine("the unreadable lasso store was moved aside as " + suffix);
    }
    std::string text;
    try {
        text = serializeLassoStore(sections());
    } catch (...) {
        logStoreNotSaved("write failed", 0);
        return false;
    }
    // The lock is checked again right before the rename, so another engine
    // that took a fresh one while this save wrote is never written over, and
    // once more after it: removed meanwhile, the lock may have let another
    // engine read the store before the new file was in place, and that
    // engine's next save would lose this one, so it is not reported as kept.
    const auto stillHeld = [&] { return storeLock.heldAtItsName(lockPath); };
    uint32_t error = 0;
    std::string failedFile;
    const std::string reason = writeAtomically(path, text, error, stillHeld, failedFile);
    if (!reason.empty()) {
        logStoreNotSaved(reason, error, failedFile);
        return false;
    }
    if (!stillHeld()) {
        logStoreNotSaved(kLockGoneReason, 0);
        return false;
    }
    return true;
}

bool AppRouting::rereadStore(const std::string& path, bool announce) {
    std::string stage;
    uint32_t error = 0;
    if (loadStore(path, announce, stage, error) == ReadOutcome::Unreadable) {
        logStoreNotSaved("it has not been read, and could not be " + stage, error, path);
        return false;
    }
    pushKnownApps();
    sessionMonitor->addApps(seedApps());
    return true;
}

void AppRouting::setUnixClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(stateMutex);
    unixClock = std::move(clock);
}

bool AppRouting::noteSeen(const AppRecord& app, bool chosen) {
    if (app.identity.empty() || app.isSystemSounds) return false;
    std::lock_guard<std::mutex> lock(stateMutex);
    const int64_t now = unixClock ? unixClock() : unixNow();
    SeenApp& entry = store.seen[app.identity];
    bool changed = false;
    auto take = [&changed](std::string& field, const std::string& value) {
        if (!value.empty() && value != field) {
            field = value;
            changed = true;
        }
    };
    if (entry.identity != app.identity) {
        entry.identity = app.identity;
        changed = true;
    }
    take(entry.displayName, app.displayName);
    take(entry.exePath, app.exePath);
    take(entry.icon, app.iconPngBase64);
    if (entry.isPackaged != app.isPackaged) {
        entry.isPackaged = app.isPackaged;
        changed = true;
    }
    if (chosen && !entry.chosen) {
        entry.chosen = true;
        changed = true;
    }
    // An unchanged sighting counts as a change at most once every 300 seconds.
    if (now - entry.lastSeenUnix >= kSightingRefreshSeconds) changed = true;
    entry.lastSeenUnix = now;
    while (store.seen.size() > kSeenLimit) {
        auto oldest = store.seen.end();
        for (auto it = store.seen.begin(); it != store.seen.end(); ++it) {
            const SeenApp& s = it->second;
            const std::string key = stableKeyOfPath(it->first);
            if (store.assigned.count(it->first) || store.pending.count(it->first) || s.chosen ||
                store.removed.count(key) || store.names.count(key))
                continue;
            if (oldest == store.seen.end() || s.lastSeenUnix < oldest->second.lastSeenUnix) oldest = it;
        }
        if (oldest == store.seen.end()) break;
        store.seen.erase(oldest);
        changed = true;
    }
    return changed;
}
