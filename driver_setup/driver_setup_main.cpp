// vocari-driversetup: installs, upgrades, removes and inspects the virtual
// audio driver's device and sets the bus endpoints' formats.
#include <vector>

#include "driver_setup/option_dispatch.h"
#include "platform/win/process_env.h"

int main() {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<WideString> args;
    for (int i = 0; i < count; ++i) args.emplace_back(words[i]);
    if (words) LocalFree(words);
    return runDriverSetup(args);
}
