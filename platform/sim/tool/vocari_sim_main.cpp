// vocari-sim: shows and changes the simulated machine in $VOCARI_SIM_ROOT.
#include <iostream>

#include "platform/sim/tool/sim_command.h"

int main(int argc, char** argv) {
    SimArgs args(argv + 1, argv + argc);
    return runSimCommand(args, std::cout, std::cerr);
}
