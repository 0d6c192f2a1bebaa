#pragma once
// Sub-commands of `vocari-sim`, the simulated machine's control tool. Commands
// come in groups, one file per group; sim_command_table.cpp lists the groups,
// so a module adds its commands by adding one group there.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/machine_description.h"

using SimArgs = std::vector<std::string>;

struct SimCommand {
    const char* name;
    const char* usage;    // arguments after the name
    const char* summary;  // one line for the help text
    int (*run)(const SimArgs& args, std::ostream& out, std::ostream& err);
};

std::vector<SimCommand> endpointCommands();  // sim_commands_endpoints.cpp
std::vector<SimCommand> audioCommands();     // sim_commands_audio.cpp
std::vector<SimCommand> faultCommands();     // sim_commands_faults.cpp
std::vector<SimCommand> driverCommands();    // sim_commands_driver.cpp
std::vector<SimCommand> sessionCommands();   // sim_commands_sessions.cpp
std::vector<SimCommand> setupCommands();     // sim_commands_setup.cpp
std::vector<SimCommand> policyCommands();    // sim_commands_policy.cpp
std::vector<SimCommand> asioCommands();      // sim_commands_asio.cpp

const std::vector<SimCommand>& simCommands();
// argv without the program name; returns the exit code (0 ok, 1 refused, 2 usage).
int runSimCommand(const SimArgs& argv, std::ostream& out, std::ostream& err);

// Shared helpers of the command groups.
// An endpoint by exact id, or by a text found in exactly one endpoint's id or
// friendly name (case-insensitive). Empty with a message in err otherwise.
std::string resolveEndpoint(const std::string& text, std::ostream& err);
// The same over the running machine's endpoints, so the virtual driver's
// contributed sources and buses can be named too.
std::string resolveAnyEndpoint(const std::string& text, std::ostream& err);
// Value of "--name value" in args, or fallback.
std::string optionValue(const SimArgs& args, const std::string& name, const std::string& fallback = "");
bool hasFlag(const SimArgs& args, const std::string& name);
// Positional arguments (those not starting with "--" and not an option's value).
SimArgs positionals(const SimArgs& args);
// Prints the refusal and returns 1, or returns 0 for an empty reason.
int report(const std::string& reason, std::ostream& err);
