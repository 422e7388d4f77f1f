// Device events: delivered on a service thread to every registration of every open session,
// and never after Unadvise or Close has returned.
#include <chrono>
#include <condition_variable>
#include <latch>
#include <thread>

#include "wpd/service/EventHub.h"
#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

using namespace std::chrono_literals;

struct Received {
  GUID event{};
  std::u16string deviceId;
  std::u16string objectId;
  std::thread::id thread;
};

class RecordingEvents : public platform::ComObject<IPortableDeviceEventCallback> {
 public:
  HRESULT OnEvent(IPortableDeviceValues* parameters) override {
    Received received;
    received.thread = std::this_thread::get_id();
    parameters->GetGuidValue(WPD_EVENT_PARAMETER_EVENT_ID, &received.event);
    LPWSTR text = nullptr;
    if (SUCCEEDED(parameters->GetStringValue(WPD_EVENT_PARAMETER_PNP_DEVICE_ID, &text))) received.deviceId = text;
    CoTaskMemFree(text);
    text = nullptr;
    if (SUCCEEDED(parameters->GetStringValue(WPD_OBJECT_ID, &text))) received.objectId = text;
    CoTaskMemFree(text);
    Handle(received);
    {
      std::lock_guard lock(mutex_);
      events_.push_back(received);
    }
    changed_.notify_all();
    return S_OK;
  }
  virtual void Handle(const Received&) {}

  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
  }
  std::vector<Received> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> events_;
};

// The references held on object besides the caller's own one.
ULONG ReferencesBesidesOurs(IUnknown* object) {
  object->AddRef();
  return object->Release() - 1;
}

class EventsThreadsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    deviceId_ = AttachManifest(ManifestWithEntries({{"a.txt", "a"}}));
    device_ = OpenDevice(deviceId_);
    ASSERT_TRUE(device_);
    file_ = ObjectAt(device_.get(), "Storage/a.txt");
  }
  void TearDown() override {
    device_ = nullptr;
    ServiceTest::TearDown();
  }
  std::u16string Advise(IPortableDevice* device, IPortableDeviceEventCallback* callback) {
    LPWSTR cookie = nullptr;
    EXPECT_EQ(device->Advise(0, callback, nullptr, &cookie), S_OK);
    std::u16string result = cookie ? cookie : u"";
    CoTaskMemFree(cookie);
    return result;
  }
  // A change made through the service: the device raises WPD_EVENT_OBJECT_UPDATED.
  void Rename(IPortableDevice* device, const char16_t* name) {
    auto values = NewValues();
    values->SetStringValue(WPD_OBJECT_NAME, name);
    ComPtr<IPortableDeviceValues> results;
    ASSERT_EQ(PropertiesOf(device)->SetValues(file_.c_str(), values.get(), results.put()), S_OK);
  }

  std::u16string deviceId_;
  ComPtr<IPortableDevice> device_;
  std::u16string file_;
};

