#include "engine/routing/lasso_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "engine/base/text_env.h"
#include "engine/routing/app_routing.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_machine.h"
#include "platform/win/disk_files.h"
#include "tests/support/fifo_unblocker.h"
#include "tests/support/output_capture.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"

namespace lasso_store_test {

namespace {

// Puts an environment variable back as it was when the test ends.
class KeptVariable {
public:
    explicit KeptVariable(const char* variable) : name(variable) {
        if (const char* value = std::getenv(name)) was = value;
    }
    ~KeptVariable() {
        if (was) setenv(name, was->c_str(), 1);
        else unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> was;
};

class LassoStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("lasso.json");
        setenv("VOCARI_LASSO_STORE", path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VOCARI_LASSO_STORE");
        SimMachine::forgetCurrent();
    }
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ReadOutcome load(AppRouting& routing) {
        std::string stage;
        uint32_t error = 0;
        return routing.loadStore(path, false, stage, error);
    }
    std::vector<std::string> asideFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("lasso.json.unreadable-", 0) == 0)
                names.push_back(e.path().filename().string());
        return names;
    }
    // An engine's routing, started (so it holds the lock and has read the
    // store, as the engine's start does) and then stopped, so that the test
    // itself calls its saves.
    static std::unique_ptr<AppRouting> startedRouting() {
        auto routing = std::make_unique<AppRouting>();
        std::string why;
        EXPECT_TRUE(routing->start(why)) << why;
        routing->stop();
        return routing;
    }
    // What an operation does: a change, then a save; true when it was kept.
    static bool nameAndSave(AppRouting& routing, const std::string& name) {
        routing.withSections([&](StoreSections& s) { s.names["n:\\apps\\" + name + ".exe"] = name; });
        return routing.saveStore();
    }
    std::string lockPath() const { return path + ".lock"; }
    void noStoreNorLock() {
        std::filesystem::remove(path);
        std::filesystem::remove(lockPath());
    }
    void expectEverySaved(const std::set<std::string>& kept) const {
        const std::set<std::string> saved = std::filesystem::exists(path) ? savedNames() : std::set<std::string>{};
        for (const std::string& name : kept) EXPECT_TRUE(saved.count(name)) << name;
    }
    std::set<std::string> savedNames() const {
        LoadedStore loaded;
        std::string error;
        parseLassoStore(error, read(), loaded);
        EXPECT_EQ(error, "");
        std::set<std::string> names;
        for (const auto& [key, name] : loaded.names) names.insert(name);
        return names;
    }
    static std::string asideSuffixAt(std::time_t when) {
        std::tm utc{};
        gmtime_r(&when, &utc);
        char text[40];
        std::strftime(text, sizeof text, ".unreadable-%Y%m%d-%H%M%S", &utc);
        return text;
    }
    TempDir dir;
    std::string path;
};

TEST_F(LassoStoreTest, TheFileIsWrittenSortedIndentedWithoutAFinalNewlineAndKeepsUnknownMembers) {
    write(R"({"zeta": [1, 2], "seen": [{"identity": "n:\\apps\\b.exe", "lastSeenUnix": 7.9, "extra": 1},
              {"identity": "n:\\apps\\a.exe", "displayName": "A", "exePath": "N:\\Apps\\a.exe", "isPackaged": false,
               "icon": "iVBO", "chosen": true, "lastSeenUnix": 5}],
             "names": {"n:\\apps\\a.exe": "Mine", "n:\\apps\\x.exe": ""}, "alpha": {"k": null},
             "removed": {"n:\\apps\\r.exe": 100, "n:\\apps\\f.exe": 1.5}, "assigned": ["n:\\apps\\a.exe", 3],
             "pending": {"n:\\apps\\b.exe": "{0.0.0.00000000}.{x}"}} trailing text)");
    AppRouting routing;
    ASSERT_EQ(load(routing), ReadOutcome::Read);
    ASSERT_TRUE(routing.saveStore());
    EXPECT_EQ(read(), R"({
  "alpha": {
    "k": null
  },
  "assigned": [
    "n:\\apps\\a.exe"
  ],
  "lastEndpoint": {},
  "names": {
    "n:\\apps\\a.exe": "Mine"
  },
  "pending": {
    "n:\\apps\\b.exe": "{0.0.0.00000000}.{x}"
  },
  "removed": {
    "n:\\apps\\r.exe": 100
  },
  "seen": [
    {
      "chosen": true,
      "displayName": "A",
      "exePath": "N:\\Apps\\a.exe",
      "icon": "iVBO",
      "identity": "n:\\apps\\a.exe",
      "isPackaged": false,
      "lastSeenUnix": 5
    },
    {
      "displayName": "n:\\apps\\b.exe",
      "exePath": "",
      "identity": "n:\\apps\\b.exe",
      "isPackaged": false,
      "lastSeenUnix": 7
    }
  ],
  "zeta": [
    1,
    2
  ]
})");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("lasso.json.tmp"), std::string::npos) << e.path();
}

