// A transfer buffer that starts on a page boundary. The kernel copies file data into and out of
// such a buffer several times faster than into one that starts a few bytes past a boundary, as
// the memory of new[] or std::vector does, so every loop that moves file data through user
// memory uses one of these.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/WinTypes.h"

namespace platform {

class PageBuffer {
 public:
  PageBuffer() noexcept = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit PageBuffer(std::size_t size);
  // An empty buffer (no data) when the memory cannot be had: for sizes that come from outside.
  static PageBuffer TryAllocate(std::size_t size) noexcept;
  PageBuffer(PageBuffer&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // The memory is left uninitialised, so only the pages actually written take memory. A buffer
  // of size 0 still has a valid address.
  BYTE* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  struct Free {
    void operator()(BYTE* memory) const noexcept { std::free(memory); }
  };
  std::unique_ptr<BYTE, Free> data_;
  std::size_t size_ = 0;
};

}  // namespace platform
