#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace drivers::folder::testing
