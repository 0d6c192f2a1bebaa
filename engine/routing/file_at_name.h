#pragma once
// What stands at one of the store's names, in the words its refusal lines
// use, so that a line refusing a save says which file stopped it and what it
// is: the user then knows what to remove.
#include <string>

// "a file", "a folder", "a link" (wherever it leads, or nowhere), "a pipe or
// a device", or "nothing"; "something that cannot be looked at" otherwise.
// Never follows a link and never waits on a pipe.
std::string whatStandsAtName(const std::string& path);
