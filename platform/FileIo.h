// Reading and writing whole buffers on file descriptors: a signal that interrupts a call does
// not end the transfer, and a short write is continued until every byte is taken or the system
// refuses.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes all size bytes. Returns 0 or the errno of the failure (ENOSPC for a write that takes
// nothing); done receives the bytes written either way.
int WriteAll(int fd, const void* data, std::size_t size, std::size_t& done);

// Has the disk start on what was written to a file every few megabytes, without waiting for
// it. A file made durable at its end (fsync) then has little left to wait for: its data went
// to the disk while the rest was still being written, instead of all of it after the last
// write. Only a hint: failures show at the fsync, and a descriptor whose data cannot be sent
// ahead (a pipe, a socket) is left alone after the first try.
class WriteBehind {
 public:
  // Notes size more bytes written on fd.
  void Wrote(int fd, std::size_t size);

 private:
  std::size_t pending_ = 0;
  bool unsupported_ = false;
};

// Reads until size bytes arrived or the file ends. Returns 0 or the errno of the failure; done
// receives the bytes read either way (fewer than size only at the end of the file or on failure).
int ReadFull(int fd, void* data, std::size_t size, std::size_t& done);

// Opens the regular file at relative (a path below folder) for reading, never leaving folder: a
// symbolic link that points out of it, ".." past it and absolute paths are refused (EXDEV or
// ELOOP), and what is no regular file (a FIFO, a device node, a folder) is never waited on and
// refused with EINVAL. Returns the descriptor or -errno.
int OpenRegularFileBeneath(const std::string& folder, const std::string& relative);

}  // namespace platform
