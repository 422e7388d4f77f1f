// CopyStreamToFile: the read loop, the messages, and that a failed copy leaves the target as
// it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fileutils/ExtFileUtils.h"
#include "tests/support/TemporaryFolder.h"

namespace fileutils {
namespace {

namespace fs = std::filesystem;

// A file stream that records the size of every read and can fail a chosen read.
class RecordingStream : public platform::ComObject<IStream> {
 public:
  RecordingStream(ComPtr<IStream> inner, int failingRead) : inner_(std::move(inner)), failingRead_(failingRead) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    // The count of recorded reads is the zero-based index of the current call: 1 fails the second
    // read, and -1 matches none.
    if (static_cast<int>(reads.size()) == failingRead_) {
      reads.push_back(0);
      return STG_E_READFAULT;
    }
    // The count goes to a local first, so it is recorded even when the caller passes no pointer
    // for it.
    ULONG got = 0;
    const HRESULT hr = inner_->Read(pv, cb, &got);
    reads.push_back(got);
    if (pcbRead) *pcbRead = got;
    return hr;
  }
  // The copy calls only Read and Commit on its stream, so the remaining methods just return
  // failure codes.
  HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override {
    ++commits;
    return S_OK;
  }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

  std::vector<ULONG> reads;
  int commits = 0;

 private:
  ComPtr<IStream> inner_;
  int failingRead_;
};

class CopyStreamToFileTest : public testing::Test {
 protected:
  // Sources get a folder of their own, so a listing of the target folder shows only what a copy or
  // the test itself put there.
  void SetUp() override {
    fs::create_directories(dir_ / "source");
    fs::create_directories(dir_ / "target");
  }

  static std::u16string Wide(const fs::path& path) { return platform::FromUtf8(path.string()); }

  static std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The cast keeps the low eight bits. Multiples of 7 alone would repeat every 256 bytes; the i
    // / 251 term shifts them, so byte 0 is 0 but byte 256 is 1. Lost or swapped buffers therefore
    // show up in a comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A record over a source file holding `content`, with the given recorded size and buffer.
  ComPtr<RecordingStream> Record(TFileData& data, const std::string& content, std::int64_t recordedSize,
                                 std::uint32_t bufferSize, int failingRead = -1) {
    // The counter gives each record a fresh source file, so a second record in one test does not
    // overwrite data that an earlier stream still has open.
    const fs::path source = dir_ / "source" / ("data" + std::to_string(sourceCount_++));
    // The temporary stream closes at the end of this statement, which puts the content in the file
    // before it is opened for reading.
    std::ofstream(source, std::ios::binary) << content;
    ComPtr<IStream> file;
    EXPECT_EQ(
        SHCreateStreamOnFileEx(Wide(source).c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, file.put()),
        S_OK);
    auto stream = platform::MakeCom<RecordingStream>(file, failingRead);
    data.Reset();
    // The record and the caller share this one object, so a test can inspect its reads and commits
    // after the copy.
    data.StreamData.FileStream = stream;
    data.StreamData.BufferSize = bufferSize;
    data.FileSize = recordedSize;
    data.TimeStamps.Valid = true;
    data.TimeStamps.LastWriteTime = platform::UInt64ToFileTime(132275304000000000ull);  // 2020-03-01 10:00 UTC
    data.TimeStamps.LastAccessTime = data.TimeStamps.LastWriteTime;
    return stream;
  }

  std::vector<std::string> TargetFolderNames() const {
    std::vector<std::string> names;
    // Names starting with a dot are listed too, so a leftover temporary file would be seen. The
    // order is unspecified, which does not matter while the tests expect at most one name.
    for (const auto& entry : fs::directory_iterator(dir_ / "target")) names.push_back(entry.path().filename());
    return names;
  }

  // Expects the copy to fail with `message` and to leave the target folder as it was: the
  // earlier file with its content and no temporary file.
  void ExpectFailureLeavesEarlierFile(TFileData& data, const std::u16string& message,
                                      const TCopyProgress& progress = {}) {
    const fs::path target = dir_ / "target" / "photo.jpg";
    std::ofstream(target, std::ios::binary) << "earlier";
    try {
      CopyStreamToFile(data, Wide(target), progress);
      // This failure is not fatal, so the checks of the target folder below still run.
      ADD_FAILURE() << "the copy did not fail";
    } catch (const EFileCopyError& error) {
      EXPECT_EQ(error.Message(), message);
    }
    EXPECT_EQ(ReadFile(target), "earlier");
    EXPECT_EQ(TargetFolderNames(), std::vector<std::string>{"photo.jpg"});
    EXPECT_TRUE(data.StreamData.FileStream) << "the record keeps its stream";
  }