TEST_F(LassoStoreTest, AnUnparsableFileIsMovedAsideWithTheUtcTimeAndANumberWhenTaken) {
    write("{");
    // The names of this second and the next are taken, so the move needs "-2" whenever it runs.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t : {now, now + 1}) std::ofstream(path + asideSuffixAt(t)) << "taken";
    OutputCapture capture;
    AppRouting routing;
    ASSERT_EQ(load(routing), ReadOutcome::Read);
    const std::string out = capture.out();
    const std::string head =
        "[vocari-engine] lasso store could not be parsed (json error 101 at byte 2), so it was moved aside as .unreadable-";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    const std::string suffix = out.substr(head.size() - std::string(".unreadable-").size());
    ASSERT_EQ(suffix.size(), std::string(".unreadable-20261213-130000-2\n").size()) << suffix;
    EXPECT_EQ(suffix.substr(suffix.size() - 3), "-2\n");
    EXPECT_EQ(readFile(path + suffix.substr(0, suffix.size() - 1)), "{");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(routing.storeState(), StoreState::Ready);
    ASSERT_TRUE(routing.saveStore());
    EXPECT_EQ(read(), "{\n  \"assigned\": [],\n  \"lastEndpoint\": {},\n  \"names\": {},\n  \"pending\": {},\n"
                      "  \"removed\": {},\n  \"seen\": []\n}");
}

TEST_F(LassoStoreTest, ParseErrorsAndWhatIsKeptBeforeThem) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {{"", "json error 101 at byte 1"},
                          {"null", ""},
                          {"[]", ""},
                          {"[1]", "json error 207"},
                          {"\"text\"", "json error 207"},
                          {R"({"seen": [{"identity": "n:\\a.exe", "isPackaged": 1}]})", "json error 302"},
                          {R"({"seen": [{"identity": "n:\\a.exe", "displayName": null}]})", "json error 302"}};
    for (const Case& c : cases) {
        LoadedStore loaded;
        std::string error;
        parseLassoStore(error, c.text, loaded);
        EXPECT_EQ(error, c.error) << c.text;
    }
    LoadedStore loaded;
    std::string error;
    parseLassoStore(error,
                    R"({"assigned": ["c:\\x.exe"], "seen": [{"identity": "n:\\a.exe"}, {"identity": "c:\\b.exe", "chosen": "yes"}]})",
                    loaded);
    EXPECT_EQ(error, "json error 302");
    EXPECT_EQ(loaded.assigned.count("c:\\x.exe"), 1u);
    EXPECT_EQ(loaded.seen.count("n:\\a.exe"), 1u);
    EXPECT_EQ(loaded.seen.count("c:\\b.exe"), 0u);
}

