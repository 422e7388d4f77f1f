// COM objects that a thread makes again and again (the values of one object after another, the
// enumerator of every file of a walk) are kept when their last reference goes and made ready for
// the next request on the same thread: no allocation each time, and the room they grew (vectors,
// texts) serves the next one.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/Unknown.h"

namespace platform {

// Base of such a class. Derived provides:
//   bool Retire();            lets go of what the object holds; false: the object cannot be kept
//   void Renew(Args...);      makes a kept object what Derived(Args...) would make
// A kept object does not count as alive (LiveComObjects). Each thread keeps at most Capacity
// objects of a class and frees them when it ends.
template <class Derived, std::size_t Capacity, class... Interfaces>
class RecycledComObject : public ComObject<Interfaces...> {
 public:
  ULONG Release() override {
    const ULONG left = this->DropReference();
    if (left == 0) Keep(static_cast<Derived*>(this));
    return left;
  }

  // A kept object made ready, or a new one.
  template <class... Args>
  static ComPtr<Derived> Make(Args&&... args) {
    Bin& bin = t_bin;
    if (bin.count == 0) return MakeCom<Derived>(std::forward<Args>(args)...);
    Derived* object = bin.items[--bin.count];
    AdjustLiveComObjects(1);
    // Renew may throw; the object is alive again then, and its release keeps or frees it.
    ComPtr<Derived> made(object);
    object->Renew(std::forward<Args>(args)...);
    return made;
  }

 protected:
  RecycledComObject() = default;

 private:
  // Trivially destructible, so it stays usable while the thread's other objects are destroyed.
  struct Bin {
    Derived* items[Capacity];
    std::size_t count;
    bool ending;
  };
  // Frees what the thread keeps when it ends.
  struct BinCloser {
    ~BinCloser() {
      Bin& bin = t_bin;
      bin.ending = true;
      while (bin.count > 0) {
        AdjustLiveComObjects(1);  // counted once more, as its destructor counts it gone
        delete bin.items[--bin.count];
      }
    }
  };

  static void Keep(Derived* object) {
    // What the object lets go of may release other objects, which come back here first.
    if (!object->Retire()) {
      delete object;
      return;
    }
    Bin& bin = t_bin;
    if (bin.ending || bin.count == Capacity) {
      delete object;
      return;
    }
    thread_local BinCloser closer;
    (void)closer;
    AdjustLiveComObjects(-1);
    bin.items[bin.count++] = object;
  }

  static thread_local Bin t_bin;
};

template <class Derived, std::size_t Capacity, class... Interfaces>
thread_local typename RecycledComObject<Derived, Capacity, Interfaces...>::Bin
    RecycledComObject<Derived, Capacity, Interfaces...>::t_bin{};

}  // namespace platform
