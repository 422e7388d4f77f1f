// The MTP driver's events over a scripted device: the device's notifications while the driver
// is busy with the objects they name, its own changes reported once, and a device that leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/mtp/MtpDevice.h"
#include "drivers/mtp/MtpMapping.h"
#include "drivers/mtp/MtpResults.h"
#include "drivers/mtp/tests/ScriptedTransport.h"

namespace drivers::mtp {
namespace {

using testing::MakeScriptedDevice;
using testing::ScriptedDevice;
using wpd::driver::FindValue;
using wpd::driver::PropertySet;

constexpr std::uint32_t kPhone = 0x00010001;
constexpr auto kPatience = std::chrono::seconds(20);
// An object larger than what a whole-object reader buffers ahead of its client.
constexpr std::size_t kMoreThanReadAhead = 12 * 1024 * 1024;

struct Seen {
  GUID event;
  std::u16string objectId, name;
};

// Collects the events a driver raises.
class Sink {
 public:
  wpd::driver::EventSink Callback() {
    return [this](PropertySet event) {
      const auto text = [&](const PROPERTYKEY& key) {
        const wpd::driver::Value* value = FindValue(event, key);
        return value && value->get<std::u16string>() ? *value->get<std::u16string>() : std::u16string();
      };
      const GUID* id = FindValue(event, WPD_EVENT_PARAMETER_EVENT_ID)->get<GUID>();
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({*id, text(WPD_OBJECT_ID), text(WPD_OBJECT_NAME)});
      }
      arrived_.notify_all();
    };
  }
  // Waits until an event of this kind names objectId; false after kPatience.
  bool WaitFor(const GUID& event, const std::u16string& objectId) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kPatience, [&] { return Count(event, objectId) > 0; });
  }
  int CountOf(const GUID& event, const std::u16string& objectId) {
    std::lock_guard lock(mutex_);
    return Count(event, objectId);
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  int Count(const GUID& event, const std::u16string& objectId) const {
    int n = 0;
    for (const Seen& s : seen_) n += s.event == event && s.objectId == objectId;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Seen> seen_;
};

class MtpEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone->storages = {{.id = kPhone, .capacity = 1 << 30, .free = 1 << 29, .description = "Phone"}};
    dcim = phone->Add(kPhone, 0, "DCIM", true);
    driver->SetEventSink(sink.Callback());
    ASSERT_EQ(driver->Open(true), S_OK);
    std::vector<std::u16string> children;
    ASSERT_EQ(driver->EnumChildren(ObjectIdOfHandle(dcim), children), S_OK);
  }
  void TearDown() override { driver->Close(); }

  // Closes the session, and fails when that takes long.
  void CloseWithin(std::chrono::seconds limit) {
    auto closing = std::async(std::launch::async, [this] { driver->Close(); });
    EXPECT_EQ(closing.wait_for(limit), std::future_status::ready) << "the session did not close";
    closing.wait();
  }

  // A change made on the device that is announced after everything before it: once its event
  // has arrived, every earlier notification has been handled.
  void Barrier() {
    const std::uint32_t handle = phone->Add(kPhone, dcim, "barrier-" + std::to_string(++barriers), false, 1, true);
    ASSERT_TRUE(sink.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdOfHandle(handle)));
  }

  std::shared_ptr<ScriptedDevice> phone = std::make_shared<ScriptedDevice>();
  std::shared_ptr<MtpDevice> driver = MakeScriptedDevice(phone);
  Sink sink;
  std::uint32_t dcim = 0;
  int barriers = 0;
};

