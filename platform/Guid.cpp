#include <string>

#include "platform/WinTypes.h"

namespace platform {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; written by hand, since listings print
// two of these for every object.
void AppendGuidText(std::string& out, const GUID& g) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t start = out.size();
  out.resize(start + 38, '-');
  char* text = out.data() + start;
  auto put = [&](std::size_t at, unsigned long value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[at + static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  };
  text[0] = '{';
  text[37] = '}';
  put(1, g.Data1, 8);
  put(10, g.Data2, 4);
  put(15, g.Data3, 4);
  put(20, g.Data4[0], 2);
  put(22, g.Data4[1], 2);
  for (std::size_t i = 2; i < 8; ++i) put(25 + 2 * (i - 2), g.Data4[i], 2);
}

std::string GuidToString(const GUID& g) {
  std::string text;
  AppendGuidText(text, g);
  return text;
}

}  // namespace platform
