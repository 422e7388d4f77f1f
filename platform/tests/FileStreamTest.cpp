// IStream over files: the modes the programs use, data in and out, and failures as Win32 codes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/ComRuntime.h"
#include "platform/SystemServices.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own and compares the number of live COM objects before and after
// it. The streams are locals of the test body, so they are gone when TearDown runs, and one that
// leaked a reference fails the test there.
class FileStreams : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(platform::LiveComObjects(), liveAtStart_); }
  std::u16string Path(const std::string& name) const { return platform::FromUtf8((dir_ / name).string()); }
  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  // The order of these members matters: they are initialised as declared, and dir_ reads its path
  // from folder_.
  const testsupport::TemporaryFolder folder_{"file-streams"};
  const fs::path dir_ = folder_.path();
  const long liveAtStart_ = platform::LiveComObjects();
};

TEST_F(FileStreams, CreateWriteCommitAndStat) {
  WriteFile(dir_ / "写真.jpg", "old contents that are longer");
  ComPtr<IStream> stream;
  ASSERT_EQ(SHCreateStreamOnFileEx(Path("写真.jpg").c_str(), STGM_CREATE | STGM_WRITE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                   nullptr, stream.put()),
            S_OK);
  const std::string data(100000, 'x');
  ULONG written = 0;
  ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(data.size()), &written), S_OK);
  EXPECT_EQ(written, data.size());
  ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);

  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  // Stat hands over a name in task memory that the caller must free. The owner has to take it
  // before the second Stat call, which overwrites the pointer in stat.
  platform::TaskMemString name(stat.pwcsName);
  EXPECT_EQ(std::u16string(stat.pwcsName), u"写真.jpg");
  EXPECT_EQ(stat.cbSize.QuadPart, data.size());
  EXPECT_EQ(stat.type, STGTY_STREAM);
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.pwcsName, nullptr);

  char byte = 0;
  // Any value but 0 will do: it shows that Read sets the count even when it refuses.
  ULONG read = 7;
  EXPECT_EQ(stream->Read(&byte, 1, &read), STG_E_ACCESSDENIED) << "a write-only stream";
  EXPECT_EQ(read, 0u);
  // The writer is released before the file is read back through its path.
  stream.reset();
  EXPECT_EQ(Contents(dir_ / "写真.jpg"), data) << "replaced, not appended";
}

// Large writes have the disk start on the data as they go; that must cost no byte and no
// failure, on a file as on a descriptor whose data cannot be sent ahead.
TEST_F(FileStreams, LargeWritesArriveWholeOnAFileAndOnAPipe) {
  // 17 MiB and 5 bytes, that is 17825797: writeAll sends seventeen full chunks of 1 MiB and then
  // one of 5 bytes, so the short tail is covered too.
  std::string data((std::size_t{17} << 20) + 5, '\0');
  // The bytes run 0, 18, 37, 56 and repeat after 1792 of them. That length does not divide 1 MiB,
  // so neighbouring chunks differ and swapping or repeating one would show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 / 7);
  // A failed ASSERT in here leaves the lambda but not the test, so the callers still compare the
  // whole contents afterwards.
  auto writeAll = [&](IStream* stream, bool durable) {
    for (std::size_t at = 0; at < data.size(); at += std::size_t{1} << 20) {
      const auto size = static_cast<ULONG>(std::min(data.size() - at, std::size_t{1} << 20));
      ULONG written = 0;
      ASSERT_EQ(stream->Write(data.data() + at, size, &written), S_OK) << "at " << at;
      ASSERT_EQ(written, size) << "at " << at;
    }
    if (durable) {
      EXPECT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
    }
  };

  {
    ComPtr<IStream> stream;
    ASSERT_EQ(SHCreateStreamOnFileEx(Path("large.bin").c_str(), STGM_CREATE | STGM_WRITE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                     nullptr, stream.put()),
              S_OK);
    writeAll(stream.get(), true);
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 17 MiB strings.
  EXPECT_TRUE(Contents(dir_ / "large.bin") == data) << "the file";

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string drained;
  // The pipe holds far less than the data, so the reader must run alongside the writes; without it
  // Write would block once the pipe was full.
  std::thread reader([&] {
    char buffer[65536];
    // read gives 0 when the last writing end is closed and a negative number on an error; either
    // one ends the loop.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) drained.append(buffer, static_cast<size_t>(n));
    ::close(ends[0]);
  });
  {
    ComPtr<IStream> stream;
    EXPECT_EQ(platform::CreateStreamOnDescriptor(ends[1], STGM_WRITE, u"pipe", stream.put()), S_OK);
    if (stream) writeAll(stream.get(), false);
  }  // the stream closes the writing end: the reader sees the end
  reader.join();
  EXPECT_TRUE(drained == data) << "the pipe";
}

TEST_F(FileStreams, ReadUntilZeroBytesDeliversAllData) {
  std::string data;
  for (int i = 0; i < 70000; ++i) data += static_cast<char>(i * 7);
  WriteFile(dir_ / "data.bin", data);
  ComPtr<IStream> stream;
  ASSERT_EQ(
      SHCreateStreamOnFileEx(Path("data.bin").c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, stream.put()),
      S_OK);
  std::string got;
  char buffer[4096];
  // The end of the data is S_OK with a count of 0, not a failure code. With full reads, 70000
  // bytes arrive as 17 blocks of 4096, one of 368, and then the empty read that ends the loop.
  for (;;) {
    ULONG read = 0;
    ASSERT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
    if (read == 0) break;
    got.append(buffer, read);
  }
  EXPECT_EQ(got, data);
  ULONG written = 9;
  EXPECT_EQ(stream->Write("x", 1, &written), STG_E_ACCESSDENIED) << "a read-only stream";

  ULARGE_INTEGER position{};
  ASSERT_EQ(stream->Seek(LARGE_INTEGER{-10}, STREAM_SEEK_END, &position), S_OK);
  // Ten bytes back from the end of 70000 is position 69990.
  EXPECT_EQ(position.QuadPart, data.size() - 10);
  // A position before the start is refused, and so is an origin that is none of the three
  // STREAM_SEEK values.
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{-1}, STREAM_SEEK_SET, &position), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{0}, 7, &position), STG_E_INVALIDFUNCTION);
}