// A device that sends a follow-up notification right after each "added" answers nothing while
// that notification waits to be read; the driver reads the new object with a read still queued.
TEST_F(MtpEventsTest, EveryNotificationArrivesWhileTheDriverReadsWhatTheyName) {
  constexpr int kChanges = 150;
  std::vector<std::uint32_t> added, removed;
  std::thread adding([&] {
    for (int i = 0; i < kChanges; ++i) {
      const std::uint32_t handle = phone->Add(kPhone, dcim, "photo-" + std::to_string(i) + ".jpg", false, 10, true);
      phone->Notify(LIBMTP_EVENT_NONE, handle);  // "object info changed", as a responder sends it
      added.push_back(handle);
    }
  });
  adding.join();
  for (const std::uint32_t handle : added)
    ASSERT_TRUE(sink.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdOfHandle(handle))) << handle;
  std::thread removing([&] {
    for (std::size_t i = 0; i < added.size(); i += 3) {
      phone->Remove(added[i], true);
      removed.push_back(added[i]);
      phone->Add(kPhone, dcim, "more-" + std::to_string(i) + ".jpg", false, 10, true);
    }
  });
  removing.join();
  for (const std::uint32_t handle : removed)
    ASSERT_TRUE(sink.WaitFor(WPD_EVENT_OBJECT_REMOVED, ObjectIdOfHandle(handle))) << handle;
  EXPECT_EQ(phone->Stalls(), 0);
  CloseWithin(std::chrono::seconds(3));
  EXPECT_TRUE(phone->ClosedCleanly());
}

// A client whose calls follow each other without a pause and need no transaction (properties
// the driver knows) handles no USB events itself; the driver still reads the notifications.
TEST_F(MtpEventsTest, NotificationsArriveWhileAClientKeepsCalling) {
  std::atomic<bool> allArrived{false}, clientStopped{false};
  std::thread client([&] {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!allArrived && std::chrono::steady_clock::now() < until) {
      PropertySet values;
      EXPECT_EQ(driver->GetValues(u"DEVICE", nullptr, values), S_OK);
    }
    clientStopped = true;
  });
  std::vector<std::uint32_t> added;
  for (int i = 0; i < 20; ++i) added.push_back(phone->Add(kPhone, dcim, "busy-" + std::to_string(i), false, 1, true));
  bool arrived = true;
  for (const std::uint32_t handle : added)
    arrived = arrived && sink.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdOfHandle(handle));
  const bool clientStillCalling = !clientStopped;
  allArrived = true;
  client.join();
  EXPECT_TRUE(arrived);
  EXPECT_TRUE(clientStillCalling) << "the events came only once the client stopped";
  EXPECT_EQ(phone->Stalls(), 0);
}

// A device may still send notifications when asked to end the session; each is read, so the
// session ends at once.
TEST_F(MtpEventsTest, NotificationsSentWhileTheSessionEndsDoNotStallIt) {
  const std::uint32_t photo = phone->Add(kPhone, dcim, "late.jpg", false, 1);
  phone->NotifyAtClose(LIBMTP_EVENT_OBJECT_ADDED, photo);
  phone->NotifyAtClose(LIBMTP_EVENT_NONE, photo);
  CloseWithin(std::chrono::seconds(3));
  EXPECT_TRUE(phone->ClosedCleanly());
  EXPECT_EQ(phone->Stalls(), 0);
}

TEST_F(MtpEventsTest, TheDriversOwnChangesAreReportedOnce) {
  std::u16string folderId;
  ASSERT_EQ(driver->CreateObject({{WPD_OBJECT_PARENT_ID, ObjectIdOfHandle(dcim)},
                                  {WPD_OBJECT_NAME, std::u16string(u"Trips")},
                                  {WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER}},
                                 folderId),
            S_OK);
  ObjectRef folder;
  ASSERT_TRUE(ParseObjectId(folderId, folder));
  phone->Notify(LIBMTP_EVENT_OBJECT_ADDED, folder.id);  // the device tells of it too
  ASSERT_EQ(driver->Delete(folderId, false), S_OK);
  phone->Notify(LIBMTP_EVENT_OBJECT_REMOVED, folder.id);
  Barrier();
  EXPECT_EQ(sink.CountOf(WPD_EVENT_OBJECT_ADDED, folderId), 1);
  EXPECT_EQ(sink.CountOf(WPD_EVENT_OBJECT_REMOVED, folderId), 1);
}

TEST_F(MtpEventsTest, OnlyObjectsAClientCouldHaveSeenAreReportedRemoved) {
  const std::uint32_t unseen = phone->Add(kPhone, 0, "elsewhere.txt", false, 1);
  phone->Remove(unseen, true);
  Barrier();
  EXPECT_EQ(sink.CountOf(WPD_EVENT_OBJECT_REMOVED, ObjectIdOfHandle(unseen)), 0);
}

