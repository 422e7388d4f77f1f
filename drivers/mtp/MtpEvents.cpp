// The device's notifications as events for the service's clients, and the events of the
// driver's own changes.
#include <algorithm>
#include <chrono>
#include <thread>

#include "drivers/mtp/MtpDevice.h"
#include "drivers/mtp/MtpMapping.h"

namespace drivers::mtp {

using wpd::driver::PropertySet;

namespace {

// How long the event thread waits for USB events before it looks whether it should stop.
constexpr int kEventWaitMilliseconds = 200;
// How long clients' calls must pause before the event thread handles USB events itself, and
// how long it waits for such a pause at most: calls that need no transaction handle no events.
constexpr auto kCallsPause = std::chrono::milliseconds(20);
constexpr auto kLongestDeferral = std::chrono::milliseconds(200);

}  // namespace

void MtpDevice::SetEventSink(wpd::driver::EventSink sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(sink);
}

void MtpDevice::EventQueue::Arm(const std::shared_ptr<EventQueue>& self) {
  if (armed || failed || !transport) return;
  if (closer != std::thread::id() && closer != std::this_thread::get_id()) return;
  // The callback owns one reference to the queue, so a read that completes late finds it alive.
  const auto callback = [](int result, LIBMTP_event_t event, std::uint32_t parameter, void* data) {
    const std::unique_ptr<std::shared_ptr<EventQueue>> holder(static_cast<std::shared_ptr<EventQueue>*>(data));
    EventQueue& queue = **holder;
    {
      std::lock_guard lock(queue.mutex);
      queue.armed = false;
      if (result != 0) {
        queue.failed = true;
      } else {
        queue.events.emplace_back(event, parameter);
        // The next read goes out before anything else happens on the device.
        queue.Arm(*holder);
      }
    }
    queue.wake.notify_all();
  };
  auto* holder = new std::shared_ptr<EventQueue>(self);
  armed = true;
  if (!transport->ReadEventAsync(callback, holder)) {
    delete holder;
    armed = false;
    failed = true;
  }
}

void MtpDevice::StartEvents() {
  {
    std::lock_guard lock(sinkMutex_);
    if (!sink_) return;
  }
  if (eventThread_.joinable()) return;
  queue_ = std::make_shared<EventQueue>();
  {
    // The first read goes out before any other call can reach the device.
    std::lock_guard session(session_);
    std::lock_guard lock(queue_->mutex);
    queue_->transport = transport_.get();
    queue_->Arm(queue_);
  }
  eventThread_ = std::thread([this] { EventLoop(); });
}

void MtpDevice::StopEvents() {
  if (!eventThread_.joinable()) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stop = true;
  }
  queue_->wake.notify_all();
  eventThread_.join();
}

void MtpDevice::EventLoop() {
  const std::shared_ptr<EventQueue> queue = queue_;
  MtpTransport* transport = nullptr;
  auto handled = std::chrono::steady_clock::now();
  // When this loop last saw the count of calls move: a call took the session since the look
  // before.
  auto callSeen = handled - kCallsPause;
  std::uint64_t callsSeen = 0;
  for (;;) {
    bool defer;
    int wait = kEventWaitMilliseconds;
    {
      // libusb lets one thread at a time handle USB events. A transaction handles its own
      // fastest: were this loop polling meanwhile, every packet of it would wait for a wake-up
      // of this thread (a listing took twice as long). So the loop waits while a call holds the
      // session, and while calls follow each other closely (a walk asks for every object in
      // turn): their own event handling delivers the device's notifications meanwhile, and
      // their reads are queued again there.
      std::lock_guard session(session_);
      std::lock_guard lock(queue->mutex);
      if (queue->stop) break;
      const auto now = std::chrono::steady_clock::now();
      if (calls_ != callsSeen) {
        callsSeen = calls_;
        callSeen = now;
      }
      const bool callsGoOn = now - callSeen < kCallsPause;
      defer = callsGoOn && now - handled < kLongestDeferral;
      if (callsGoOn) wait = 0;  // only what has completed, so that no call's transfer waits
      if (!defer && !queue->armed && !queue->failed && !streaming_) {
        if (!transport_ || lost_) break;
        queue->Arm(queue);
      }
      if (!transport) transport = transport_.get();
    }
    if (!transport) break;
    if (defer) {
      // Notifications the calls' transactions received are handled as they come.
      std::unique_lock lock(queue->mutex);
      if (queue->wake.wait_for(lock, kCallsPause, [&] { return queue->stop || !queue->events.empty(); }) && queue->stop)
        break;
    } else {
      // The transport outlives this loop: the session ends only after StopEvents.
      transport->HandleEvents(wait);
      handled = std::chrono::steady_clock::now();
    }
    std::deque<std::pair<LIBMTP_event_t, std::uint32_t>> events;
    bool failed;
    {
      std::lock_guard lock(queue->mutex);
      events.swap(queue->events);
      failed = queue->failed;
    }
    for (const auto& [event, parameter] : events) HandleEvent(event, parameter);
    if (failed) {
      bool gone;
      {
        std::lock_guard session(session_);
        gone = !link_->StillAttached();
        if (gone) lost_ = true;
      }
      if (gone) {
        RaiseDeviceRemoved();
        break;
      }
      // A device that cannot report events now may again later.
      std::unique_lock lock(queue->mutex);
      if (queue->wake.wait_for(lock, std::chrono::seconds(1), [&] { return queue->stop; })) break;
      queue->failed = false;
    }
  }
}

