// Reading and writing whole buffers on file descriptors: a signal that interrupts a call does
// not end the transfer, and a short write is continued until every byte is taken or the system
// refuses.
#pragma once

#include <cstddef>

namespace platform {

// Writes all size bytes. Returns 0 or the errno of the failure (ENOSPC for a write that takes
// nothing); done receives the bytes written either way.
int WriteAll(int fd, const void* data, std::size_t size, std::size_t& done);

// Reads until size bytes arrived or the file ends. Returns 0 or the errno of the failure; done
// receives the bytes read either way (fewer than size only at the end of the file or on failure).
int ReadFull(int fd, void* data, std::size_t size, std::size_t& done);

}  // namespace platform
