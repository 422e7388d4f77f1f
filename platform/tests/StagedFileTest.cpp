// Files staged in a folder and named only when complete, over both ways of staging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/FileIo.h"
#include "platform/StagedFile.h"

namespace {

namespace fs = std::filesystem;
using platform::StagedFile;
using platform::Staging;

// A temporary name starts and ends with these two parts and has the process id and hex digits
// between them, as in ".~test-123-0123456789abcdef.part".
constexpr platform::TemporaryNaming kNaming{".~test-", ".part"};

// Each TEST_P body runs once for each Staging value, in a fresh folder that is emptied before and
// removed after it.
class StagedFileTest : public testing::TestWithParam<Staging> {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a "/": it would make a folder inside a folder that
    // TearDown leaves behind.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() / ("staged-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // StagedFile is given the folder as an open descriptor and not as a path, so this one must
    // stay open while files are staged.
    folder_.Reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }
  std::string Contents(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void Put(const std::string& name, const std::string& data) const { std::ofstream(dir_ / name) << data; }
  static void Write(StagedFile& file, const std::string& data) {
    std::size_t done = 0;
    // WriteAll answers 0 or an errno and reports through done how far it got.
    ASSERT_EQ(platform::WriteAll(file.fd(), data.data(), data.size(), done), 0);
  }

  fs::path dir_;
  platform::UniqueFd folder_;
};

TEST_P(StagedFileTest, TakesItsNameOnlyOnCommit) {
  Put("photo.jpg", "old");
  StagedFile file;
  ASSERT_EQ(file.Create(folder_.get(), "photo.jpg", 0644, kNaming, GetParam()), 0);
  Write(file, "new data");
  // Before the commit the earlier file is untouched, and an unnamed file has no entry at all.
  EXPECT_EQ(Contents("photo.jpg"), "old");
  // Named staging shows two entries, photo.jpg and the temporary name beside it.
  EXPECT_EQ(Entries().size(), GetParam() == Staging::Named ? 2u : 1u);
  ASSERT_EQ(file.Commit(true), 0);
  EXPECT_EQ(Contents("photo.jpg"), "new data");
  EXPECT_EQ(Entries(), std::set<std::string>{"photo.jpg"});
}

TEST_P(StagedFileTest, WithoutReplaceAnExistingNameStaysAndTheFileCanBeDiscarded) {
  StagedFile file;
  ASSERT_EQ(file.Create(folder_.get(), "a.txt", 0644, kNaming, GetParam()), 0);
  Write(file, "mine");
  // The other file appears after Create, so the clash can be noticed no earlier than in Commit,
  // which must refuse it and not replace the file.
  Put("a.txt", "someone else's");
  EXPECT_EQ(file.Commit(false), EEXIST);
  // A failed Commit leaves the staged file in place, so the caller can still decide about it; here
  // it is dropped, and its temporary name with it.
  file.Discard();
  EXPECT_EQ(Contents("a.txt"), "someone else's");
  EXPECT_EQ(Entries(), std::set<std::string>{"a.txt"});
}

TEST_P(StagedFileTest, AFileNeverCommittedLeavesNothing) {
  {
    // The inner block makes the destructor run before the folder is listed; neither Commit nor
    // Discard is called.
    StagedFile file;
    ASSERT_EQ(file.Create(folder_.get(), "gone.bin", 0644, kNaming, GetParam()), 0);
    Write(file, std::string(4096, 'x'));
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_P(StagedFileTest, NamesThatCanNeverBeGivenAreRefusedAtCreate) {
  fs::create_directory(dir_ / "folder");
  // 300 characters exceed the 255 bytes that common file systems allow for a name. The last name
  // is built with its length of 10, because otherwise the string would end at the embedded zero.
  const struct {
    std::string name;
    int error;
  } cases[] = {
      {"folder", EISDIR}, {std::string(300, 'n'), ENAMETOOLONG},    {"", EINVAL}, {"..", EINVAL},
      {"a/b", EINVAL},    {std::string("nul\0inside", 10), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    StagedFile file;
    EXPECT_EQ(file.Create(folder_.get(), c.name, 0644, kNaming, GetParam()), c.error);
    EXPECT_EQ(file.fd(), -1);
  }
  // The refused calls have left no temporary name beside the folder.
  EXPECT_EQ(Entries(), std::set<std::string>{"folder"});
}

// A child stages a file and is then ended by sig; what it leaves in the folder is returned.
std::set<std::string> LeftAfterSignal(const fs::path& dir, Staging staging, int sig) {
  int ready[2];
  if (::pipe(ready) != 0) return {"pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    StagedFile file;
    if (file.Create(folder, "big.bin", 0644, kNaming, staging) != 0) ::_exit(2);
    const std::string data(1 << 16, 'd');
    std::size_t done = 0;
    platform::WriteAll(file.fd(), data.data(), data.size(), done);
    (void)!::write(ready[1], "r", 1);
    // pause returns when a handler has run, so the loop keeps the child alive until a signal
    // really ends it.
    for (;;) ::pause();
  }
  char c = 0;
  ::close(ready[1]);
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::kill(child, sig);
  // Waiting for the child lets any clean-up on the signal finish before the folder is listed, and
  // reaps it so that its process id is free again.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Both signals can be caught, so even named staging has the chance to remove its temporary name
// before the process ends.
TEST_P(StagedFileTest, AProcessEndedBySignalLeavesNoTemporaryName) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_TRUE(LeftAfterSignal(dir_, GetParam(), sig).empty());
  }
}

// SIGKILL cannot be caught, so no clean-up runs. An unnamed file vanishes with its last
// descriptor, while a named one stays behind and must be recognised as stale, since its process is
// gone.
TEST_P(StagedFileTest, AKilledProcessLeavesNothingOrAStaleName) {
  const std::set<std::string> left = LeftAfterSignal(dir_, GetParam(), SIGKILL);
  if (GetParam() == Staging::UnnamedWherePossible) {
    EXPECT_TRUE(left.empty());
    return;
  }
  // Stops the test if the set is empty, because begin() is dereferenced next.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(platform::IsStaleTemporaryName(*left.begin(), kNaming));
}

INSTANTIATE_TEST_SUITE_P(Stagings, StagedFileTest, testing::Values(Staging::UnnamedWherePossible, Staging::Named),
                         [](const auto& info) { return info.param == Staging::Named ? "Named" : "Unnamed"; });

TEST(TemporaryNames, OnlyNamesOfProcessesThatAreGoneAreStale) {
  // Carries the id of this running process: it has the form of a temporary name, but its owner is
  // alive, so it must not count as stale.
  const std::string mine = ".~test-" + std::to_string(::getpid()) + "-0123456789abcdef.part";
  EXPECT_TRUE(platform::IsTemporaryName(mine, kNaming));
  EXPECT_FALSE(platform::IsStaleTemporaryName(mine, kNaming));
  // A process id above the kernel's limit belongs to no process.
  EXPECT_TRUE(platform::IsStaleTemporaryName(".~test-99999999-0123456789abcdef.part", kNaming));
  // Each name breaks the form in one place: no prefix at all, no process id, a letter within the
  // id, and a wrong ending after an id that no process has.
  for (const char* other : {"photo.jpg", ".~test-.part", ".~test-12x-00.part", ".~test-99999999-00.txt"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(platform::IsStaleTemporaryName(other, kNaming));
  }
}

}  // namespace
