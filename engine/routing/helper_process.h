#pragma once
// Which processes are background helpers (hidden from pick lists unless the
// user asks for everything), and which are this system's own.
#include <string>

// exeFileName keeps its case (its camel-case words count); lowerPath is the identity.
bool isHelperProcess(const std::string& exeFileName, const std::string& lowerPath, const std::string& displayName);
bool exeNameHasWord(const std::string& exeFileName, const std::string& word);
// The engine, the desktop shell and the frame host of packaged apps.
bool isOwnProcessName(const std::string& lowerFileName);
// The system's own diagnostic tools, never offered as applications.
bool isInternalToolExe(const std::string& path);