TEST_F(LassoStoreTest, ALockedStoreIsNotWrittenUntilItCanBeReadThenMerged) {
    write(R"({"names": {"n:\\apps\\old.exe": "Old"}})");
    HANDLE lock = CreateFileW(toWide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    OutputCapture capture;
    AppRouting routing;
    std::string why;
    ASSERT_TRUE(routing.start(why)) << why;
    routing.stop();
    routing.withSections([](StoreSections& s) { s.names["n:\\apps\\new.exe"] = "New"; });
    EXPECT_FALSE(routing.saveStore());
    EXPECT_FALSE(routing.saveStore());
    CloseHandle(lock);
    ASSERT_TRUE(routing.saveStore());
    EXPECT_EQ(capture.out(),
              "[vocari-engine] lasso store could not be opened (Windows error 32), so nothing will be saved until it has "
              "been read\n"
              "[vocari-engine] lasso store not saved: it has not been read, and could not be opened (Windows error 32) "
              "at " + path + "\n"
              "[vocari-engine] lasso store not saved: it has not been read, and could not be opened (Windows error 32) "
              "at " + path + "\n"
              "[vocari-engine] the lasso store could be read on a later save\n");
    const std::string saved = read();
    EXPECT_NE(saved.find("\"n:\\\\apps\\\\old.exe\": \"Old\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"n:\\\\apps\\\\new.exe\": \"New\""), std::string::npos) << saved;
}

// A pipe, a folder or a device at the store's path (or behind a link there)
// is the unreadable store: the start says so at once instead of waiting on
// the pipe, saves write nothing, and the thing itself stays as it was.
TEST_F(LassoStoreTest, AnythingButAFileAtThePathIsTheUnreadableStoreAndNeverBlocks) {
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    const struct {
        const char* what;
        const char* is;  // what the refusal says stands at the store's name
    } cases[] = {{"pipe", "a pipe or a device"},
                 {"folder", "a folder"},
                 {"link to a pipe", "a link"},
                 {"link to a device", "a link"}};
    for (const auto& [what, is] : cases) {
        std::filesystem::remove_all(path);
        if (std::string(what) == "pipe") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (std::string(what) == "folder") std::filesystem::create_directory(path);
        if (std::string(what) == "link to a pipe") std::filesystem::create_symlink(pipe, path);
        if (std::string(what) == "link to a device") std::filesystem::create_symlink("/dev/null", path);
        const auto before = std::filesystem::symlink_status(path).type();
        OutputCapture capture;
        AppRouting routing;
        {
            FifoUnblocker unblocker(std::string(what) == "pipe" ? path : pipe);
            std::string why;
            ASSERT_TRUE(routing.start(why)) << why;
            routing.stop();
            EXPECT_FALSE(routing.saveStore()) << what;
            EXPECT_FALSE(unblocker.hadToUnblock()) << what;
        }
        EXPECT_EQ(routing.storeState(), StoreState::Unread) << what;
        EXPECT_EQ(capture.out(),
                  "[vocari-engine] lasso store could not be opened (Windows error 5), so nothing will be saved until it "
                  "has been read\n"
                  "[vocari-engine] lasso store not saved: it has not been read, and could not be opened (Windows "
                  "error 5) at " + path + ", which is " + is + "\n")
            << what;
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before) << what;
        EXPECT_TRUE(asideFiles().empty()) << what;
    }
}

// The store that was a file at the start and is a pipe or a device by the
// next save is no place to write either: the save neither waits on it nor
// writes into it, and once a file is back it is read and merged first.
TEST_F(LassoStoreTest, APipeOrADevicePutInPlaceOfTheStoreIsNeverWrittenInto) {
    write(R"({"names": {"n:\\apps\\old.exe": "Old"}})");
    AppRouting routing;
    ASSERT_EQ(load(routing), ReadOutcome::Read);
    routing.withSections([](StoreSections& s) { s.names["n:\\apps\\new.exe"] = "New"; });
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    OutputCapture capture;
    {
        FifoUnblocker unblocker(path);
        EXPECT_FALSE(routing.saveStore());
        EXPECT_FALSE(unblocker.hadToUnblock());
    }
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(path)));
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/null", path);
    EXPECT_FALSE(routing.saveStore());
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(path)));
    std::filesystem::remove(path);
    write(R"({"names": {"n:\\apps\\other.exe": "Other"}})");
    ASSERT_TRUE(routing.saveStore());
    EXPECT_EQ(capture.out(),
              "[vocari-engine] lasso store not saved: it has not been read, and could not be opened (Windows error 5) "
              "at " + path + ", which is a pipe or a device\n"
              "[vocari-engine] lasso store not saved: it has not been read, and could not be opened (Windows error 5) "
              "at " + path + ", which is a link\n"
              "[vocari-engine] the lasso store could be read on a later save\n");
    const StoreSections s = routing.sections();
    EXPECT_EQ(s.names, (std::map<std::string, std::string>{
                           {"n:\\apps\\new.exe", "New"}, {"n:\\apps\\old.exe", "Old"}, {"n:\\apps\\other.exe", "Other"}}));
}

