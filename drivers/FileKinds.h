// What a file is, judged by its name's extension: the WPD content type and object format.
// Every driver that keeps files by name (folders, virtual devices, MTP devices) judges them so.
#pragma once

#include <span>
#include <string_view>

#include "wpd/PortableDeviceDefs.h"

namespace drivers {

struct FileKind {
  std::string_view extension;  // lower case, without the dot
  GUID contentType;
  GUID format;
};

// Every extension the drivers know, in table order.
std::span<const FileKind> KnownFileKinds();

// The kind of a file name (extension compared ignoring ASCII case); a name without a known
// extension is a generic file of unspecified format.
FileKind FileKindOf(std::string_view fileName);

}  // namespace drivers
