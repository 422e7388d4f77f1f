// The objects behind HANDLE values: events and open files. Handles are looked up in one table,
// so a closed or made-up handle is refused with ERROR_INVALID_HANDLE instead of being touched.
#pragma once

#include <memory>

#include "platform/SystemServices.h"

namespace platform {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);
// The object of a live handle of type T, or nullptr (GetLastError is set to ERROR_INVALID_HANDLE).
std::shared_ptr<HandleObject> FindHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> FindHandleOf(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(FindHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace platform
