// Numbers read from text: the whole text must be the number, in range for its type.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace platform {

// A number of type T written in base (digits only, with a leading '-' for signed types).
// False for empty text, any other character, or a value out of T's range; number is then
// unchanged.
template <class T>
bool ParseNumber(std::string_view text, T& number, int base = 10) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end || text.empty()) return false;
  number = value;
  return true;
}

}  // namespace platform
