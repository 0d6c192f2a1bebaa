#pragma once
// The change broadcast repeats an accepted request to every client, so a
// request's size would become every client's cost: past a bound, only what
// the handler read is repeated.
#include <cstddef>
#include <initializer_list>

#include <nlohmann/json.hpp>

class RequestFields;

// No request the shell sends comes near this; a member of megabytes, queued
// for every client, would hold that many times its size.
inline constexpr size_t kMaxChangeEcho = 64 * 1024;

// The length of `value` written compact, as dumpCompact writes it, counted
// without building the text.
size_t compactSize(const nlohmann::json& value);
// The length of the state_changed text that would carry `change`, counted
// without building it.
size_t changeEchoSize(const nlohmann::json& change);

// The request as its change broadcast carries it: whole while that fits in
// kMaxChangeEcho, else only its "type" and the members its handler read.
nlohmann::json echoedRequest(const RequestFields& request, std::initializer_list<const char*> readMembers);