// A store past the bound is never read into memory: it is moved aside as an
// unparsable one is and the store starts empty; one at the bound is read.
TEST_F(LassoStoreTest, AStorePastItsBoundIsMovedAsideUnread) {
    const std::string head = R"({"names": {"n:\\apps\\a.exe": ")";
    const std::string tail = "\"}}";
    const std::string atBound = head + std::string(kLassoStoreMaxBytes - head.size() - tail.size(), 'n') + tail;
    write(atBound);
    {
        AppRouting routing;
        ASSERT_EQ(load(routing), ReadOutcome::Read);
        EXPECT_EQ(routing.sections().names.size(), 1u);
    }
    write(head + std::string(kLassoStoreMaxBytes + 1 - head.size() - tail.size(), 'n') + tail);
    OutputCapture capture;
    AppRouting routing;
    load(routing);
    const std::string out = capture.out();
    const std::string line = "[vocari-engine] lasso store is larger than " + std::to_string(kLassoStoreMaxBytes) +
                             " bytes, so it was moved aside unread as ";
    ASSERT_EQ(out.rfind(line, 0), 0u) << out;
    const std::string suffix = out.substr(line.size(), out.size() - line.size() - 1);
    EXPECT_EQ(std::filesystem::file_size(path + suffix), kLassoStoreMaxBytes + 1);
    EXPECT_TRUE(routing.sections().names.empty());
    EXPECT_EQ(routing.storeState(), StoreState::Ready);
    ASSERT_TRUE(routing.saveStore());
    EXPECT_LT(std::filesystem::file_size(path), 200u);
}

// A link left at the old temporary name leads nowhere: the save makes its
// temporary file afresh and the file the link names keeps its text.
TEST_F(LassoStoreTest, ALeftoverTemporaryLinkNeverLeadsTheSaveIntoAnotherFile) {
    const std::string users = dir.file("users-notes.txt");
    std::ofstream(users) << "the user's own text";
    std::filesystem::create_symlink(users, path + ".tmp");
    AppRouting routing;
    routing.withSections([](StoreSections& s) { s.names["n:\\apps\\a.exe"] = "A"; });
    ASSERT_TRUE(routing.saveStore());
    EXPECT_EQ(readFile(users), "the user's own text");
    LoadedStore loaded;
    std::string error;
    parseLassoStore(error, read(), loaded);
    EXPECT_EQ(error, "");
    EXPECT_EQ(loaded.names.at("n:\\apps\\a.exe"), "A");
}

