#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "drivers/folder/tests/FolderTestSupport.h"

extern char** environ;

namespace drivers::folder::testing {
namespace {

using namespace std::chrono_literals;

struct Event {
  GUID id;
  std::u16string object, parent, persistent;
};

// Collects what the driver raises, from whichever thread.
class EventLog {
 public:
  wpd::driver::EventSink Sink() {
    return [this](PropertySet parameters) {
      Event event{};
      auto text = [&](const PROPERTYKEY& key) {
        const Value* value = wpd::driver::FindValue(parameters, key);
        return value && value->get<std::u16string>() ? *value->get<std::u16string>() : std::u16string();
      };
      if (const Value* id = wpd::driver::FindValue(parameters, WPD_EVENT_PARAMETER_EVENT_ID); id && id->get<GUID>())
        event.id = *id->get<GUID>();
      event.object = text(WPD_OBJECT_ID);
      event.parent = text(WPD_OBJECT_PARENT_ID);
      event.persistent = text(WPD_OBJECT_PERSISTENT_UNIQUE_ID);
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }

  // The first event of that kind for that object, waiting for it a while.
  std::optional<Event> WaitFor(const GUID& id, const std::u16string& object) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, 10s, [&] {
      for (const Event& event : events_)
        if (event.id == id && event.object == object) return found = event, true;
      return false;
    });
    return found;
  }

  std::size_t Count(const GUID& id, const std::u16string& object) {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const Event& event) { return event.id == id && event.object == object; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Runs a shell command line in another process; the paths are its arguments, never part of
// the command text.
void RunElsewhere(const char* script, const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                          const_cast<char*>("sh")};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
}

class FolderEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "DCIM");
    device_ = MakeDevice(dir_.path());
    device_->SetEventSink(log_.Sink());
    ASSERT_EQ(device_->Open(true), S_OK);
  }
  void TearDown() override { device_->Close(); }

  TempDirectory dir_;
  EventLog log_;
  std::shared_ptr<FolderDevice> device_;
};

TEST_F(FolderEvents, ChangesMadeOnDiskByAnotherProcessAreRaised) {
  const std::string root = dir_.path().string();
  RunElsewhere("printf 'photo' > \"$1/DCIM/IMG_0002.JPG\"", {root});
  const std::u16string photo = ObjectIdForPath("DCIM/IMG_0002.JPG");
  const std::optional<Event> added = log_.WaitFor(WPD_EVENT_OBJECT_ADDED, photo);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->parent, ObjectIdForPath("DCIM"));
  EXPECT_EQ(added->persistent, device_->PersistentIdOf(photo));

  // A folder made elsewhere is watched from then on.
  RunElsewhere("mkdir \"$1/Music\" && sleep 0.2 && printf 'x' > \"$1/Music/a.mp3\"", {root});
  EXPECT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("Music")));
  EXPECT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("Music/a.mp3")));

  RunElsewhere("touch -d '2020-01-01 00:00' \"$1/DCIM/IMG_0002.JPG\"", {root});
  EXPECT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_UPDATED, photo));
  RunElsewhere("rm \"$1/DCIM/IMG_0002.JPG\"", {root});
  EXPECT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_REMOVED, photo));
}

TEST_F(FolderEvents, AFileReplacedOnDiskByAFolderIsListedAnew) {
  // While every folder is watched the driver trusts what it listed until a change shows up.
  WriteFile(dir_.path() / "DCIM" / "clip", "old");
  const std::u16string clip = ObjectIdForPath("DCIM/clip");
  ASSERT_EQ(Children(*device_, ObjectIdForPath("DCIM")), std::vector<std::u16string>{clip});
  EXPECT_EQ(Children(*device_, clip), std::vector<std::u16string>{});

  RunElsewhere(
      "rm \"$1/DCIM/clip\" && mkdir \"$1/DCIM/clip\" && printf 'x' > \"$1/DCIM/clip/part1\" && mkdir \"$1/marker\"",
      {dir_.path().string()});
  // The watcher reports in order: once the marker is in, so is the replacement.
  ASSERT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("marker")));
  EXPECT_EQ(Children(*device_, clip), std::vector<std::u16string>{ObjectIdForPath("DCIM/clip/part1")});
}

