#pragma once
// One section of machine.json as this process last read it, read again only
// when another version of the file has replaced it: for tables the simulator
// consults on every call (processes, audio sessions) without parsing the
// whole machine each time.
#include <string>

#include <nlohmann/json.hpp>

// A copy of the section; null when the machine has none.
nlohmann::json machineSection(const std::string& name);