TEST_F(MtpEventsTest, AChangedObjectIsReadAgain) {
  const std::uint32_t note = phone->Add(kPhone, dcim, "note.txt", false, 1);
  std::vector<std::u16string> children;
  ASSERT_EQ(driver->EnumChildren(ObjectIdOfHandle(dcim), children), S_OK);
  phone->Rename(note, "renamed.txt");
  phone->Notify(LIBMTP_EVENT_NONE, note);
  ASSERT_TRUE(sink.WaitFor(WPD_EVENT_OBJECT_UPDATED, ObjectIdOfHandle(note)));
  for (const Seen& seen : sink.All())
    if (seen.event == WPD_EVENT_OBJECT_UPDATED) {
      EXPECT_EQ(seen.name, u"renamed.txt");
    }
}

TEST_F(MtpEventsTest, ADeviceThatLeavesIsReportedRemovedAndEndsTheSession) {
  phone->Unplug(2);
  ASSERT_TRUE(sink.WaitFor(WPD_EVENT_DEVICE_REMOVED, u"DEVICE"));
  PropertySet values;
  EXPECT_EQ(driver->GetValues(u"DEVICE", nullptr, values), kNotConnected);
  CloseWithin(std::chrono::seconds(3));
}

TEST_F(MtpEventsTest, WholeObjectReadsDeliverTheDevicesBytesAndHoldTheSession) {
  auto device = std::make_shared<ScriptedDevice>();
  device->info.canReadPartially = false;
  device->storages = phone->storages;
  // The transfer cannot end before the reader takes its data.
  const std::uint32_t file = device->Add(kPhone, 0, "video.mp4", false, kMoreThanReadAhead);
  auto mtp = MakeScriptedDevice(device);
  ASSERT_EQ(mtp->Open(false), S_OK);
  std::unique_ptr<wpd::driver::DataReader> reader;
  DWORD optimal = 0;
  ASSERT_EQ(mtp->OpenResource(ObjectIdOfHandle(file), WPD_RESOURCE_DEFAULT, reader, optimal), S_OK);
  PropertySet values;
  EXPECT_EQ(mtp->GetValues(u"DEVICE", nullptr, values), kBusy);
  std::string data(kMoreThanReadAhead + 1, '\0');
  ULONG read = 0, total = 0;
  while (SUCCEEDED(reader->Read(data.data() + total, 65536, read)) && read > 0) total += read;
  data.resize(total);
  EXPECT_EQ(data, device->DataOf(file));
  reader.reset();
  EXPECT_EQ(mtp->GetValues(u"DEVICE", nullptr, values), S_OK);
  mtp->Close();
}

// A pulled cable in the middle of a whole-object read: the reader gets what arrived, then the
// code of a device that is gone, and the session is over.
TEST_F(MtpEventsTest, ACablePulledDuringAWholeObjectReadSaysTheDeviceIsGone) {
  auto device = std::make_shared<ScriptedDevice>();
  device->info.canReadPartially = false;
  device->storages = phone->storages;
  const std::uint32_t file = device->Add(kPhone, 0, "video.mp4", false, kMoreThanReadAhead);
  auto mtp = MakeScriptedDevice(device);
  ASSERT_EQ(mtp->Open(false), S_OK);
  std::unique_ptr<wpd::driver::DataReader> reader;
  DWORD optimal = 0;
  ASSERT_EQ(mtp->OpenResource(ObjectIdOfHandle(file), WPD_RESOURCE_DEFAULT, reader, optimal), S_OK);
  std::vector<char> buffer(1024 * 1024);
  ULONG read = 0;
  ASSERT_EQ(reader->Read(buffer.data(), static_cast<ULONG>(buffer.size()), read), S_OK);
  device->Unplug(2);
  HRESULT hr = S_OK;
  std::size_t total = read;
  while (SUCCEEDED(hr = reader->Read(buffer.data(), static_cast<ULONG>(buffer.size()), read)) && read > 0)
    total += read;
  EXPECT_EQ(hr, kNotConnected);
  EXPECT_LT(total, kMoreThanReadAhead);
  reader.reset();
  PropertySet values;
  EXPECT_EQ(mtp->GetValues(u"DEVICE", nullptr, values), kNotConnected);
  mtp->Close();
}

}  // namespace
}  // namespace drivers::mtp