TEST_F(EventsThreadsTest, ChangesArriveOnAServiceThreadWithTheDeviceIdentifier) {
  auto callback = platform::MakeCom<RecordingEvents>();
  const auto cookie = Advise(device_.get(), callback.get());
  GUID parsed{};
  EXPECT_TRUE(platform::ParseGuid(Utf8(cookie), parsed)) << Utf8(cookie);
  Rename(device_.get(), u"b.txt");
  ASSERT_TRUE(callback->WaitFor(1));
  const auto events = callback->Events();
  EXPECT_EQ(events[0].event, WPD_EVENT_OBJECT_UPDATED);
  EXPECT_EQ(events[0].deviceId, deviceId_);
  EXPECT_EQ(events[0].objectId, file_);
  EXPECT_NE(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(device_->Unadvise(cookie.c_str()), S_OK);
}

// Registrations of every open session of the device get the event; an ended registration does
// not. The registration made last serves as the witness that delivery has happened.
TEST_F(EventsThreadsTest, NothingArrivesAfterUnadviseOrClose) {
  auto other = OpenDevice(deviceId_);
  ASSERT_TRUE(other);
  auto unadvised = platform::MakeCom<RecordingEvents>();
  auto closed = platform::MakeCom<RecordingEvents>();
  auto witness = platform::MakeCom<RecordingEvents>();
  const auto unadvisedCookie = Advise(device_.get(), unadvised.get());
  Advise(other.get(), closed.get());
  const auto witnessCookie = Advise(device_.get(), witness.get());

  Rename(device_.get(), u"b.txt");
  ASSERT_TRUE(witness->WaitFor(1));
  ASSERT_TRUE(unadvised->WaitFor(1));
  ASSERT_TRUE(closed->WaitFor(1));

  ASSERT_EQ(device_->Unadvise(unadvisedCookie.c_str()), S_OK);
  ASSERT_EQ(other->Close(), S_OK);
  Rename(device_.get(), u"c.txt");
  ASSERT_TRUE(witness->WaitFor(2));
  EXPECT_EQ(unadvised->Events().size(), 1u);
  EXPECT_EQ(closed->Events().size(), 1u);

  EXPECT_EQ(device_->Unadvise(unadvisedCookie.c_str()), E_INVALIDARG);
  EXPECT_EQ(device_->Unadvise(u""), E_INVALIDARG);
  EXPECT_EQ(device_->Unadvise(witnessCookie.c_str()), S_OK);
}

// A callback may end its own registration from inside OnEvent.
class SelfUnadvising final : public RecordingEvents {
 public:
  IPortableDevice* device = nullptr;
  std::u16string cookie;
  HRESULT result = E_UNEXPECTED;
  void Handle(const Received&) override { result = device->Unadvise(cookie.c_str()); }
};

TEST_F(EventsThreadsTest, CallbackCanUnadviseItselfWithoutDeadlock) {
  auto callback = platform::MakeCom<SelfUnadvising>();
  auto witness = platform::MakeCom<RecordingEvents>();
  callback->device = device_.get();
  callback->cookie = Advise(device_.get(), callback.get());
  Advise(device_.get(), witness.get());
  Rename(device_.get(), u"b.txt");
  ASSERT_TRUE(callback->WaitFor(1));
  EXPECT_EQ(callback->result, S_OK);
  Rename(device_.get(), u"c.txt");
  ASSERT_TRUE(witness->WaitFor(2));
  EXPECT_EQ(callback->Events().size(), 1u);
}

// Unadvise waits for a callback that is running: once it returns, the callback is done.
class BlockingEvents final : public RecordingEvents {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  std::atomic<bool> finished{false};
  void Handle(const Received&) override {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    finished = true;
  }
};

TEST_F(EventsThreadsTest, UnadviseWaitsForARunningCallback) {
  auto callback = platform::MakeCom<BlockingEvents>();
  const auto cookie = Advise(device_.get(), callback.get());
  Rename(device_.get(), u"b.txt");
  {
    std::unique_lock lock(callback->mutex);
    ASSERT_TRUE(callback->changed.wait_for(lock, 20s, [&] { return callback->entered; }));
  }
  std::atomic<bool> unadvised{false};
  HRESULT result = E_UNEXPECTED;
  std::thread unadvising([&] {
    result = device_->Unadvise(cookie.c_str());
    unadvised = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(unadvised);  // still inside the callback
  {
    std::lock_guard lock(callback->mutex);
    callback->release = true;
  }
  callback->changed.notify_all();
  unadvising.join();
  EXPECT_EQ(result, S_OK);
  EXPECT_TRUE(callback->finished);
}

// An event goes to the registrations there were when the device raised it: one that waits in
// the queue while a client registers does not reach the newcomer.
TEST_F(EventsThreadsTest, AnEventReachesOnlyTheRegistrationsMadeBeforeItWasRaised) {
  auto busy = platform::MakeCom<BlockingEvents>();
  Advise(device_.get(), busy.get());
  Rename(device_.get(), u"b.txt");  // holds the delivery thread inside busy's callback
  {
    std::unique_lock lock(busy->mutex);
    ASSERT_TRUE(busy->changed.wait_for(lock, 20s, [&] { return busy->entered; }));
  }
  auto values = NewValues();
  values->SetStringValue(WPD_OBJECT_PARENT_ID, u"DEVICE");
  values->SetStringValue(WPD_OBJECT_NAME, u"Queued");
  values->SetGuidValue(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER);
  LPWSTR created = nullptr;
  ASSERT_EQ(ContentOf(device_.get())->CreateObjectWithPropertiesOnly(values.get(), &created), S_OK);
  CoTaskMemFree(created);  // its WPD_EVENT_OBJECT_ADDED now waits in the queue

  auto late = platform::MakeCom<RecordingEvents>();
  const auto lateCookie = Advise(device_.get(), late.get());
  {
    std::lock_guard lock(busy->mutex);
    busy->release = true;
  }
  busy->changed.notify_all();
  Rename(device_.get(), u"c.txt");
  ASSERT_TRUE(late->WaitFor(1));
  EXPECT_EQ(late->Events()[0].event, WPD_EVENT_OBJECT_UPDATED);
  EXPECT_EQ(device_->Unadvise(lateCookie.c_str()), S_OK);
}

// A client that cannot keep up does not make the queue grow without end: what waits for it
// gives way to one reset, and what follows the reset reaches it as usual. A removal is kept.
TEST(EventQueue, AClientFarBehindGetsOneResetAndKeepsTheRemoval) {
  using wpd::service::PropertySet;
  auto hub = std::make_shared<wpd::service::EventHub>(u"device");
  hub->SessionOpened();
  auto client = platform::MakeCom<BlockingEvents>();
  const auto registration = hub->Register(ComPtr<IPortableDeviceEventCallback>(client.get()));
  auto post = [&](const GUID& event, std::u16string object) {
    hub->Post(PropertySet{{WPD_EVENT_PARAMETER_EVENT_ID, event}, {WPD_OBJECT_ID, std::move(object)}});
  };
  post(WPD_EVENT_OBJECT_ADDED, u"first");
  {
    std::unique_lock lock(client->mutex);
    ASSERT_TRUE(client->changed.wait_for(lock, 20s, [&] { return client->entered; }));
  }
  for (std::size_t i = 0; i < wpd::service::EventHub::kMaxQueued + 100; ++i)
    post(WPD_EVENT_OBJECT_ADDED, u"o" + platform::FromUtf8(std::to_string(i)));
  post(WPD_EVENT_DEVICE_REMOVED, u"DEVICE");
  post(WPD_EVENT_OBJECT_UPDATED, u"covered by the reset");
  {
    std::lock_guard lock(client->mutex);
    client->release = true;
  }
  client->changed.notify_all();
  ASSERT_TRUE(client->WaitFor(3));
  post(WPD_EVENT_OBJECT_UPDATED, u"after");
  ASSERT_TRUE(client->WaitFor(4));
  hub->Unregister(registration);
  hub->SessionClosed();

  std::vector<std::pair<GUID, std::u16string>> received;
  for (const Received& event : client->Events()) received.emplace_back(event.event, event.objectId);
  const std::vector<std::pair<GUID, std::u16string>> expected{{WPD_EVENT_OBJECT_ADDED, u"first"},
                                                              {WPD_EVENT_DEVICE_RESET, u""},
                                                              {WPD_EVENT_DEVICE_REMOVED, u"DEVICE"},
                                                              {WPD_EVENT_OBJECT_UPDATED, u"after"}};
  EXPECT_EQ(received, expected);
}

// Advise on a device object that was closed is refused and leaves nothing behind: once the
// object is opened again, the refused callback hears none of the new session's events and the
// service keeps no reference to it.
TEST_F(EventsThreadsTest, AdviseAfterCloseLeavesNoRegistrationForTheNextSession) {
  auto reopened = OpenDevice(deviceId_);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->Close(), S_OK);
  auto refused = platform::MakeCom<RecordingEvents>();
  LPWSTR cookie = nullptr;
  EXPECT_EQ(reopened->Advise(0, refused.get(), nullptr, &cookie), E_WPD_DEVICE_NOT_OPEN);
  EXPECT_EQ(cookie, nullptr);
  EXPECT_EQ(ReferencesBesidesOurs(refused.get()), 0u);

  ASSERT_EQ(reopened->Open(deviceId_.c_str(), ClientInfo().get()), S_OK);
  auto witness = platform::MakeCom<RecordingEvents>();
  const auto witnessCookie = Advise(reopened.get(), witness.get());
  Rename(reopened.get(), u"b.txt");
  ASSERT_TRUE(witness->WaitFor(1));
  EXPECT_TRUE(refused->Events().empty());
  EXPECT_EQ(reopened->Unadvise(witnessCookie.c_str()), S_OK);
}

// Advise and Close racing on one device object: each registration is either made while the
// session is open and ended by Close, or refused. The callback of the closed session is
// never held by the service afterwards and never hears a later event of the device (the fixture's
// own session keeps the device's delivery running; its registration is the witness).
TEST_F(EventsThreadsTest, AdviseRacingCloseLeavesNoRegistrationBehind) {
  ComPtr<IPortableDevice> racing;
  ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(racing.put())), S_OK);
  auto witness = platform::MakeCom<RecordingEvents>();
  const auto witnessCookie = Advise(device_.get(), witness.get());
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(racing->Open(deviceId_.c_str(), ClientInfo().get()), S_OK);
    auto callback = platform::MakeCom<RecordingEvents>();
    std::latch start(2);
    HRESULT refused = S_OK;
    std::thread advising([&] {
      start.arrive_and_wait();
      // Registers again and again until the device is closed, so Close meets Advise midway.
      for (;;) {
        LPWSTR cookie = nullptr;
        refused = racing->Advise(0, callback.get(), nullptr, &cookie);
        CoTaskMemFree(cookie);
        if (refused != S_OK) break;
      }
    });
    start.arrive_and_wait();
    const HRESULT closed = racing->Close();
    advising.join();
    ASSERT_EQ(closed, S_OK) << "round " << round;
    ASSERT_EQ(refused, E_WPD_DEVICE_NOT_OPEN) << "round " << round;
    ASSERT_EQ(ReferencesBesidesOurs(callback.get()), 0u) << "round " << round;

    Rename(device_.get(), round % 2 ? u"b.txt" : u"c.txt");
    ASSERT_TRUE(witness->WaitFor(round + 1));
    ASSERT_TRUE(callback->Events().empty()) << "round " << round;
  }
  EXPECT_EQ(device_->Unadvise(witnessCookie.c_str()), S_OK);
}

}  // namespace
}  // namespace service_tests
