// When a host may unload the bridge: only once no object is alive and its
// timing thread has stopped running the library's code.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win/module.h"
#include "platform/win/threads.h"
#include "tests/asio_bridge/bridge_fixture.h"

namespace library_lifetime_test {

namespace {

// Runs host steps on a thread that then ends. A thread that has run the
// bridge's code holds its thread-local state, which keeps the library mapped
// for that thread's life, so the test's own thread never calls into it.
template <typename Fn>
void onHostThread(Fn&& fn) {
    std::thread host([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        fn();
        CoUninitialize();
    });
    host.join();
}

bool bridgeLoaded() {
    void* lib = ::dlopen(kBridgeLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib) ::dlclose(lib);
    return lib != nullptr;
}

// Frees unused libraries as a host does between its own steps, until the
// bridge is gone or 10 s have passed.
bool bridgeUnloadsSoon() {
    for (int i = 0; i < 2000; ++i) {
        CoFreeUnusedLibraries();
        if (!bridgeLoaded()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A host that stops and releases the driver from inside its own buffer switch,
// then lets its main thread free the library while the switch is still running.
struct ReleasingHost {
    IASIO* driver = nullptr;
    std::atomic<bool> released{false};
    std::atomic<bool> mayReturn{false};
};
ReleasingHost* g_host = nullptr;

void releaseFromSwitch(long, ASIOBool) {
    ReleasingHost& h = *g_host;
    if (h.released.load()) return;
    h.driver->stop();
    h.driver->Release();
    h.released.store(true);
    while (!h.mayReturn.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

long noMessages(long, long, void*, double*) { return 0; }

ASIOCallbacks g_releasingCallbacks{releaseFromSwitch, nullptr, noMessages, nullptr};

}  // namespace

class BridgeLifetimeTest : public SimMachineTest {
protected:
    void SetUp() override {
        SimMachineTest::SetUp();
        onHostThread([] { ASSERT_EQ(regsvr32({"/s"}), 0); });
    }
    static IASIO* load() {
        std::string error;
        IASIO* driver = loadRegisteredAsioDriver("Vocari", error);
        EXPECT_NE(driver, nullptr) << error;
        return driver;
    }
};

TEST_F(BridgeLifetimeTest, UnusedLibraryUnloadsOnlyAfterTheLastDriverIsReleased) {
    IASIO* driver = nullptr;
    onHostThread([&] { driver = load(); });
    ASSERT_NE(driver, nullptr);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(bridgeLoaded());
    onHostThread([&] { driver->Release(); });
    EXPECT_TRUE(bridgeUnloadsSoon());
}

TEST_F(BridgeLifetimeTest, CountedModuleReferenceKeepsTheLibraryUntilFreed) {
    IASIO* driver = nullptr;
    onHostThread([&] { driver = load(); });
    ASSERT_NE(driver, nullptr);
    void* lib = ::dlopen(kBridgeLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto inside = reinterpret_cast<LPCWSTR>(::dlsym(lib, "DllCanUnloadNow"));
    ::dlclose(lib);
    HMODULE uncounted = nullptr, counted = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   inside, &uncounted));
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, inside, &counted));
    EXPECT_EQ(uncounted, counted);
    onHostThread([&] { driver->Release(); });
    CoFreeUnusedLibraries();
    EXPECT_TRUE(bridgeLoaded());
    EXPECT_TRUE(FreeLibrary(counted));
    EXPECT_FALSE(bridgeLoaded());
    EXPECT_FALSE(FreeLibrary(counted));
}

TEST_F(BridgeLifetimeTest, LibraryOutlivesATimingThreadThatOutlivesItsDriver) {
    ReleasingHost host;
    g_host = &host;
    onHostThread([&] {
        host.driver = load();
        ASSERT_NE(host.driver, nullptr);
        ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(host.driver->createBuffers(infos, 2, 128, &g_releasingCallbacks), ASE_OK);
        ASSERT_EQ(host.driver->start(), ASE_OK);  // the switch releases the driver
    });
    ASSERT_FALSE(HasFatalFailure());
    while (!host.released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    CoFreeUnusedLibraries();
    EXPECT_TRUE(bridgeLoaded()) << "the timing thread is still inside the library";
    host.mayReturn.store(true);
    EXPECT_TRUE(bridgeUnloadsSoon());
    g_host = nullptr;
}

}  // namespace library_lifetime_test
