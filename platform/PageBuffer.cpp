#include "platform/PageBuffer.h"

#include <unistd.h>

#include <cstdint>
#include <new>

namespace platform {

PageBuffer PageBuffer::TryAllocate(std::size_t size) noexcept {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  PageBuffer buffer;
  // Whole pages, at least one: the last page is never shared with other memory.
  if (size > SIZE_MAX - page) return buffer;
  const std::size_t rounded = size == 0 ? page : (size + page - 1) / page * page;
  void* memory = nullptr;
  if (::posix_memalign(&memory, page, rounded) != 0) return buffer;
  buffer.data_.reset(static_cast<BYTE*>(memory));
  buffer.size_ = size;
  return buffer;
}

PageBuffer::PageBuffer(std::size_t size) : PageBuffer(TryAllocate(size)) {
  if (!data_) throw std::bad_alloc();
}

}  // namespace platform
