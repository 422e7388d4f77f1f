/*
 * Looks up a file's content type and format by the extension of its name, in a constant table
 * generated from the rows of FileKinds.inc.
 */
#include "drivers/FileKinds.h"

#include <algorithm>
#include <string>

namespace drivers {
namespace {

// The object-format table's extensions, each once.
constexpr FileKind kKinds[] = {
#define FILE_KIND(extension, contentType, format) {extension, contentType, format},
#include "drivers/FileKinds.inc"
#undef FILE_KIND
};

constexpr FileKind kGenericFile{"", WPD_CONTENT_TYPE_GENERIC_FILE, WPD_OBJECT_FORMAT_UNSPECIFIED};

}  // namespace

std::span<const FileKind> KnownFileKinds() { return kKinds; }

FileKind FileKindOf(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  // Neither "README" nor "photo." has an extension to look up.
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return kGenericFile;
  const std::string_view extension = fileName.substr(dot + 1);
  // Longer extensions are refused before the table is searched, so a row of more than 8 characters
  // would never match.
  if (extension.size() > 8) return kGenericFile;
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const FileKind& kind : kKinds)
    if (kind.extension == lower) return kind;
  return kGenericFile;
}

}  // namespace drivers
