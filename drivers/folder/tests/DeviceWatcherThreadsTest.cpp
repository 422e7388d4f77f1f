// Mounts that come and go, in a mount namespace of the test's own: the watcher says so, and a
// new listing shows the change.
#include <fcntl.h>
#include <sys/mount.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "drivers/folder/DeviceWatcher.h"
#include "drivers/folder/MountDiscovery.h"
#include "drivers/folder/tests/FolderTestSupport.h"

namespace drivers::folder::testing {
namespace {

class Changes {
 public:
  void Note() {
    std::lock_guard lock(mutex_);
    ++count_;
    arrived_.notify_all();
  }
  // Waits until more than `seen` changes were noted; false after ten seconds without.
  bool WaitBeyond(int seen) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > seen; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;
};

std::vector<std::string> Listed(const MountPlaces& places) {
  std::vector<std::string> directories;
  for (const MountedDevice& device : FindMountedDevices(places)) directories.push_back(device.directory.string());
  return directories;
}

TEST(DeviceWatcher, AMountThatComesAndGoesIsReportedAndListed) {
  if (!PrivateMountNamespace()) GTEST_SKIP() << "needs root and a mount namespace of its own to mount a tmpfs";
  TempDirectory media;
  const fs::path card = media.path() / "anna" / "CARD";
  fs::create_directories(card);
  MountPlaces places;
  places.mediaRoots = {media.path().string() + "/"};
  places.desktopMounts = (media.path() / "no-desktop").string();
  ASSERT_TRUE(Listed(places).empty());

  Changes changes;
  DeviceWatcher watcher(places.mountTable, false, [&] { changes.Note(); });
  ASSERT_EQ(::mount("card", card.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  ASSERT_TRUE(changes.WaitBeyond(0)) << "no report of the new mount";
  EXPECT_EQ(Listed(places), std::vector<std::string>{card.string()});
  const int fd = ::open(card.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(FileSystemName(fd), "tmpfs") << "the type of the mount the directory is on";
  ::close(fd);

  const int seen = changes.Count();
  ASSERT_EQ(::umount(card.c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(changes.WaitBeyond(seen)) << "no report of the unmount";
  EXPECT_TRUE(Listed(places).empty());
}

// A table that is a plain file never changes by itself, and a table that is not there at all
// leaves nothing to watch: no report, and the watcher stops when asked.
TEST(DeviceWatcher, ATableThatCannotChangeReportsNothing) {
  TempDirectory directory;
  const fs::path table = directory.path() / "mountinfo";
  WriteFile(table, "36 28 8:17 / /media/a/CARD rw - vfat /dev/sdb1 rw\n");
  Changes changes;
  {
    DeviceWatcher plain(table, false, [&] { changes.Note(); });
    DeviceWatcher missing(directory.path() / "none", false, [&] { changes.Note(); });
    WriteFile(table, "");
    // Longer than the quiet moment a report waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_EQ(changes.Count(), 0);
}

}  // namespace
}  // namespace drivers::folder::testing
