#pragma once
// Exclusive use of an endpoint across processes: an exclusive stream, or a
// holder started with `vocari-sim hold`, keeps an flock on a file named after
// the endpoint in the sim root. The kernel drops it when the holder dies.
#include <string>

class ExclusiveHold {
public:
    ExclusiveHold() = default;
    ~ExclusiveHold() { release(); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    // False when another stream or process holds the endpoint, or when its
    // file cannot be had (a folder or a link there): the line naming the file
    // then goes to `refusal` when given, else to standard error.
    bool acquire(const std::string& endpointId, std::string* refusal = nullptr);
    void release();

private:
    int fd = -1;
};

// True while some stream or process holds the endpoint exclusively.
bool endpointHeldExclusively(const std::string& endpointId);