// What a save cut short may leave at the temporary name, or what another
// may put there: a link that leads nowhere is taken away unfollowed and the
// save is kept, with nothing made where it pointed; a folder, which no save
// can take away, refuses the save in a line naming it and stays as it was.
TEST_F(LassoStoreTest, WhatStandsAtTheTemporaryNameIsNeverGoneThroughAndARefusalNamesIt) {
    const std::string temporary = path + ".tmp";
    const std::string nowhere = dir.file("made-through-a-link");
    const struct {
        const char* what;
        std::function<void()> plant;
        bool kept;
        std::string line;
    } cases[] = {
        {"a link to nothing", [&] { std::filesystem::create_symlink(nowhere, temporary); }, true, ""},
        {"a folder", [&] { std::filesystem::create_directory(temporary); }, false,
         "[vocari-engine] lasso store not saved: create failed (Windows error 80) at " + temporary +
             ", which is a folder\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(temporary);
        noStoreNorLock();
        c.plant();
        const auto planted = std::filesystem::symlink_status(temporary).type();
        OutputCapture capture;
        AppRouting routing;
        EXPECT_EQ(nameAndSave(routing, "named"), c.kept);
        EXPECT_EQ(capture.out(), c.line);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
        if (c.kept) {
            EXPECT_EQ(savedNames(), (std::set<std::string>{"named"}));
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_EQ(std::filesystem::symlink_status(temporary).type(), planted);
        }
    }
}

// Whatever stands at the lock's name that cannot be held (a pipe, a folder,
// a link, wherever it leads) is named at the start with what it is, and
// every save says why it wrote nothing. Taking the lock neither waits on a
// pipe nor goes through a link, so what a link names stays as it was and
// nothing is made where a dangling one points. Once the thing is gone, the
// next save takes the lock and writes.
TEST_F(LassoStoreTest, ALockThatCannotBeHeldIsNamedAtTheStartAndNeverGoneThrough) {
    const std::string lock = lockPath();
    const std::string users = dir.file("users-notes.txt");
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* is;
        const char* error;  // the Windows error: 5 access denied, 681 stopped on a link
    };
    const Case cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "a pipe or a device", "5"},
        {"a folder", [&] { std::filesystem::create_directory(lock); }, "a folder", "5"},
        {"a link to a user's file", [&] { std::filesystem::create_symlink(users, lock); }, "a link", "681"},
        {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", lock); }, "a link", "681"},
        {"a link to a pipe", [&] { std::filesystem::create_symlink(pipe, lock); }, "a link", "681"},
        {"a link to nothing", [&] { std::filesystem::create_symlink(dir.file("made-through-a-link"), lock); },
         "a link", "681"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(lock);
        std::filesystem::remove(path);
        std::ofstream(users) << "the user's own text";
        c.make();
        const std::string error = c.error;
        OutputCapture capture;
        std::unique_ptr<AppRouting> routing;
        {
            FifoUnblocker unblocker(std::string(c.what) == "a pipe" ? lock : pipe);
            routing = startedRouting();
            EXPECT_FALSE(nameAndSave(*routing, "refused"));
            EXPECT_FALSE(unblocker.hadToUnblock());
        }
        EXPECT_EQ(capture.out(), "[vocari-engine] lasso store lock file " + lock + " cannot be held (it is " + c.is +
                                     ", Windows error " + error + "), so nothing will be saved until it can be\n" +
                                     "[vocari-engine] lasso store not saved: its lock file cannot be held (Windows "
                                     "error " + error + ") at " + lock + ", which is " + c.is + "\n");
        EXPECT_EQ(readFile(users), "the user's own text");
        EXPECT_FALSE(std::filesystem::exists(dir.file("made-through-a-link")));
        EXPECT_FALSE(std::filesystem::exists(path));
        std::filesystem::remove_all(lock);
        EXPECT_TRUE(nameAndSave(*routing, "kept"));
        EXPECT_EQ(savedNames(), (std::set<std::string>{"kept", "refused"}));
    }
}

// The first engine holds the lock; the lock is removed and a second engine
// starts and takes a fresh one. From then on the first writes nothing, so
// the second, which read the store before the first's later choice, never
// saves over a choice the first reported kept.
TEST_F(LassoStoreTest, TwoEnginesWithTheLockRemovedAfterTheFirstStarted) {
    OutputCapture capture;
    auto first = startedRouting();
    ASSERT_TRUE(nameAndSave(*first, "first-before"));
    ASSERT_TRUE(std::filesystem::remove(lockPath()));
    auto second = startedRouting();
    EXPECT_FALSE(nameAndSave(*first, "first-after"));
    EXPECT_TRUE(nameAndSave(*second, "second"));
    first.reset();
    second.reset();
    EXPECT_EQ(savedNames(), (std::set<std::string>{"first-before", "second"}));
    EXPECT_EQ(countOf(capture.out(), "[vocari-engine] lasso store not saved: another engine keeps it\n"), 1u)
        << capture.out();
}

