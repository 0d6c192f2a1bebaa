// The virtual bus driver's command group of vocari-sim.
#include "platform/sim/tool/driver_commands.h"
#include "platform/sim/tool/sim_command.h"

// Registers the group as a single command and leaves its verbs to runDriverCommand. The args no
// longer hold the word driver, so args[0] is the verb; help is answered here, on out with exit
// code 0.
std::vector<SimCommand> driverCommands() {
    return {{"driver", "install|remove|status|legacy|ppm|horizon|play|record|log|restart-counters|inject ...",
             "the virtual bus driver: install or remove it, legacy mode, clock error, faults, play into a source "
             "lane, record a bus lane to WAV, lane positions and counters, the request log (vocari-sim driver help)",
             [](const SimArgs& args, std::ostream& out, std::ostream& err) {
                 if (!args.empty() && args[0] == "help") {
                     printDriverCommandUsage(out);
                     return 0;
                 }
                 return runDriverCommand(args, out, err);
             }}};
}