void MtpDevice::HandleEvent(LIBMTP_event_t event, std::uint32_t parameter) {
  PropertySet notice;
  {
    std::lock_guard session(session_);
    if (!transport_) return;
    MtpObject entry;
    switch (event) {
      case LIBMTP_EVENT_OBJECT_ADDED:
        if (announced_.erase(parameter)) return;  // this driver's own change, reported already
        if (FAILED(Find(parameter, entry))) return;
        objects_.AddToListing({entry.storage, entry.parent}, parameter);
        notice = ObjectEvent(WPD_EVENT_OBJECT_ADDED, entry);
        break;
      case LIBMTP_EVENT_OBJECT_REMOVED: {
        if (announced_.erase(parameter)) return;
        const MtpObject* known = objects_.Find(parameter);
        if (!known) return;  // never shown to a client
        entry = *known;
        objects_.Forget(parameter);
        notice = ObjectEvent(WPD_EVENT_OBJECT_REMOVED, entry);
        break;
      }
      case LIBMTP_EVENT_NONE: {
        // Some libmtp versions report a changed object as an event without a name; an object
        // this driver knows is read again.
        if (parameter == 0 || !objects_.Find(parameter)) return;
        objects_.Drop(parameter);
        if (FAILED(Find(parameter, entry))) return;
        notice = ObjectEvent(WPD_EVENT_OBJECT_UPDATED, entry);
        break;
      }
      case LIBMTP_EVENT_STORE_ADDED:
      case LIBMTP_EVENT_STORE_REMOVED:
        (void)ReadStorages();
        notice = {{WPD_EVENT_PARAMETER_EVENT_ID,
                   event == LIBMTP_EVENT_STORE_ADDED ? WPD_EVENT_OBJECT_ADDED : WPD_EVENT_OBJECT_REMOVED},
                  {WPD_OBJECT_ID, StorageObjectId(parameter)},
                  {WPD_OBJECT_PARENT_ID, std::u16string(u"DEVICE")}};
        break;
      default:
        return;
    }
  }
  Deliver({std::move(notice)});
}

PropertySet MtpDevice::ObjectEvent(const GUID& event, const MtpObject& entry) const {
  return {{WPD_EVENT_PARAMETER_EVENT_ID, event},
          {WPD_OBJECT_ID, ObjectIdOfHandle(entry.handle)},
          {WPD_OBJECT_PARENT_ID, objects_.ParentIdOf(entry)},
          {WPD_OBJECT_PERSISTENT_UNIQUE_ID, objects_.PersistentIdOf(entry)},
          {WPD_OBJECT_NAME, NameFromDevice(entry.name.c_str())}};
}

void MtpDevice::RaiseDeviceRemoved() {
  PropertySet notice = {{WPD_EVENT_PARAMETER_EVENT_ID, WPD_EVENT_DEVICE_REMOVED},
                        {WPD_OBJECT_ID, std::u16string(u"DEVICE")}};
  Deliver({std::move(notice)});
}

// Called without session_ held: a client's sink may call back into the driver.
void MtpDevice::Deliver(std::vector<PropertySet> events) {
  wpd::driver::EventSink sink;
  {
    std::lock_guard lock(sinkMutex_);
    sink = sink_;
  }
  if (sink)
    for (auto& event : events) sink(std::move(event));
}

}  // namespace drivers::mtp