// Engines start and end, save, and have their lock removed in a random
// order: whatever a save reported kept is in the store once all have ended.
// A lock merely gone is taken again, and the store read again before the
// write, since another engine may have come, saved and gone meanwhile.
TEST_F(LassoStoreTest, NoSaveReportedKeptIsLostWhateverBecomesOfTheLock) {
    OutputCapture capture;
    for (unsigned seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        noStoreNorLock();
        std::mt19937 random(seed);
        std::unique_ptr<AppRouting> engines[2];
        std::set<std::string> kept;
        for (int step = 0; step < 30; ++step) {
            std::unique_ptr<AppRouting>& engine = engines[random() % 2];
            const std::string name = std::to_string(seed) + "-" + std::to_string(step);
            switch (random() % 6) {
                case 0: engine = startedRouting(); break;  // starts before the one it replaces ends
                case 1: engine.reset(); break;
                case 2: std::filesystem::remove(lockPath()); break;
                default:
                    if (engine && nameAndSave(*engine, name)) kept.insert(name);
            }
        }
        engines[0].reset();
        engines[1].reset();
        expectEverySaved(kept);
    }
}

// The first engine saves without pause while its lock is removed and a
// second engine starts and saves, at a random moment: a save of the first
// that was in flight then is written only while its lock is still its own,
// and reported kept only when the lock stayed its own to the end, since the
// second may have read the store before the new file was in place.
TEST_F(LassoStoreTest, ASaveInFlightWhenTheLockIsRemovedIsNeverReportedKeptAndLost) {
    OutputCapture capture;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        noStoreNorLock();
        std::mt19937 random(seed);
        auto first = startedRouting();
        std::set<std::string> kept, keptByFirst;
        std::atomic<bool> stop{false};
        std::thread saver([&] {
            for (int n = 0; !stop; ++n)
                if (nameAndSave(*first, "first-" + std::to_string(n))) keptByFirst.insert("first-" + std::to_string(n));
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        std::filesystem::remove(lockPath());
        auto second = startedRouting();
        for (int n = 0; n < 5; ++n) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
            if (nameAndSave(*second, "second-" + std::to_string(n))) kept.insert("second-" + std::to_string(n));
        }
        stop = true;
        saver.join();
        first.reset();
        second.reset();
        kept.insert(keptByFirst.begin(), keptByFirst.end());
        expectEverySaved(kept);
    }
}