TEST_F(FolderEvents, AFolderRenamedOnDiskIsNotReadUnderItsOldName) {
  // Objects read one after another from one folder share its descriptor, which would follow the
  // folder wherever it was moved.
  WriteFile(dir_.path() / "DCIM" / "a.jpg", "a");
  WriteFile(dir_.path() / "DCIM" / "b.jpg", "b");
  const std::u16string a = ObjectIdForPath("DCIM/a.jpg"), b = ObjectIdForPath("DCIM/b.jpg");
  PropertySet values;
  ASSERT_EQ(device_->GetValues(a, nullptr, values), S_OK);
  RunElsewhere("mv \"$1/DCIM\" \"$1/Camera\"", {dir_.path().string()});
  ASSERT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("Camera")));
  EXPECT_EQ(device_->GetValues(b, nullptr, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(device_->GetValues(ObjectIdForPath("Camera/b.jpg"), nullptr, values), S_OK);
}

TEST_F(FolderEvents, ChangesThroughTheDeviceAreRaisedOnce) {
  PropertySet folder;
  folder.emplace_back(WPD_OBJECT_PARENT_ID, std::u16string(u"STORAGE"));
  folder.emplace_back(WPD_OBJECT_NAME, std::u16string(u"Albums"));
  folder.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER);
  std::u16string albums, song;
  ASSERT_EQ(device_->CreateObject(folder, albums), S_OK);
  ASSERT_EQ(Transfer(*device_, FileProperties(albums, u"song.mp3"), "tune", song), S_OK);
  ASSERT_EQ(device_->Delete(song, false), S_OK);
  ASSERT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_REMOVED, song));
  // A change made on disk afterwards has arrived, so the watcher has seen the earlier ones too.
  RunElsewhere("mkdir \"$1/marker\"", {dir_.path().string()});
  ASSERT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("marker")));
  EXPECT_EQ(log_.Count(WPD_EVENT_OBJECT_ADDED, albums), 1u);
  EXPECT_EQ(log_.Count(WPD_EVENT_OBJECT_ADDED, song), 1u);
  EXPECT_EQ(log_.Count(WPD_EVENT_OBJECT_REMOVED, song), 1u);
}

TEST_F(FolderEvents, TheDirectoryGoingAwayRemovesTheDevice) {
  RunElsewhere("mv \"$1\" \"$1.gone\"", {dir_.path().string()});
  EXPECT_TRUE(log_.WaitFor(WPD_EVENT_DEVICE_REMOVED, u"DEVICE"));
  fs::rename(dir_.path().string() + ".gone", dir_.path());
}

// A card with a DCIM folder, its device opened with its events logged, and DCIM's identifier
// (empty when the device could not be opened or listed).
struct OpenedCard {
  explicit OpenedCard(const fs::path& root) {
    fs::create_directories(root / "DCIM");
    device = MakeDevice(root);
    device->SetEventSink(log.Sink());
    if (device->Open(false) == S_OK) dcim = ChildNamed(*device, u"STORAGE", "DCIM");
  }

  EventLog log;
  std::shared_ptr<FolderDevice> device;
  std::u16string dcim;
};

