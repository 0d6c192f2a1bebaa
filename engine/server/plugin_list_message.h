#pragma once
// The plugins_list message: the scan's progress, the installed scanner's
// plugins and blocked files, the folders searched and the kept list text.
#include <string>

class EngineServer;

std::string buildPluginsList(EngineServer& server);
// The same message with "ok" false and the refusal's "message".
std::string buildPluginsReply(EngineServer& server, const std::string& reason);
