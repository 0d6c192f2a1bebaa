/*
 * Lists live drivers in creation order under one mutex; drivers add and remove themselves, and
 * acquire hands out counted references.
 */
#include "platform/sim_asio/sim_asio_registry.h"

#include <algorithm>

#include "platform/sim_asio/sim_asio_driver.h"

void SimAsioRegistry::add(SimAsioDriver* driver) {
    std::lock_guard<std::mutex> lock(mutex);
    drivers.push_back(driver);
}

void SimAsioRegistry::remove(SimAsioDriver* driver) {
    std::lock_guard<std::mutex> lock(mutex);
    drivers.erase(std::remove(drivers.begin(), drivers.end(), driver), drivers.end());
}

SimAsioDriver* SimAsioRegistry::acquire(const std::string& name) {
    // Held through tryAddRef: a dying driver's destructor has to wait in remove, so the pointer
    // stays valid while it is examined.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) {
        // A driver whose last reference is going is past saving.
        if ((*it)->name() == name && (*it)->tryAddRef()) return *it;
    }
    return nullptr;
}

SimAsioRegistry& simAsioRegistry() {
    static SimAsioRegistry registry;
    return registry;
}