// With no store named, the store lives in the user's local data folder; a
// fresh account has not even ~/.local yet. Every folder made on the way is
// private to the user, as the XDG base directory rules ask, and the folders
// that were there keep their rights.
TEST_F(LassoStoreTest, AFreshAccountMakesItsDataFoldersPrivateAndSaves) {
    unsetenv("VOCARI_LASSO_STORE");
    const KeptVariable home("HOME"), dataHome("XDG_DATA_HOME");
    struct Case {
        const char* what;
        std::optional<std::string> dataHome;  // relative to the account's home
        std::vector<std::string> made;        // relative to the account's home, the store's folder last
    };
    const Case cases[] = {
        {"no XDG_DATA_HOME", std::nullopt, {".local", ".local/share", ".local/share/vocari"}},
        {"a relative XDG_DATA_HOME, which is ignored", "relative", {".local", ".local/share", ".local/share/vocari"}},
        {"an XDG_DATA_HOME not made yet", "/data/home", {"data", "data/home", "data/home/vocari"}},
    };
    int account = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string accountHome = dir.file("home" + std::to_string(++account));
        ASSERT_TRUE(std::filesystem::create_directory(accountHome));
        chmod(accountHome.c_str(), 0755);
        setenv("HOME", accountHome.c_str(), 1);
        if (!c.dataHome) unsetenv("XDG_DATA_HOME");
        else if (c.dataHome->front() == '/') setenv("XDG_DATA_HOME", (accountHome + *c.dataHome).c_str(), 1);
        else setenv("XDG_DATA_HOME", c.dataHome->c_str(), 1);
        {
            AppRouting routing;
            EXPECT_TRUE(nameAndSave(routing, "fresh"));
        }
        for (const std::string& folder : c.made) {
            struct stat st {};
            ASSERT_EQ(stat((accountHome + "/" + folder).c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }
        struct stat st {};
        ASSERT_EQ(stat(accountHome.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_TRUE(std::filesystem::is_regular_file(accountHome + "/" + c.made.back() + "/lasso-assignments.json"));
    }
}

TEST_F(LassoStoreTest, NoPathMeansNothingIsLoadedAndEverySaveSaysSo) {
    unsetenv("VOCARI_LASSO_STORE");
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    OutputCapture capture;
    AppRouting routing;
    EXPECT_FALSE(routing.saveStore());
    EXPECT_EQ(capture.out(), "[vocari-engine] lasso store not saved: no path\n");
    if (!savedHome.empty()) setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(LassoStoreTest, AKilledSaveNeverLosesTheStore) {
    AppRouting routing;
    routing.withSections([](StoreSections& s) {
        for (int i = 0; i < 40; ++i) s.names["n:\\apps\\app" + std::to_string(i) + ".exe"] = std::string(2000, 'n');
    });
    ASSERT_TRUE(routing.saveStore());
    std::mt19937 random(12345);
    for (int round = 0; round < 25; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int n = 0;; ++n) {
                routing.withSections([n](StoreSections& s) { s.removed["n:\\apps\\r.exe"] = n; });
                routing.saveStore();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        LoadedStore loaded;
        std::string error;
        parseLassoStore(error, read(), loaded);
        ASSERT_EQ(error, "") << "round " << round;
        EXPECT_EQ(loaded.names.size(), 40u);
    }
}

TEST_F(LassoStoreTest, OlderIdentityFormsAreCarriedOverAndMissingExecutablesForgotten) {
    ASSERT_EQ(startSimApp({300, "C:\\Apps\\Tool.exe", "", "", false, {}}), "");  // the file exists on drive C:
    write(R"({"seen": [{"identity": "unknown:42", "lastSeenUnix": 1},
                       {"identity": "c:\\apps\\gone.exe", "lastSeenUnix": 2},
                       {"identity": "C:\\Apps\\Tool.exe", "displayName": "C:\\Apps\\Tool.exe", "lastSeenUnix": 3},
                       {"identity": "n:\\share\\net.exe", "lastSeenUnix": 4}],
             "pending": {"unknown:42": "e1", "C:\\Apps\\Tool.exe": "e2"},
             "assigned": ["c:\\apps\\gone.exe", "C:\\Apps\\Tool.exe"],
             "names": {"C:\\Apps\\Tool.exe": "Tool"}})");
    AppRouting routing;
    std::string lines;
    {
        OutputCapture capture;
        ASSERT_EQ(load(routing), ReadOutcome::Read);
        lines = capture.out();
    }
    EXPECT_EQ(lines,
              "[vocari-engine] forgetting c:\\apps\\gone.exe, its executable no longer exists\n"
              "[vocari-engine] forgetting unknown:42, its executable no longer exists\n");
    const StoreSections s = routing.sections();
    std::vector<std::string> seen;
    for (const auto& [identity, app] : s.seen) seen.push_back(identity);
    EXPECT_EQ(seen, (std::vector<std::string>{"c:\\apps\\tool.exe", "n:\\share\\net.exe"}));
    ASSERT_EQ(s.seen.count("c:\\apps\\tool.exe"), 1u);
    EXPECT_EQ(s.seen.at("c:\\apps\\tool.exe").displayName, "");  // it only repeated the old identity
    EXPECT_EQ(s.pending, (std::map<std::string, std::string>{{"c:\\apps\\tool.exe", "e2"}}));
    EXPECT_EQ(s.assigned, (std::set<std::string>{"c:\\apps\\tool.exe"}));
    EXPECT_EQ(s.names, (std::map<std::string, std::string>{{"c:\\apps\\tool.exe", "Tool"}}));
}

TEST(LassoStoreText, EndpointIdsInsideDeviceInterfacePaths) {
    EXPECT_EQ(mmDeviceIdPart(R"(\\?\SWD#MMDEVAPI#{0.0.0.00000000}.{abc}#{e6327cad})"), "{0.0.0.00000000}.{abc}");
    EXPECT_EQ(mmDeviceIdPart("{0.0.1.00000000}.{abc}"), "{0.0.1.00000000}.{abc}");
    EXPECT_EQ(mmDeviceIdPart("no endpoint"), "");
}

}  // namespace

}  // namespace lasso_store_test
