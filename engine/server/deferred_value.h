#pragma once
// What work deferred past a request's handler may be given. The work runs
// after the handler has returned, when the request and its view are gone, so
// it is a plain function (never a closure: what a lambda captures cannot be
// checked) of values that own what they hold, checked here by type.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// True for a type whose values own all they hold: no reference or pointer
// that could lead into a request. A record opts in by a specialisation beside
// its declaration, and only while each of its members is such a value.
template <class T>
inline constexpr bool kOwnsWhatItHolds = std::is_arithmetic_v<T> || std::is_enum_v<T>;
template <>
inline constexpr bool kOwnsWhatItHolds<std::string> = true;
template <class T>
inline constexpr bool kOwnsWhatItHolds<std::vector<T>> = kOwnsWhatItHolds<T>;
template <class T>
inline constexpr bool kOwnsWhatItHolds<std::shared_ptr<T>> = kOwnsWhatItHolds<std::remove_const_t<T>>;
// A function's address leads to code, never to data.
template <class Result, class... Arguments>
inline constexpr bool kOwnsWhatItHolds<Result (*)(Arguments...)> = true;

template <class T>
concept DeferredValue = kOwnsWhatItHolds<T>;

// A function of the values, taking each by const reference, as `Function`
// converts to; a lambda converts only while it captures nothing.
template <class Function, class Result, class... Values>
concept DeferredFunction = std::is_convertible_v<Function, Result (*)(const Values&...)>;