TEST(FolderDeviceGone, WhatWasListedIsGoneTheMomentTheDirectoryIs) {
  // A new batch of calls right after the directory went, before the watcher can have said so,
  // is not answered from what was listed.
  struct Case {
    const char* how;
    const char* script;  // $1 is the device's directory, $2 a folder beside it
  };
  const Case cases[] = {
      {"removed", "rm -r \"$1\""},
      {"moved away", "mv \"$1\" \"$1.gone\""},
      {"replaced by a link", "mv \"$1\" \"$1.gone\" && ln -s \"$2\" \"$1\""},
  };
  const HRESULT gone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  const KeyList name{WPD_OBJECT_NAME};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDirectory dir;
    const fs::path root = dir.path() / "card", other = dir.path() / "other";
    fs::create_directories(other / "DCIM");
    OpenedCard card(root);
    ASSERT_FALSE(card.dcim.empty());
    const std::u16string& dcim = card.dcim;
    FolderDevice* const device = card.device.get();

    RunElsewhere(c.script, {root.string(), other.string()});
    device->BatchStarts();  // as the service says when a Next hands out identifiers
    PropertySet values;
    EXPECT_EQ(device->GetValues(dcim, &name, values), gone);
    std::vector<std::u16string> children;
    EXPECT_EQ(device->EnumChildren(dcim, children), gone);
    device->Close();
  }
}

TEST(FolderDeviceGone, ADirectoryRemovedRightAfterACheckIsGoneAtTheNextBatch) {
  // The directory is held open, so the kernel says nothing on its own watch, and it was found at
  // its path a moment ago, so the path is not looked at again yet.
  TempDirectory dir;
  const fs::path root = dir.path() / "card";
  OpenedCard card(root);
  ASSERT_FALSE(card.dcim.empty());
  FolderDevice* const device = card.device.get();
  fs::remove(root / "DCIM");
  ASSERT_TRUE(card.log.WaitFor(WPD_EVENT_OBJECT_REMOVED, card.dcim));
  const KeyList name{WPD_OBJECT_NAME};
  PropertySet values;
  std::this_thread::sleep_for(100ms);
  device->BatchStarts();
  ASSERT_EQ(device->GetValues(u"STORAGE", &name, values), S_OK);
  fs::remove(root);
  device->BatchStarts();
  EXPECT_EQ(device->GetValues(u"STORAGE", &name, values), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  device->Close();
}

TEST(FolderDeviceGone, ADirectoryWhoseParentIsRenamedIsGoneWithinAMoment) {
  // Nothing is notified on the directory's own watch when a folder above it is renamed: the
  // look at its path, made again soon while calls go on, finds it gone.
  TempDirectory dir;
  const fs::path root = dir.path() / "parent" / "card";
  OpenedCard card(root);
  ASSERT_FALSE(card.dcim.empty());
  const std::u16string& dcim = card.dcim;
  FolderDevice* const device = card.device.get();
  fs::rename(dir.path() / "parent", dir.path() / "renamed");
  const KeyList name{WPD_OBJECT_NAME};
  PropertySet values;
  HRESULT hr = S_OK;
  // Calls keep coming, so the descriptors of the batch stay open all along.
  for (int call = 0; call < 100 && hr == S_OK; ++call) {
    std::this_thread::sleep_for(10ms);
    device->BatchStarts();
    hr = device->GetValues(dcim, &name, values);
  }
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  device->Close();
}

TEST_F(FolderEvents, AFolderThatArrivesWithContentAnnouncesAllOfIt) {
  struct Case {
    const char* how;
    const char* script;  // $1 is the device's directory, $2 one outside it
    std::string top;
  };
  const Case cases[] = {
      {"made with its parents", "mkdir -p \"$1/made/inner\" && printf x > \"$1/made/inner/f\"", "made"},
      {"moved in", "mkdir -p \"$2/moved/inner\" && printf x > \"$2/moved/inner/f\" && mv \"$2/moved\" \"$1/moved\"",
       "moved"},
  };
  TempDirectory outside;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    RunElsewhere(c.script, {dir_.path().string(), outside.path().string()});
    for (const std::string& path : {c.top, c.top + "/inner", c.top + "/inner/f"})
      EXPECT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath(path))) << path;
  }
  // Once a later change is in, every notification of the arrivals has been seen: each object
  // was announced once, though it was both found by the watcher and notified by the kernel.
  RunElsewhere("mkdir \"$1/marker\"", {dir_.path().string()});
  ASSERT_TRUE(log_.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("marker")));
  for (const Case& c : cases)
    for (const std::string& path : {c.top, c.top + "/inner", c.top + "/inner/f"})
      EXPECT_EQ(log_.Count(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath(path)), 1u) << path;
}

