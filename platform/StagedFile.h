// A new file in a folder that takes its name only once it is complete.
//
// Where the file system allows, the file is created without any name (O_TMPFILE) and linked into
// place on Commit: there is no name another process could swap for a link, and a process that
// dies leaves nothing behind. Elsewhere (FAT cards, some network file systems) it gets a hidden
// temporary name, opened exclusively and without following links; that name is removed when the
// file is discarded, when the process is ended by SIGINT or SIGTERM, and, should the process be
// killed outright, by whoever later finds it stale (IsStaleTemporaryName).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {

// How the temporary names of a kind of file look: prefix, the creating process's id, "-", a
// random part, suffix.
struct TemporaryNaming {
  std::string_view prefix;
  std::string_view suffix;
};

// Whether a file may be staged without a name. Named is what a file system without unnamed
// files gets; asking for it lets that path run anywhere.
enum class Staging { UnnamedWherePossible, Named };

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { Discard(); }
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the file that is to be name in the open folder dirFd (AT_FDCWD: the current
  // directory), write-only, with mode as the umask allows. Returns 0 or the errno of the
  // failure. A name that could never be given is refused here, before any data is written:
  // ENAMETOOLONG past the file system's limit, EISDIR where a folder has that name.
  int Create(int dirFd, std::string name, mode_t mode, const TemporaryNaming& naming,
             Staging staging = Staging::UnnamedWherePossible);

  // The file's descriptor while it is open; -1 before Create and after Commit or Discard.
  int fd() const { return fd_.get(); }
  // The hidden temporary name in the folder, empty for a file created without a name.
  const std::string& TemporaryName() const { return temporary_; }

  // Gives the file its name in the folder, with replace over an existing entry of that name,
  // otherwise failing with EEXIST and leaving that entry alone. The data should be synced
  // before. Closes the file. Returns 0 or the errno of the failure (the file is then still
  // staged and can be discarded).
  int Commit(bool replace);

  // Closes and removes the file, unless it was committed.
  void Discard();

 private:
  int LinkUnder(const std::string& name) const;

  UniqueFd dir_;
  std::string name_;
  UniqueFd fd_;
  std::string temporary_;
  TemporaryNaming naming_{};
  int slot_ = -1;  // the entry that removes the temporary name on SIGINT/SIGTERM
};

// Whether name is a temporary name of naming at all, and whether it belongs to a process that no
// longer runs on this machine (so it can be removed).
bool IsTemporaryName(std::string_view name, const TemporaryNaming& naming);
bool IsStaleTemporaryName(std::string_view name, const TemporaryNaming& naming);

// Renames from to to without replacing an existing entry. File systems that cannot promise that
// in one call get a check just before the rename. Returns 0 or the errno of the failure.
int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

}  // namespace platform
