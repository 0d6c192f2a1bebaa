// Stand-alone entry point of the driver command group (vocari-sim-driver <command>).
#include <iostream>

#include "platform/sim/tool/driver_commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "driver") args.erase(args.begin());
    return runDriverCommand(args, std::cout, std::cerr);
}
