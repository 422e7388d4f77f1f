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

// Reads until size bytes arrived or the file ends. Returns 0 or the errno of the failure; done
// receives the bytes read either way (fewer than size only at the end of the file or on failure).
int ReadFull(int fd, void* data, std::size_t size, std::size_t& done);

// Opens the regular file at relative (a path below folder) for reading, never leaving folder: a
// symbolic link that points out of it, ".." past it and absolute paths are refused (EXDEV or
// ELOOP), and what is no regular file (a FIFO, a device node, a folder) is never waited on and
// refused with EINVAL. Returns the descriptor or -errno.
int OpenRegularFileBeneath(const std::string& folder, const std::string& relative);

}  // namespace platform