TEST(FolderDeviceFlood, ChangesTheKernelCouldNotKeepAreAReset) {
  // The kernel keeps this many notifications for a reader; each new file makes two.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 0;
  if (!(limitFile >> limit) || limit > 1'000'000) GTEST_SKIP() << "no small limit of queued notifications here";
  TempDirectory dir;
  auto device = MakeDevice(dir.path());
  // The first change holds the watcher's thread until the flood is over.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false, reset = false;
  device->SetEventSink([&](PropertySet parameters) {
    const Value* id = wpd::driver::FindValue(parameters, WPD_EVENT_PARAMETER_EVENT_ID);
    std::unique_lock lock(mutex);
    if (id && id->get<GUID>() && *id->get<GUID>() == WPD_EVENT_DEVICE_RESET) reset = true;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  ASSERT_EQ(device->Open(false), S_OK);
  WriteFile(dir.path() / "first", "x");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  for (std::size_t i = 0; i < limit / 2 + 100; ++i) {
    UniqueFd fd(::open((dir.path() / std::string("f").append(std::to_string(i))).c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
  }
  // Made while the queue is full: nothing tells of it, so it is never watched.
  fs::create_directory(dir.path() / "late");
  WriteFile(dir.path() / "late" / "clip", "x");
  {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return reset; }));
  }
  // What is listed of it is believed for a moment only, as where nothing watches.
  const std::u16string late = ObjectIdForPath("late"), clip = ObjectIdForPath("late/clip");
  EXPECT_EQ(Children(*device, late), std::vector<std::u16string>{clip});
  EXPECT_EQ(Children(*device, clip), std::vector<std::u16string>{});
  fs::remove(dir.path() / "late" / "clip");
  fs::create_directory(dir.path() / "late" / "clip");
  WriteFile(dir.path() / "late" / "clip" / "part", "x");
  std::this_thread::sleep_for(1100ms);
  device->BatchStarts();
  EXPECT_EQ(Children(*device, clip), std::vector<std::u16string>{ObjectIdForPath("late/clip/part")});
  device->Close();
}

TEST_F(FolderEvents, FoldersDeeperThanTheDescriptorLimitAreWatched) {
  // Far more levels than the process may hold descriptors at once.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 128);
  std::string deep = "DCIM";
  for (rlim_t level = 0; level < tight.rlim_cur + 50; ++level) deep += "/d";
  fs::create_directories(dir_.path() / deep);
  device_->Close();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ASSERT_EQ(device_->Open(true), S_OK);
  // The walk is done once a change in the deepest folder is seen.
  const std::u16string file = ObjectIdForPath(deep + "/f");
  for (int attempt = 0; attempt < 100 && log_.Count(WPD_EVENT_OBJECT_ADDED, file) == 0; ++attempt) {
    RunElsewhere("rm -f \"$1/f\" && printf x > \"$1/f\"", {(dir_.path() / deep).string()});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GE(log_.Count(WPD_EVENT_OBJECT_ADDED, file), 1u);
}

// Standard error into a file, for as long as the object lives. The file is read through a
// descriptor opened beforehand, so reading needs none while descriptors are scarce.
class CapturedStandardError {
 public:
  explicit CapturedStandardError(const fs::path& file) : saved_(::dup(2)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    reader_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~CapturedStandardError() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(reader_);
  }
  // What was written, once it holds text or after a while.
  std::string WaitForText(const std::string& text) {
    for (int attempt = 0; attempt < 100 && Text().find(text) == std::string::npos; ++attempt)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(200ms);  // and anything written soon after
    return Text();
  }

 private:
  std::string Text() const {
    char buffer[4096];
    const ssize_t length = ::pread(reader_, buffer, sizeof buffer, 0);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
  }

  int saved_;
  int reader_ = -1;
};

TEST(FolderWatcherLimits, FoldersThatCannotBeWatchedAreSaidOnce) {
  TempDirectory dir, logs;
  for (const char* folder : {"a/deeper/still", "b/deeper", "c"}) fs::create_directories(dir.path() / folder);
  auto device = MakeDevice(dir.path());
  device->SetEventSink([](PropertySet) {});
  CapturedStandardError captured(logs.path() / "stderr");
  // Descriptors are numbered from the lowest free one. With the gaps below the highest one in
  // use filled, and this limit, the device opens and watches its root, and runs out when it
  // opens the folders below.
  int highest = 2;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  std::vector<UniqueFd> fillers;
  int lowest = -1;
  while (lowest < 0) {
    UniqueFd fd(::dup(0));
    ASSERT_TRUE(fd);
    if (fd.get() > highest)
      lowest = fd.get();
    else
      fillers.push_back(std::move(fd));
  }
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const HRESULT opened = device->Open(false);
  const std::string said = captured.WaitForText("cannot watch");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(opened, S_OK);
  std::size_t lines = 0;
  for (std::size_t at = said.find("cannot watch"); at != std::string::npos; at = said.find("cannot watch", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << said;
  EXPECT_NE(said.find(dir.path().string()), std::string::npos) << said;
  device->Close();
}

// A card is a tmpfs mounted in this process's own mount namespace.
class FolderEject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateMountNamespace()) GTEST_SKIP() << "needs root and a mount namespace of its own to mount a card";
    card_ = dir_.path() / "CARD";
    fs::create_directories(card_);
    Insert();
  }
  void Insert() {
    ASSERT_EQ(::mount("card", card_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    dir_.AddMount(card_);
    fs::create_directories(card_ / "DCIM" / "100CAMERA");
    WriteFile(card_ / "DCIM" / "100CAMERA" / "IMG_0001.JPG", "jpeg");
  }
  // Unmounts as a desktop does: a busy card is refused, not detached. Tries for a while, since
  // a device keeps what it opened until its calls pause.
  int Eject() {
    int error = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::umount2(card_.c_str(), 0) == 0) return 0;
      error = errno;
      std::this_thread::sleep_for(50ms);
    }
    return error;
  }
  void WalkAndRead(FolderDevice& device) {
    const std::u16string dcim = ChildNamed(device, u"STORAGE", "DCIM");
    const std::u16string camera = ChildNamed(device, dcim, "100CAMERA");
    const std::u16string photo = ChildNamed(device, camera, "IMG_0001.JPG");
    std::string data;
    ASSERT_EQ(ReadAll(device, photo, data), S_OK);
    EXPECT_EQ(data, "jpeg");
    PropertySet values;
    EXPECT_EQ(device.GetValues(photo, nullptr, values), S_OK);
  }

  TempDirectory dir_;
  fs::path card_;
};

TEST_F(FolderEject, ACardCanBeEjectedWhileListedAndWhileOpenAndIdle) {
  EventLog log;
  auto device = std::make_shared<FolderDevice>(FolderDeviceOptions{card_, FolderKind::RemovableMedia, u"CARD"});
  device->SetEventSink(log.Sink());
  std::u16string name;
  ASSERT_EQ(device->GetManagerString(wpd::driver::ManagerString::FriendlyName, name), S_OK);
  // Listed only.
  ASSERT_EQ(Eject(), 0) << std::strerror(Eject());
  ASSERT_EQ(device->Open(false), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));

  // Put back in, opened, walked and read from, then left alone.
  Insert();
  ASSERT_EQ(device->Open(false), S_OK);
  WalkAndRead(*device);
  const int ejected = Eject();
  ASSERT_EQ(ejected, 0) << std::strerror(ejected);
  EXPECT_TRUE(log.WaitFor(WPD_EVENT_DEVICE_REMOVED, u"DEVICE"));
  std::vector<std::u16string> children;
  EXPECT_EQ(device->EnumChildren(u"STORAGE", children), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
  device->Close();

  // And it works again once it is back.
  Insert();
  ASSERT_EQ(device->Open(false), S_OK);
  WalkAndRead(*device);
  device->Close();
  EXPECT_EQ(Eject(), 0);
}

// A storage that appears on a phone (a card put in) is announced below the device, and what
// arrives in it below that storage.
TEST(PhoneStorageEvents, ANewStorageIsAnnouncedBelowTheDevice) {
  TempDirectory dir;
  fs::create_directories(dir.path() / "Internal storage");
  EventLog log;
  auto phone = std::make_shared<FolderDevice>(FolderDeviceOptions{dir.path(), FolderKind::Phone, u"Phone"});
  phone->SetEventSink(log.Sink());
  ASSERT_EQ(phone->Open(false), S_OK);
  RunElsewhere("mkdir \"$1/SD card\" && printf x > \"$1/SD card/a.txt\"", {dir.path().string()});
  const std::u16string card = ObjectIdForPath("SD card");
  const std::optional<Event> added = log.WaitFor(WPD_EVENT_OBJECT_ADDED, card);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->parent, u"DEVICE");
  const std::optional<Event> file = log.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("SD card/a.txt"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent, card);
  phone->Close();
}