TEST_F(FileStreams, FailuresAreTheWin32CodesOfThePath) {
  WriteFile(dir_ / "exists.txt", "x");
  fs::create_directories(dir_ / "folder");
  // create is passed on as its own argument: with TRUE an existing file is an error, whereas
  // STGM_CREATE in mode replaces it.
  struct Case {
    const char* name;
    std::string file;
    DWORD mode;
    BOOL create;
    HRESULT expected;
  } cases[] = {
      {"missing file", "missing.txt", STGM_READ, FALSE, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"missing folder", "nowhere/missing.txt", STGM_READ, FALSE, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"create in missing folder", "nowhere/new.txt", STGM_CREATE | STGM_WRITE, FALSE,
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"create-new over a file", "exists.txt", STGM_WRITE, TRUE, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)},
      {"a folder is not a file", "folder", STGM_READ, FALSE, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {"write into a folder", "folder", STGM_CREATE | STGM_WRITE, FALSE, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pointer that is not null, so that the null found afterwards proves that a failed open
    // clears its output.
    IStream* stream = reinterpret_cast<IStream*>(0x1);
    EXPECT_EQ(SHCreateStreamOnFileEx(Path(c.file).c_str(), c.mode, FILE_ATTRIBUTE_NORMAL, c.create, nullptr, &stream),
              c.expected);
    EXPECT_EQ(stream, nullptr);
  }
  EXPECT_EQ(Contents(dir_ / "exists.txt"), "x") << "a refused create-new leaves the file alone";
  EXPECT_EQ(SHCreateStreamOnFileEx(Path("x").c_str(), STGM_READ, 0, FALSE, nullptr, nullptr), E_INVALIDARG);
}

// Opening for reading as a user whose rights do not reach the file. Root reads every file, so
// as root the open runs in a child that has dropped to an unprivileged user.
TEST_F(FileStreams, AccessDeniedForAFileWithoutPermission) {
  WriteFile(dir_ / "secret.txt", "x");
  fs::permissions(dir_ / "secret.txt", fs::perms::none);
  // Shared by both routes below: called directly by an ordinary user, and in the child when the
  // test runs as root.
  auto open = [&] {
    ComPtr<IStream> stream;
    return SHCreateStreamOnFileEx(Path("secret.txt").c_str(), STGM_READ, 0, FALSE, nullptr, stream.put());
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(open(), E_ACCESSDENIED);
    return;
  }
  // Without search permission on the folder the child would be refused there, and the test would
  // pass without the file's own permissions having been tried.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);  // the user may look inside
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    constexpr uid_t kNobody = 65534;
    // Stays as the answer if dropping the rights fails, so the parent sees a mismatch instead of a
    // result obtained as root.
    HRESULT hr = E_UNEXPECTED;
    // The groups go first and the user last: after setuid the process no longer has the right to
    // change its groups.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) hr = open();
    // The code travels through the pipe because an exit status keeps just 8 bits of it. The child
    // then leaves by _exit, which skips the test framework and the exit handlers it shares with
    // the parent.
    const bool sent = ::write(answer[1], &hr, sizeof hr) == static_cast<ssize_t>(sizeof hr);
    ::_exit(sent ? 0 : 1);
  }
  ::close(answer[1]);
  HRESULT hr = S_OK;
  // The parent has closed its own writing end, so if the child dies without an answer this returns
  // 0 instead of blocking.
  const ssize_t got = ::read(answer[0], &hr, sizeof hr);
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof hr));
  EXPECT_EQ(hr, E_ACCESSDENIED);
}

TEST_F(FileStreams, CreateNewMakesTheFile) {
  ComPtr<IStream> stream;
  // STGM_READWRITE lets one stream write the text and read it back.
  ASSERT_EQ(SHCreateStreamOnFileEx(Path("new.txt").c_str(), STGM_READWRITE, 0, TRUE, nullptr, stream.put()), S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("hello", 5, &written), S_OK);
  // Reading and writing share one position, which stands at 5 after the write; without going back
  // the read would find no data.
  ASSERT_EQ(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr), S_OK);
  char buffer[8] = {};
  ULONG read = 0;
  // Eight bytes are asked for and five exist: a short read still answers S_OK, and read holds the
  // true length.
  ASSERT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "hello");
}

}  // namespace
