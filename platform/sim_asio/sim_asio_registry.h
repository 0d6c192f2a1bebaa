#pragma once
// The drivers alive in this process, so that a test's step request finds the
// driver its host created.
#include <mutex>
#include <string>
#include <vector>

class SimAsioDriver;

class SimAsioRegistry {
public:
    void add(SimAsioDriver* driver);
    void remove(SimAsioDriver* driver);
    // The newest live driver of that name with a reference the caller
    // releases, or null.
    SimAsioDriver* acquire(const std::string& name);

private:

    std::mutex mutex;
    std::vector<SimAsioDriver*> drivers;
};

SimAsioRegistry& simAsioRegistry();