// Programs open a device again right after closing it. The watcher of the first Open serves the
// next one; meanwhile changes only make what was listed stale, and nobody is told of them.
TEST(FolderWatcherKept, AChangeWhileClosedIsNotRaisedButShowsAfterTheNextOpen) {
  TempDirectory dir;
  WriteFile(dir.path() / "clip", "old");
  EventLog log;
  auto device = MakeDevice(dir.path());
  device->SetEventSink(log.Sink());
  auto inotifyDescriptors = [] {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd"))
      if (fs::read_symlink(fd.path(), error).string() == "anon_inode:inotify") ++count;
    return count;
  };
  const std::u16string clip = ObjectIdForPath("clip"), part = ObjectIdForPath("clip/part1");
  ASSERT_EQ(device->Open(false), S_OK);
  ASSERT_EQ(Children(*device, u"STORAGE"), std::vector<std::u16string>{clip});
  EXPECT_EQ(Children(*device, clip), std::vector<std::u16string>{});
  device->Close();
  RunElsewhere("rm \"$1/clip\" && mkdir \"$1/clip\" && printf x > \"$1/clip/part1\"", {dir.path().string()});
  std::this_thread::sleep_for(200ms);  // for the watcher to see it before the device opens again
  ASSERT_EQ(device->Open(false), S_OK);
  EXPECT_EQ(Children(*device, clip), std::vector<std::u16string>{part});
  RunElsewhere("mkdir \"$1/marker\"", {dir.path().string()});
  ASSERT_TRUE(log.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("marker")));
  EXPECT_EQ(log.Count(WPD_EVENT_OBJECT_ADDED, clip), 0u);
  EXPECT_EQ(log.Count(WPD_EVENT_OBJECT_ADDED, part), 0u);
  EXPECT_EQ(inotifyDescriptors(), 1u);
  device->Close();
  // Nobody opens it again: the watcher goes after a moment.
  for (int wait = 0; wait < 100 && inotifyDescriptors() > 0; ++wait) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inotifyDescriptors(), 0u);
}

