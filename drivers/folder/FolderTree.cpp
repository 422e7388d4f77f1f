#include "drivers/folder/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "drivers/folder/FolderNames.h"

namespace drivers::folder {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The first eight bytes of a name, big end first and filled up with zeros: two names whose
// numbers differ order as their numbers do. Names hold no NUL, so a name that ends within the
// eight bytes comes before every longer name that starts with it, as it does by its bytes.
std::uint64_t LeadingBytes(std::string_view name) {
  std::uint64_t lead = 0;
  for (std::size_t i = 0; i < 8; ++i) lead = (lead << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return lead;
}

// An entry's place in the listing before sorting, with its LeadingBytes.
struct Position {
  std::uint64_t lead;
  std::uint32_t index;
};

}  // namespace

int OpenDirectoryBelow(int rootFd, std::string_view path) {
  if (path.empty()) {
    const int fd = ::openat(rootFd, ".", kDirectoryFlags);
    return fd < 0 ? -errno : fd;
  }
  UniqueFd current;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string component(path.substr(start, end - start));
    start = end + 1;
    if (component.empty() || component == "." || component == "..") return -ENOENT;
    const int next = OpenDirectoryAt(current ? current.get() : rootFd, component);
    if (next < 0) return next;
    current.Reset(next);
  }
  return current.Release();
}

int OpenDirectoryAt(int directoryFd, const std::string& name) {
  const int fd = ::openat(directoryFd, name.c_str(), kDirectoryFlags);
  return fd < 0 ? -errno : fd;
}

int ReadDirectory(int directoryFd, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  // Straight from the descriptor: no second descriptor and no stream buffer. The entries are
  // gathered in a list of this thread's that keeps its room from folder to folder.
  thread_local std::vector<char> buffer(64 * 1024);
  thread_local std::vector<DirectoryEntry> found;
  thread_local std::vector<Position> order;
  found.clear();
  for (;;) {
    const ssize_t length = ::getdents64(directoryFd, buffer.data(), buffer.size());
    if (length < 0) return -errno;
    if (length == 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (IsTemporaryName(name)) {
        // What a transfer of a process that no longer runs left behind: it can never be
        // completed, and nothing else would remove it.
        if (entry->d_type != DT_DIR && platform::IsStaleTemporaryName(name, kTransferNaming))
          ::unlinkat(directoryFd, entry->d_name, 0);
        continue;
      }
      EntryType type = EntryType::Other;
      if (entry->d_type == DT_DIR) {
        type = EntryType::Directory;
      } else if (entry->d_type == DT_REG) {
        type = EntryType::File;
      } else if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) type = TypeOf(info.st_mode);
      }
      if (type != EntryType::Other) found.push_back({std::string(name), type});
    }
  }
  // Positions are sorted, not whole entries, each with its name's first eight bytes as a number
  // that orders as the bytes do: most names differ there, and only names that start alike are
  // compared in full.
  order.resize(found.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {LeadingBytes(found[i].name), i};
  std::sort(order.begin(), order.end(), [](const Position& a, const Position& b) {
    return a.lead != b.lead ? a.lead < b.lead : found[a.index].name < found[b.index].name;
  });
  entries.reserve(found.size());
  for (const Position& position : order) entries.push_back(std::move(found[position.index]));
  found.clear();
  return 0;
}

int StatEntry(int directoryFd, const std::string& name, struct stat& info) {
  return ::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

}  // namespace drivers::folder
