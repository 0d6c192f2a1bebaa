// GetSystemDirectoryW of platform/win/system_folder.h. The simulated system
// folder is "system32" in the sim root; when a process first asks for it, it
// is made holding "regsvr32.exe", a link to the simulated machine's regsvr32
// program. A test may then remove or replace what it holds.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sim/sim_root.h"
#include "platform/sim/sim_text.h"
#include "platform/win/system_folder.h"

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    std::string folder = simPath("system32");
    if (::mkdir(folder.c_str(), 0755) == 0) {
        std::string program = std::string(VOCARI_SIM_PROGRAM_DIR) + "/regsvr32";
        if (::symlink(program.c_str(), (folder + "/regsvr32.exe").c_str()) != 0 && errno != EEXIST) return 0;
    } else if (errno != EEXIST) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    WideString wide = simWideOf(folder);
    if (!buffer || size < wide.size() + 1) return UINT(wide.size() + 1);
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = 0;
    return UINT(wide.size());
}