// What a device that has never listed anything, and so holds nothing read before, answers.
struct Answer {
  HRESULT hr;
  std::vector<std::u16string> children;
  bool operator==(const Answer&) const = default;
};
Answer FreshAnswer(const fs::path& root, const std::u16string& folder) {
  Answer answer{};
  answer.hr = MakeDevice(root)->EnumChildren(folder, answer.children);
  return answer;
}
Answer AnswerOf(FolderDevice& device, const std::u16string& folder) {
  Answer answer{};
  answer.hr = device.EnumChildren(folder, answer.children);
  return answer;
}
std::string Show(const Answer& answer) {
  std::string text = std::to_string(static_cast<unsigned>(answer.hr));
  for (const std::u16string& child : answer.children) text += " " + U8(child);
  return text;
}

// The folders of a walk are read while it is busy with the ones before them. What was read that
// way is not what the walk shows once the disk changed, however the folder changed.
TEST(FolderReadAhead, AChangeOnDiskAfterAFolderWasReadAheadShowsInTheWalk) {
  struct Case {
    const char* how;
    const char* script;  // $1 is the device's directory
    const char* asked;   // the folder the walk asks for next
  };
  const Case cases[] = {
      {"a file added", "printf x > \"$1/A/new.jpg\"", "A"},
      {"a file removed", "rm \"$1/A/a.jpg\"", "A"},
      {"the folder removed", "rm -r \"$1/A\"", "A"},
      {"the folder renamed", "mv \"$1/A\" \"$1/Z\"", "A"},
      {"the folder replaced by a link", "mv \"$1/A\" \"$1/Z\" && ln -s Z \"$1/A\"", "A"},
      {"the folder replaced by another", "mv \"$1/A\" \"$1/Z\" && mkdir \"$1/A\" && printf x > \"$1/A/b.jpg\"", "A"},
      {"a folder further down replaced by a link", "rm -r \"$1/A/sub\" && ln -s ../B \"$1/A/sub\"", "A/sub"},
      {"a folder further down renamed", "mv \"$1/A/sub\" \"$1/A/moved\"", "A/sub"},
      {"a file added further on", "printf x > \"$1/B/new.jpg\"", "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDirectory dir;
    const fs::path& root = dir.path();
    fs::create_directories(root / "A" / "sub");
    fs::create_directories(root / "B");
    WriteFile(root / "A" / "a.jpg", "a");
    WriteFile(root / "A" / "sub" / "s.jpg", "s");
    WriteFile(root / "B" / "b.jpg", "b");
    EventLog log;
    auto device = MakeDevice(root);
    device->SetEventSink(log.Sink());
    ASSERT_EQ(device->Open(false), S_OK);
    // The walk has begun: the storage and A are listed, and what comes next is read meanwhile.
    ASSERT_EQ(Children(*device, u"STORAGE").size(), 2u);
    const std::string asked = c.asked;
    if (asked != "A") ASSERT_EQ(Children(*device, ObjectIdForPath("A")).size(), 2u);
    RunElsewhere((std::string(c.script) + " && mkdir \"$1/marker\"").c_str(), {root.string()});
    ASSERT_TRUE(log.WaitFor(WPD_EVENT_OBJECT_ADDED, ObjectIdForPath("marker")));
    device->BatchStarts();
    // Going on, and walking again from the top.
    const std::u16string folder = ObjectIdForPath(asked);
    EXPECT_EQ(AnswerOf(*device, folder), FreshAnswer(root, folder)) << Show(AnswerOf(*device, folder));
    Children(*device, u"STORAGE");
    if (asked != "A") Children(*device, ObjectIdForPath("A"));
    EXPECT_EQ(AnswerOf(*device, folder), FreshAnswer(root, folder));
    device->Close();
  }
}

// A tree with what a folder device shows and what it leaves out, walked in different orders by
// a client: each folder's children are what the disk holds, whatever was read ahead.
TEST(FolderReadAhead, WalksInAnyOrderListWhatIsOnDisk) {
  TempDirectory dir;
  const fs::path& root = dir.path();
  for (const char* folder : {"a/a1/a11", "a/a2", "a/A2", "b/b1", "c", "d/d1/d11/d111"})
    fs::create_directories(root / folder);
  for (const char* file : {"a/f", "a/a1/f", "a/a1/a11/f", "b/b1/f", "d/d1/d11/d111/f", "top"})
    WriteFile(root / file, "x");
  fs::create_directory_symlink("../b", root / "a" / "link");
  ASSERT_EQ(::mkfifo((root / "c" / "fifo").c_str(), 0600), 0);
  // Every folder of the tree, in the orders walks come to them.
  using Order = std::vector<std::string>;
  const Order depthFirst{"",     "a", "a/A2", "a/a1", "a/a1/a11", "a/a2",         "b",
                         "b/b1", "c", "d",    "d/d1", "d/d1/d11", "d/d1/d11/d111"};
  const Order breadthFirst{"",     "a",    "b",    "c",        "d",        "a/A2",         "a/a1",
                           "a/a2", "b/b1", "d/d1", "a/a1/a11", "d/d1/d11", "d/d1/d11/d111"};
  const Order backwards(depthFirst.rbegin(), depthFirst.rend());
  const Order skipping{"", "a", "a/a2", "b/b1", "d", "d/d1/d11/d111", "a/a1/a11", "c"};
  for (const Order* order : {&depthFirst, &breadthFirst, &backwards, &skipping}) {
    EventLog log;
    auto device = MakeDevice(root);
    device->SetEventSink(log.Sink());
    ASSERT_EQ(device->Open(false), S_OK);
    for (int round = 0; round < 2; ++round)
      for (const std::string& folder : *order) {
        SCOPED_TRACE(folder);
        const std::u16string id = folder.empty() ? std::u16string(u"STORAGE") : ObjectIdForPath(folder);
        const Answer answer = AnswerOf(*device, id);
        EXPECT_EQ(answer, FreshAnswer(root, id)) << Show(answer);
        // Each child is asked for its name, as walks do.
        for (const std::u16string& child : answer.children) EXPECT_FALSE(NameOf(*device, child).empty());
      }
    device->Close();
  }
}

// The descriptors this process holds of what lies in directory or below it.
std::size_t OpenDescriptors(const fs::path& directory) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (!error && target.rfind(directory.string(), 0) == 0) ++count;
  }
  return count;
}

