// Cards that are mounted and unmounted while a program runs, in a mount namespace of the
// test's own: the program's discovery hears of it, and the manager's list follows.
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "drivers/folder/tests/FolderTestSupport.h"
#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

namespace fs = std::filesystem;

// Mounts a small file system where discovery looks for cards, waits for the news, and compares the
// manager's list before, during and after. Changes links the two sides: the registry's listener
// calls Note, and the test sleeps in WaitBeyond until the count passes a number it took earlier.
// The count has to be taken before the action that is expected to raise it.
class Changes {
 public:
  void Note() {
    std::lock_guard lock(mutex_);
    ++count_;
    arrived_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits until more than seen changes were noted; false after ten seconds without.
  bool WaitBeyond(int seen) {
    // The predicate is tested before sleeping as well, so a change noted between Count and this
    // call is not missed: with seen at 1 and the count already at 2 it returns at once.
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;
};

class DeviceArrivals : public ServiceTest {
 protected:
  // Clears the settings that could bring in other devices, as the test expects exactly zero or one
  // in the list.
  void SetUp() override {
    ServiceTest::SetUp();
    ::unsetenv("WPD_DEVICE_PATH");
    ::unsetenv("WPD_MOUNT_DISCOVERY");
    ::setenv("WPD_MTP_DISCOVERY", "off", 1);
  }
  // Takes the listener off the registry, so none is left over for the next test.
  void TearDown() override {
    ServiceContext::Current().Registry().SetChangeListener(nullptr);
    ::unsetenv("WPD_MTP_DISCOVERY");
    ServiceTest::TearDown();
  }

  static std::vector<std::u16string> Listed(IPortableDeviceManager* manager) {
    EXPECT_EQ(manager->RefreshDeviceList(), S_OK);
    DWORD count = 0;
    // The first call has no buffer and only gives the count; the second fills the array with
    // strings the caller must free.
    EXPECT_EQ(manager->GetDevices(nullptr, &count), S_OK);
    std::vector<LPWSTR> ids(count);
    EXPECT_EQ(manager->GetDevices(ids.data(), &count), S_OK);
    std::vector<std::u16string> listed;
    for (DWORD i = 0; i < count; ++i) {
      listed.emplace_back(ids[i]);
      CoTaskMemFree(ids[i]);
    }
    return listed;
  }
};

TEST_F(DeviceArrivals, ACardMountedAndUnmountedComesAndGoesFromTheList) {
  if (!drivers::folder::testing::PrivateMountNamespace())
    GTEST_SKIP() << "needs root and a mount namespace of its own to mount a card";
  const testsupport::TemporaryFolder media{"arrivals"};
  // The mount point lies two levels below the media root: a user's folder, then the card.
  const fs::path card = media.path() / "anna" / "CARD";
  fs::create_directories(card);
  drivers::DiscoveryOptions options;
  options.places.mediaRoots = {media.path().string() + "/"};
  // This folder is not created, so no desktop mounts are found in it.
  options.places.desktopMounts = (media.path() / "no-desktop").string();
  options.watch = true;
  auto& registry = ServiceContext::Current().Registry();
  registry.SetSources(drivers::StandardSources(options));
  Changes changes;
  registry.SetChangeListener([&] { changes.Note(); });

  ComPtr<IPortableDeviceManager> manager;
  ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.put())),
            S_OK);
  // The card's folder exists already but nothing is mounted on it, so it must not be listed.
  ASSERT_TRUE(Listed(manager.get()).empty());

  ASSERT_EQ(::mount("card", card.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  ASSERT_TRUE(changes.WaitBeyond(0)) << "no news of the card that was mounted";
  const std::vector<std::u16string> withCard = Listed(manager.get());
  ASSERT_EQ(withCard.size(), 1u);
  const std::u16string id = withCard[0];
  {
    // The device is released at the end of this block, before the unmount: a file still open on
    // the card would make umount fail as busy.
    auto device = OpenDevice(id);
    ASSERT_TRUE(device);
    EXPECT_EQ(Children(device.get(), WPD_DEVICE_OBJECT_ID).size(), 1u);
  }

  // Taken afresh because the mount may have been reported more than once.
  const int seen = changes.Count();
  ASSERT_EQ(::umount(card.c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(changes.WaitBeyond(seen)) << "no news of the card that was unmounted";
  EXPECT_TRUE(Listed(manager.get()).empty());
  ComPtr<IPortableDevice> gone;
  ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(gone.put())), S_OK);
  // The identifier was listed before, so the answer is not connected rather than not found.
  EXPECT_EQ(gone->Open(id.c_str(), ClientInfo().get()), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
}

}  // namespace
}  // namespace service_tests
