#pragma once
// Caps this process's address space a little above what it uses now, so a
// test can make the next large mapping fail. Meant for a death test's child:
// the cap stays for the rest of the process's life.
#include <sys/resource.h>

#include <cstdio>

// False when the size in use could not be read or the cap not set.
inline bool capAddressSpaceAboveUse(rlim_t headroomBytes) {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t cap = rlim_t(pages) * 4096 + headroomBytes;
    const rlimit limit{cap, cap};
    return pages != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}
