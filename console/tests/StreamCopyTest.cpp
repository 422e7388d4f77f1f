// The chunked copy under every transfer, with streams that deliver and take data in the ways
// devices and disks do: in full, in a last partial chunk, with a failure, or with a short write.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "console/Tolvern.h"

namespace tolvern {
namespace {

// A stream over a byte string. Reads deliver at most readLimit bytes and fail from the
// failingRead-th call on (0: never); writes take at most writeLimit bytes and still answer S_OK.
class MemoryStream : public platform::ComObject<IStream> {
 public:
  std::string data;
  std::size_t readLimit = SIZE_MAX;
  std::size_t writeLimit = SIZE_MAX;
  int failingRead = 0;

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (failingRead > 0 && ++reads_ >= failingRead) return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    const std::size_t count = std::min({static_cast<std::size_t>(cb), readLimit, data.size() - position_});
    std::copy_n(data.data() + position_, count, static_cast<char*>(pv));
    position_ += count;
    *pcbRead = static_cast<ULONG>(count);
    return S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    const std::size_t count = std::min(static_cast<std::size_t>(cb), writeLimit);
    data.append(static_cast<const char*>(pv), count);
    *pcbWritten = static_cast<ULONG>(count);
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::size_t position_ = 0;
  int reads_ = 0;
};

std::string Progress(int read, int written) {
  return "Read " + std::to_string(read) + " bytes from the source stream...Wrote " + std::to_string(written) +
         " bytes to the destination stream...\n";
}

struct CopyCase {
  const char* name;
  std::string source;
  DWORD bufferSize;
  std::size_t readLimit;
  std::size_t writeLimit;
  int failingRead;
  bool succeeds;
  std::string copied;  // what reaches the destination
  std::string output;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class StreamCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(StreamCopyTest, CopiesInChunksAndReportsEveryFailure) {
  const CopyCase& c = GetParam();
  auto source = platform::MakeCom<MemoryStream>();
  auto destination = platform::MakeCom<MemoryStream>();
  source->data = c.source;
  source->readLimit = c.readLimit;
  source->failingRead = c.failingRead;
  destination->writeLimit = c.writeLimit;

  ::testing::internal::CaptureStdout();
  const HRESULT hr = CopyStreamData(destination.get(), source.get(), c.bufferSize);
  std::fflush(stdout);
  const std::string output = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(SUCCEEDED(hr), c.succeeds) << std::hex << hr;
  EXPECT_EQ(destination->data, c.copied);
  EXPECT_EQ(output, c.output);
}

const std::string kTen = "0123456789";

INSTANTIATE_TEST_SUITE_P(
    Chunks, StreamCopyTest,
    ::testing::Values(
        CopyCase{"TenBytesInFours", kTen, 4, SIZE_MAX, SIZE_MAX, 0, true, kTen,
                 Progress(4, 4) + Progress(4, 4) + Progress(2, 2)},
        // A device that recommends no buffer size still has its data copied, in the default size.
        CopyCase{"BufferOfZeroGetsTheDefault", kTen, 0, SIZE_MAX, SIZE_MAX, 0, true, kTen, Progress(10, 10)},
        CopyCase{"EmptySource", "", 8, SIZE_MAX, SIZE_MAX, 0, true, "", ""},
        // A source that hands out less than asked goes on until it hands out nothing.
        CopyCase{"PartialReads", kTen, 8, 3, SIZE_MAX, 0, true, kTen,
                 Progress(3, 3) + Progress(3, 3) + Progress(3, 3) + Progress(1, 1)},
        CopyCase{"ReadFailureStopsTheCopy", kTen, 4, SIZE_MAX, SIZE_MAX, 2, false, "0123",
                 Progress(4, 4) +
                     "==> * Failed to read 4 bytes from the source stream- Returned HRESULT = $8007001F: A device "
                     "attached to the system is not functioning\n"},
        // Bytes a write did not take are lost: the copy ends as a failure with the write report.
        CopyCase{"ShortWriteFailsTheCopy", kTen, 4, SIZE_MAX, 3, 0, false, "012",
                 "==> * Failed to write 4 bytes of object data to the destination stream- Returned HRESULT = "
                 "$8007001D: The system cannot write to the specified device\n"}),
    [](const auto& info) { return std::string(info.param.name); });

long PeakMemoryKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The buffer size is what the device reports, not what it holds: a device that reports the
// largest size for a few bytes must not make the copy take gigabytes of memory.
TEST(StreamCopyLimitsTest, HugeBufferSizeCostsOnlyTheDataRead) {
  auto source = platform::MakeCom<MemoryStream>();
  auto destination = platform::MakeCom<MemoryStream>();
  source->data = kTen;

  const long before = PeakMemoryKilobytes();
  ::testing::internal::CaptureStdout();
  const HRESULT hr = CopyStreamData(destination.get(), source.get(), UINT32_MAX);
  std::fflush(stdout);
  const std::string output = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(destination->data, kTen);
  EXPECT_EQ(output, Progress(10, 10));
  // A buffer the copy fills would take 4 GiB; an address sanitizer's bookkeeping for the
  // reserved range alone takes an eighth of it.
  EXPECT_LT(PeakMemoryKilobytes() - before, 1024 * 1024) << "peak memory grew by that many kilobytes";
}

TEST(DialogFilterTest, SeparatesEveryItemByNulAndEndsWithTwo) {
  using namespace std::string_literals;
  EXPECT_EQ(BuildDialogFilter(u"MP3 (*.MP3)|*.MP3"), u"MP3 (*.MP3)\0*.MP3\0"s);
  EXPECT_EQ(BuildDialogFilter(u"A|*.a|B|*.b"), u"A\0*.a\0B\0*.b\0"s);
  EXPECT_EQ(BuildDialogFilter(u""), u"");
}

}  // namespace
}  // namespace tolvern
