#include "wpd/service/EventHub.h"

#include <algorithm>

#include "wpd/service/ValueConversion.h"

namespace wpd::service {

EventHub::EventHub(std::u16string deviceId) : deviceId_(std::move(deviceId)) {}

EventHub::~EventHub() {
  // Only reached when no delivery thread holds the hub; a stopped thread was joined or detached.
  if (worker_ && worker_->thread.joinable()) worker_->thread.detach();
}

void EventHub::SessionOpened() {
  std::lock_guard lock(mutex_);
  if (sessions_ == 0) {
    auto worker = std::make_shared<Worker>();
    worker->thread = std::thread([self = shared_from_this(), worker] { self->Run(worker); });
    worker_ = std::move(worker);
  }
  ++sessions_;
}

void EventHub::SessionClosed() {
  std::shared_ptr<Worker> stopped;
  std::deque<QueuedEvent> dropped;  // may hold last references to callbacks: freed unlocked
  {
    std::lock_guard lock(mutex_);
    if (sessions_ == 0 || --sessions_ > 0) return;
    stopped = std::exchange(worker_, nullptr);
    stopped->stop = true;
    dropped.swap(queue_);
    resetQueued_ = false;
  }
  changed_.notify_all();
  if (stopped->thread.get_id() == std::this_thread::get_id())
    stopped->thread.detach();  // closed from a callback: the thread ends when it returns
  else
    stopped->thread.join();
}

std::shared_ptr<EventRegistration> EventHub::Register(ComPtr<IPortableDeviceEventCallback> callback) {
  auto registration = std::make_shared<EventRegistration>();
  registration->callback = std::move(callback);
  std::lock_guard lock(mutex_);
  registrations_.push_back(registration);
  return registration;
}

void EventHub::Unregister(const std::shared_ptr<EventRegistration>& registration) {
  ComPtr<IPortableDeviceEventCallback> released;
  {
    std::unique_lock lock(mutex_);
    registration->active = false;
    std::erase(registrations_, registration);
    // A callback that ends its own registration must not wait for itself.
    const bool fromItsCallback = inFlight_ == registration && inFlightThread_ == std::this_thread::get_id();
    if (!fromItsCallback) changed_.wait(lock, [&] { return inFlight_ != registration; });
    if (inFlight_ != registration) released = std::move(registration->callback);
  }
  // The last reference to the client's callback goes outside the lock: its destructor may call
  // back into the service.
  released.reset();
}

namespace {

bool IsRemoval(const PropertySet& event) {
  const Value* id = FindValue(event, WPD_EVENT_PARAMETER_EVENT_ID);
  return id && id->get<GUID>() && *id->get<GUID>() == WPD_EVENT_DEVICE_REMOVED;
}

}  // namespace

void EventHub::Post(PropertySet event) {
  std::deque<QueuedEvent> dropped;  // may hold last references to callbacks: freed unlocked
  {
    std::lock_guard lock(mutex_);
    if (!worker_ || registrations_.empty()) return;  // nobody to tell
    const bool removal = IsRemoval(event);
    if (resetQueued_ && !removal) return;  // the reset waiting in the queue covers it
    if (queue_.size() >= kMaxQueued && !removal) {
      dropped.swap(queue_);
      queue_.push_back({PropertySet{{WPD_EVENT_PARAMETER_EVENT_ID, WPD_EVENT_DEVICE_RESET}}, registrations_, true});
      for (QueuedEvent& queued : dropped)
        if (IsRemoval(queued.event)) queue_.push_back(std::move(queued));
      resetQueued_ = true;
    } else {
      queue_.push_back({std::move(event), registrations_});
    }
  }
  changed_.notify_all();
}

void EventHub::Run(const std::shared_ptr<Worker>& worker) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return worker->stop || !queue_.empty(); });
      if (worker->stop) break;
      QueuedEvent queued = std::move(queue_.front());
      queue_.pop_front();
      if (queued.reset) resetQueued_ = false;  // changes from now on are news to the client
      Deliver(std::move(queued), lock);
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

void EventHub::Deliver(QueuedEvent queued, std::unique_lock<std::mutex>& lock) {
  PropertySet& event = queued.event;
  auto& targets = queued.targets;
  SetValue(event, WPD_EVENT_PARAMETER_PNP_DEVICE_ID, deviceId_);
  lock.unlock();
  ComPtr<IPortableDeviceValues> parameters;
  const HRESULT built = Guarded("IPortableDeviceEventCallback.OnEvent", [&] {
    parameters = ToValues(event);
    return S_OK;
  });
  lock.lock();
  if (FAILED(built)) return;
  for (const auto& target : targets) {
    if (!target->active) continue;
    inFlight_ = target;
    inFlightThread_ = std::this_thread::get_id();
    ComPtr<IPortableDeviceEventCallback> callback = target->callback;
    lock.unlock();
    callback->OnEvent(parameters.get());  // a client's result is not the service's concern
    callback.reset();
    lock.lock();
    inFlight_ = nullptr;
    inFlightThread_ = {};
    changed_.notify_all();
  }
  // A registration dropped meanwhile may hold the last reference to a client's callback.
  lock.unlock();
  targets.clear();
  parameters.reset();
  lock.lock();
}

}  // namespace wpd::service