  const testsupport::TemporaryFolder folder_;
  const fs::path dir_ = folder_.path();
  int sourceCount_ = 0;
};

// The expected reads follow from the loop's end rule: stop after a short read once the recorded
// size is reached, otherwise ask again. With 1000 bytes, a recorded size of 400 and a buffer of
// 300, 600 bytes have passed the recorded size but the read was full, so reading goes on until the
// short read of 100. With 900 bytes the third read is full, so a fourth returning 0 is needed.
TEST_F(CopyStreamToFileTest, ReadsUntilTheStreamEndsAndWritesEveryByte) {
  struct Case {
    const char* name;
    std::size_t streamSize;
    std::int64_t recordedSize;
    std::uint32_t bufferSize;
    std::vector<ULONG> reads;
  } const cases[] = {
      {"short last read ends the copy", 1000, 1000, 300, {300, 300, 300, 100}},
      {"empty stream", 0, 0, 0, {0}},
      {"no recommended size takes 512 KiB", 1048576, 1048576, 0, {524288, 524288, 0}},
      {"recorded size 0 still copies everything", 1000, 0, 300, {300, 300, 300, 100}},
      {"recorded size too small never truncates", 1000, 400, 300, {300, 300, 300, 100}},
      {"stream a whole number of buffers", 900, 900, 300, {300, 300, 300, 0}},
      {"a huge recommendation is capped", 17 << 20, 17 << 20, 0xFFFFFFFFu, {16 << 20, 1 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFileData data;
    const std::string content = Pattern(c.streamSize);
    ComPtr<RecordingStream> stream = Record(data, content, c.recordedSize, c.bufferSize);
    const fs::path target = dir_ / "target" / "copy.bin";
    // Each case writes the same target, so from the second case on the copy also replaces an
    // earlier file.
    CopyStreamToFile(data, Wide(target));
    EXPECT_EQ(stream->reads, c.reads);
    EXPECT_EQ(stream->commits, 1);
    EXPECT_EQ(ReadFile(target), content);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // File times count 100 ns units from 1601: 13227530400 seconds less the 11644473600 between
    // 1601 and 1970 give this Unix time.
    EXPECT_EQ(st.st_mtim.tv_sec, 1583056800);  // the record's last-write time
    EXPECT_EQ(TargetFolderNames(), std::vector<std::string>{"copy.bin"});
  }
}

// The earlier content is longer than the new, so an overwrite in place without truncation would
// leave a visible tail. The emoji takes a surrogate pair in UTF-16, which exercises the conversion
// of the name in both directions.
TEST_F(CopyStreamToFileTest, ReplacesAnExistingTargetAndKeepsNonAsciiNames) {
  const fs::path target = dir_ / "target" / "Фото 😀.jpg";
  std::ofstream(target, std::ios::binary) << "an earlier and longer content than the new one";
  TFileData data;
  Record(data, "new", 3, 0);
  CopyStreamToFile(data, Wide(target));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(TargetFolderNames(), std::vector<std::string>{"Фото 😀.jpg"});
}

TEST_F(CopyStreamToFileTest, AFailedReadLeavesTheEarlierFile) {
  TFileData data;
  // Failing the second read means 300 bytes are already in the temporary file when the error
  // comes.
  Record(data, Pattern(1000), 1000, 300, /*failingRead=*/1);
  ExpectFailureLeavesEarlierFile(data, u"Stream read error");
}

TEST_F(CopyStreamToFileTest, ProgressIsToldAfterEveryBufferAndCanStopTheCopy) {
  TFileData data;
  ComPtr<RecordingStream> stream = Record(data, Pattern(1000), 1000, 300);
  std::vector<std::int64_t> told;
  CopyStreamToFile(data, Wide(dir_ / "target" / "photo.jpg"), [&](std::int64_t written) {
    told.push_back(written);
    return true;
  });
  EXPECT_EQ(told, (std::vector<std::int64_t>{300, 600, 900, 1000}));

  // Stopped after the second buffer: no further read, nothing of the new data left behind.
  stream = Record(data, Pattern(1000), 1000, 300);
  told.clear();
  fs::remove(dir_ / "target" / "photo.jpg");
  ExpectFailureLeavesEarlierFile(data, u"The copy was stopped", [&](std::int64_t written) {
    told.push_back(written);
    // The callback gets running totals: 300 lets the copy go on, 600 returns false and stops it
    // before a third read.
    return written < 600;
  });
  EXPECT_EQ(told, (std::vector<std::int64_t>{300, 600}));
  EXPECT_EQ(stream->reads, (std::vector<ULONG>{300, 300}));
}

TEST_F(CopyStreamToFileTest, AStreamEndingBeforeTheRecordedSizeIsAReadError) {
  TFileData data;
  ComPtr<RecordingStream> stream = Record(data, Pattern(100), 1000, 300);
  ExpectFailureLeavesEarlierFile(data, u"Stream read error");
  // The short read does not end the copy early: one more read shows the stream has ended.
  EXPECT_EQ(stream->reads, (std::vector<ULONG>{100, 0}));
}

TEST_F(CopyStreamToFileTest, AShortWriteIsAWriteError) {
  TFileData data;
  // The record is made before the limit is lowered, because its source file of 10000 bytes would
  // itself exceed 4096.
  Record(data, Pattern(10000), 10000, 3000);
  // The file-size limit makes the system refuse writes past 4 KiB, as a full disk would.
  struct sigaction ignore {
  }, previous{};
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error code
  // instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit changes, so it can be raised again without privileges. The first buffer
  // ends at 3000; the second would reach 6000, but just 1096 of its bytes fit, so the write comes
  // up short.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  ExpectFailureLeavesEarlierFile(data, u"Stream write error");

  // The limit is restored before the signal's action, so the default action is never in force
  // under the small limit. The helper's checks are non-fatal, so a failed expectation still gets
  // here.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
}

// A file that can never be created is reported as such before any data is read from the device.
TEST_F(CopyStreamToFileTest, ANameThatCanNeverBeCreatedGivesTheCreateMessageBeforeAnyRead) {
  // This folder occupies the name for the second case and is the one entry the final listing
  // should find.
  fs::create_directory(dir_ / "target" / "taken.jpg");
  const struct {
    const char* name;
    fs::path target;
    DWORD code;
  } cases[] = {
      {"a folder that does not exist", dir_ / "missing" / "photo.jpg", ERROR_PATH_NOT_FOUND},
      {"a folder of that name", dir_ / "target" / "taken.jpg", ERROR_ACCESS_DENIED},
      {"a name too long for the file system", dir_ / "target" / (std::string(300, 'n') + ".jpg"),
       ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFileData data;
    const ComPtr<RecordingStream> stream = Record(data, "abc", 3, 0);
    try {
      CopyStreamToFile(data, Wide(c.target));
      ADD_FAILURE() << "the copy did not fail";
    } catch (const EFileCopyError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code);
      // The expected reason comes from the same system lookup the copy uses, so the test does not
      // depend on its wording. It must not be empty, since the copy would then substitute its own
      // "Unknown error" text.
      const std::u16string reason = platform::SystemMessageText(HRESULT_FROM_WIN32(c.code));
      ASSERT_FALSE(reason.empty());
      // The message carries the absolute, normalised path, so this comparison needs the temporary
      // folder's path to be in that form already.
      EXPECT_EQ(error.Message(), u"Cannot create file \"" + Wide(c.target) + u"\". " + reason);
    }
    // The target is created before the read loop starts, so a failure there leaves the stream
    // unread.
    EXPECT_TRUE(stream->reads.empty());
  }
  // A missing parent folder is reported, not created on the way.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(TargetFolderNames(), std::vector<std::string>{"taken.jpg"});
}

// A new record holds no stream, and the copy checks for that before it creates the temporary file.
TEST_F(CopyStreamToFileTest, ARecordWithoutStreamCreatesNothing) {
  TFileData data;
  data.FileSize = 10;
  EXPECT_THROW(CopyStreamToFile(data, Wide(dir_ / "target" / "x.bin")), EFileCopyError);
  EXPECT_TRUE(TargetFolderNames().empty());
}

}  // namespace
}  // namespace fileutils
