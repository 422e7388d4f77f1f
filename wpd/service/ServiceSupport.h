// What the service's COM classes share: the session of an open device, the guard that every
// device-bound method runs under, and small helpers for strings and identifiers.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SystemServices.h"
#include "wpd/PortableDeviceApi.h"
#include "wpd/service/DriverTypes.h"

namespace wpd::service {

class EventHub;

// The open connection of one IPortableDevice to its driver. The device object and every object
// obtained through it (content, properties, enumerators, streams ...) share it; after Close
// their calls answer E_WPD_DEVICE_NOT_OPEN.
struct Session {
  std::shared_ptr<DeviceDriver> driver;
  std::shared_ptr<EventHub> hub;
  std::u16string deviceId;
  bool readWrite = false;
  // The driver's InjectsFaults(), asked once: calls on a device that injects none skip the
  // consultation.
  bool injectsFaults = true;
  std::atomic<bool> open{true};

  // Threads of started bulk operations; Close waits for them.
  std::mutex workersMutex;
  std::vector<std::thread> workers;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Reached when the last reference goes, possibly on a worker's own thread.
    for (auto& worker : workers)
      if (worker.joinable()) worker.detach();
  }
  // Waits for the bulk threads, except the calling one (a callback that closes the device).
  void JoinWorkers() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(workersMutex);
      running.swap(workers);
    }
    for (auto& worker : running) {
      if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
      else if (worker.joinable())
        worker.join();
    }
  }
};
using SessionPtr = std::shared_ptr<Session>;

// Whether an operation changes the device: a read-only session refuses those.
enum class Access { Read, Write };

// The one conversion of C++ failures to HRESULT at the COM boundary.
template <class Body>
HRESULT Guarded(OperationName operation, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "portable-device service: %.*s failed: %s\n", static_cast<int>(operation.size()),
                 operation.data(), error.what());
    return E_FAIL;
  } catch (...) {
    std::fprintf(stderr, "portable-device service: %.*s failed\n", static_cast<int>(operation.size()),
                 operation.data());
    return E_FAIL;
  }
}

// Runs one operation of a device-bound object under the driver's mutex: refuses it on a closed
// session, consults the driver's fault injection (inject answers its code), refuses writes on a
// read-only session, then runs body. An injected success code other than S_OK replaces the
// result of a successful body.
template <class Inject, class Body>
HRESULT GuardedDeviceCall(Session& session, OperationName operation, Access access, Inject&& inject,
                          Body&& body) noexcept {
  return Guarded(operation, [&]() -> HRESULT {
    if (!session.open) return E_WPD_DEVICE_NOT_OPEN;
    std::lock_guard lock(session.driver->mutex());
    const HRESULT injected = inject();
    if (FAILED(injected)) return injected;
    if (access == Access::Write && !session.readWrite) return E_ACCESSDENIED;
    const HRESULT hr = body();
    return SUCCEEDED(hr) && injected != S_OK ? injected : hr;
  });
}

// A call on one object (objectId empty for calls without an object).
template <class Body>
HRESULT DeviceCall(Session& session, OperationName operation, std::u16string_view objectId, Access access,
                   Body&& body) noexcept {
  return GuardedDeviceCall(
      session, operation, access,
      [&] { return session.injectsFaults ? session.driver->InjectedResult(operation, objectId) : S_OK; },
      std::forward<Body>(body));
}

// A call that names several objects: the first injected failure answers for the whole call
// before any work is done. An empty list consults the driver once without an object.
template <class Body>
HRESULT DeviceCallForAll(Session& session, OperationName operation, const std::vector<std::u16string>& objectIds,
                         Access access, Body&& body) noexcept {
  auto inject = [&]() -> HRESULT {
    if (!session.injectsFaults) return S_OK;
    if (objectIds.empty()) return session.driver->InjectedResult(operation, {});
    HRESULT success = S_OK;
    for (const auto& id : objectIds) {
      const HRESULT hr = session.driver->InjectedResult(operation, id);
      if (FAILED(hr)) return hr;
      if (hr != S_OK) success = hr;
    }
    return success;
  };
  return GuardedDeviceCall(session, operation, access, inject, std::forward<Body>(body));
}

inline std::u16string ToU16(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// A task-memory copy for an out-parameter; throws std::bad_alloc when memory runs out.
inline LPWSTR TaskString(std::u16string_view text) {
  LPWSTR copy = platform::TaskMemCopy(text);
  if (!copy) throw std::bad_alloc();
  return copy;
}

}  // namespace wpd::service
