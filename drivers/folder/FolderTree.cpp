#include "drivers/folder/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "drivers/folder/FolderNames.h"

namespace drivers::folder {

int OpenDirectoryBelow(int rootFd, std::string_view path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd current(::openat(rootFd, ".", kFlags));
  if (!current) return -errno;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string component(path.substr(start, end - start));
    start = end + 1;
    if (component.empty() || component == "." || component == "..") return -ENOENT;
    UniqueFd next(::openat(current.get(), component.c_str(), kFlags));
    if (!next) return -errno;
    current = std::move(next);
  }
  return current.Release();
}

int ReadDirectory(int directoryFd, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  // fdopendir takes the descriptor over; read through a second one so the caller's stays open.
  const int copy = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return -errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int error = errno;
    ::close(copy);
    return -error;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || IsTemporaryName(name)) continue;
    EntryType type = EntryType::Other;
    if (entry->d_type == DT_DIR) {
      type = EntryType::Directory;
    } else if (entry->d_type == DT_REG) {
      type = EntryType::File;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) type = TypeOf(info.st_mode);
    }
    if (type != EntryType::Other) entries.push_back({std::string(name), type});
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return -error;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return 0;
}

int StatEntry(int directoryFd, const std::string& name, struct stat& info) {
  return ::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

}  // namespace drivers::folder
