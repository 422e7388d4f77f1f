// File-system access below a folder device's root that can never leave it: every path is
// opened one component at a time from the root's descriptor without following symbolic links,
// and only directories and regular files are objects (links, FIFOs, sockets and device nodes
// are neither listed nor opened).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

namespace drivers::folder {

using platform::UniqueFd;

enum class EntryType { Directory, File, Other };

inline EntryType TypeOf(mode_t mode) {
  return S_ISDIR(mode) ? EntryType::Directory : S_ISREG(mode) ? EntryType::File : EntryType::Other;
}

// Opens the directory at path below rootFd ("" opens the root again). Returns the descriptor or
// -errno: ELOOP/ENOTDIR for a component that is a link or no directory, ENOENT when missing.
int OpenDirectoryBelow(int rootFd, std::string_view path);
// Opens the directory name (one component) in an open directory, the same way.
int OpenDirectoryAt(int directoryFd, const std::string& name);

struct DirectoryEntry {
  std::string name;
  EntryType type;
};
// The directories and regular files of an open directory, sorted by name; temporary files of
// transfers are left out, and those of processes that no longer run are removed. Reads on from
// the descriptor's position: give it a directory just opened. Returns 0 or -errno.
int ReadDirectory(int directoryFd, std::vector<DirectoryEntry>& entries);

// lstat of name in an open directory; 0 or -errno.
int StatEntry(int directoryFd, const std::string& name, struct stat& info);

}  // namespace drivers::folder
