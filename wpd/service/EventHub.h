// Delivery of a device's events to the clients registered with Advise.
//
// One hub per driver, made on the first Open by ServiceContext::HubFor and kept as long as the
// driver lives; the context connects it to the driver's event sink once. Events wait in a queue and a delivery thread
// of the hub, which runs while at least one session of the device is open, calls every registration of every session
// that was there when the device raised the event and is still active. Unregister returns only when no callback of that
// registration is running, so nothing arrives after Unadvise or Close; a callback that unregisters itself (it runs on
// the delivery thread) does not wait for itself.
//
// The queue is bounded: when a client falls far behind, the changes waiting for it give way to
// one WPD_EVENT_DEVICE_RESET (read the device again), and further changes are dropped until that
// reset is delivered. A device's removal is never dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wpd/service/ServiceSupport.h"

namespace wpd::service {

struct EventRegistration {
  ComPtr<IPortableDeviceEventCallback> callback;
  bool active = true;  // guarded by the hub's mutex
};

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  explicit EventHub(std::u16string deviceId);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A session opened or closed: the first starts the delivery thread, the last stops it.
  void SessionOpened();
  void SessionClosed();

  std::shared_ptr<EventRegistration> Register(ComPtr<IPortableDeviceEventCallback> callback);
  void Unregister(const std::shared_ptr<EventRegistration>& registration);

  // Queues one event of the driver (the sink).
  void Post(PropertySet event);

  // The most events that wait for delivery before they give way to a reset.
  static constexpr std::size_t kMaxQueued = 4096;

 private:
  struct Worker {
    std::thread thread;
    bool stop = false;  // guarded by the hub's mutex
  };
  struct QueuedEvent {
    PropertySet event;
    std::vector<std::shared_ptr<EventRegistration>> targets;  // the registrations at the time
    bool reset = false;                                       // stands for the changes dropped
  };
  void Run(const std::shared_ptr<Worker>& worker);
  void Deliver(QueuedEvent queued, std::unique_lock<std::mutex>& lock);

  const std::u16string deviceId_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<QueuedEvent> queue_;
  bool resetQueued_ = false;
  std::vector<std::shared_ptr<EventRegistration>> registrations_;
  std::shared_ptr<EventRegistration> inFlight_;  // the registration whose callback runs now
  std::thread::id inFlightThread_;               // and the thread that runs it
  std::shared_ptr<Worker> worker_;
  int sessions_ = 0;
};

}  // namespace wpd::service
