// Cuts a Tolvern transcript into what each menu selection printed, so a test compares the output
// of the entries it is about, exactly, without repeating the device list and the menu.
#pragma once

#include <string>
#include <vector>

namespace tolvern::testing {

inline constexpr const char* kMenuPrompt = "Enter number selection: ";

// Element 0 is everything before the first menu prompt (the device choice); element i is what
// the i-th selection printed before the menu was shown again (or the program ended).
inline std::vector<std::string> SelectionOutputs(const std::string& output) {
  // The menu starts with an empty line and its title.
  const std::string menuStart = "\nOrvel Tolvern Application\n";
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t prompt = output.find(kMenuPrompt, at);
    const std::size_t end = prompt == std::string::npos ? output.size() : prompt;
    std::string part = output.substr(at, end - at);
    const std::size_t menu = part.rfind(menuStart);
    if (menu != std::string::npos) part.erase(menu);
    parts.push_back(part);
    if (prompt == std::string::npos) return parts;
    at = prompt + std::char_traits<char>::length(kMenuPrompt);
  }
}

}  // namespace tolvern::testing