// Reading ahead holds a few folders open, however wide or deep the tree, and none once the
// device is closed.
TEST(FolderReadAhead, AFewFoldersAreHeldOpenAndNoneAfterClose) {
  struct Case {
    const char* shape;
    std::vector<std::string> folders;
  };
  Case wide{"wide", {}}, deep{"deep", {}};
  for (int i = 0; i < 300; ++i) wide.folders.push_back("wide/" + std::to_string(1000 + i));
  std::string path = "deep";
  for (int level = 0; level < 300; ++level) path += "/d";
  deep.folders.push_back(path);
  for (const Case& c : {wide, deep}) {
    SCOPED_TRACE(c.shape);
    TempDirectory dir;
    for (const std::string& folder : c.folders) fs::create_directories(dir.path() / folder);
    EventLog log;
    auto device = MakeDevice(dir.path());
    device->SetEventSink(log.Sink());
    ASSERT_EQ(device->Open(false), S_OK);
    // Depth first, as a walk goes, looking at the descriptors after each folder; the wide
    // folders are looked at for a while first, with the read-ahead running on its own.
    std::size_t most = 0;
    std::vector<std::u16string> pending{u"STORAGE"};
    std::size_t folders = 0;
    while (!pending.empty()) {
      const std::u16string folder = pending.back();
      pending.pop_back();
      const std::vector<std::u16string> children = Children(*device, folder);
      ++folders;
      for (int look = 0; look < (folders == 3 ? 40 : 1); ++look) {
        most = std::max(most, OpenDescriptors(dir.path()));
        if (folders == 3) std::this_thread::sleep_for(5ms);
      }
      pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    EXPECT_EQ(folders, 302u);
    EXPECT_LT(most, 64u);
    device->Close();
    EXPECT_EQ(OpenDescriptors(dir.path()), 0u);
  }
}

}  // namespace
}  // namespace drivers::folder::testing
