#pragma once
// The words that name a generator in vocari-sim's commands (play,
// session-play, driver play): its type, then a sine's frequency and level or
// another generator's level, each read whole against the one range every
// command gives it.
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/machine_description.h"

// True for sine, voiced, noise and silence.
bool namesGenerator(const std::string& word);

// Reads words, the generator's type first, into generator, keeping its
// frequency and level where no number is given. A number out of range, a word
// too many or an unknown type is refused in one line naming `what`; returns
// false then.
bool readGeneratorWords(const std::string& what, const std::vector<std::string>& words, SourceSpec& generator,
                        std::ostream& err);
