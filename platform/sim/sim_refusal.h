#pragma once
// A file, lock or shared object of the simulated machine that a program will
// not use (another user's, open to others, of the wrong size, or something
// other than what belongs at its name), named in one line so that the user
// knows what to remove. A refusal fails the call or change that met it.
#include <stdexcept>
#include <string>

// Thrown where a change cannot go on; its text names the file and why.
class SimRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Prints "<program>: <text>" on standard error, once per text in a process:
// a call refused again and again names its file once.
void reportSimRefusal(const std::string& text);

// What stands at a path, without following a link there: "a folder", "a
// link", "a pipe", "a device", "a socket" or "a file"; empty for nothing, or
// for what cannot be looked at.
std::string whatStandsAt(const std::string& path);

// "the simulated machine's <kind> <path> cannot be <verb> (<why>)", where why
// is what stands at the path when that is not a file (nor, where
// `pipeWillDo`, a pipe), else the system's reason for `error`.
std::string simFileRefusal(const std::string& kind, const std::string& path, const std::string& verb, int error,
                           bool pipeWillDo = false);
