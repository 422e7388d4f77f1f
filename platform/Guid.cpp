#include <array>
#include <cstring>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; written by hand, since listings print
// two of these for every object.
void AppendGuidText(std::string& out, const GUID& g) {
  // The two digits of every byte value, so that each byte is written in one step.
  static constexpr auto kPairs = [] {
    std::array<char, 512> pairs{};
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      pairs[static_cast<std::size_t>(2 * b)] = kDigits[b >> 4];
      pairs[static_cast<std::size_t>(2 * b + 1)] = kDigits[b & 0xF];
    }
    return pairs;
  }();
  const std::size_t start = out.size();
  out.resize(start + 38, '-');
  char* text = out.data() + start;
  // Writes the bytes of value, most significant first, from position at.
  auto put = [&](std::size_t at, unsigned long value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
      std::memcpy(text + at + 2 * static_cast<std::size_t>(i), &kPairs[2 * (value & 0xFF)], 2);
  };
  text[0] = '{';
  text[37] = '}';
  put(1, g.Data1, 4);
  put(10, g.Data2, 2);
  put(15, g.Data3, 2);
  put(20, g.Data4[0], 1);
  put(22, g.Data4[1], 1);
  for (std::size_t i = 2; i < 8; ++i) put(25 + 2 * (i - 2), g.Data4[i], 1);
}

std::string GuidToString(const GUID& g) {
  std::string text;
  AppendGuidText(text, g);
  return text;
}

}  // namespace platform
