// Paths in a mount table of a test's own, written as the kernel writes them: a blank, a line
// break or a backslash in a path is an octal escape, so a temporary directory with a space in
// its name still gives one field.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

inline std::string MountTablePath(const std::string& path) {
  std::string escaped;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      escaped += octal;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace testsupport
