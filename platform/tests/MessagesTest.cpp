// System message texts and the errno table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/ComRuntime.h"
#include "platform/SystemServices.h"

namespace {

// A Win32 code and the HRESULT made from it must give the same text, and codes that belong to COM
// itself are found as well.
TEST(SystemMessages, TextsKeepTheSystemsLineEnd) {
  struct Row {
    const char* name;
    DWORD code;
    std::u16string text;
  } rows[] = {
      {"Win32 code", ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
      {"its HRESULT", static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
       u"The system cannot find the file specified.\r\n"},
      {"exists, exclusive create", static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)), u"The file exists.\r\n"},
      {"COM code", static_cast<DWORD>(E_FAIL), u"Unspecified error\r\n"},
      {"COM code without final stop", static_cast<DWORD>(REGDB_E_CLASSNOTREG), u"Class not registered\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WCHAR buffer[512];
    // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders in a text as they are, which is needed
    // because no arguments are passed.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, row.code,
                                        0, buffer, 512, nullptr);
    // The returned length leaves out the closing zero, so it equals size().
    EXPECT_EQ(length, row.text.size());
    EXPECT_EQ(std::u16string(buffer), row.text);
  }
  // Unlike FormatMessageW, this helper gives the text without the "\r\n".
  EXPECT_EQ(platform::SystemMessageText(E_ACCESSDENIED), u"Access is denied.");
}

TEST(SystemMessages, AllocatedBufferIsFreedWithLocalFree) {
  LPWSTR text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. The size is then a minimum, and 0 asks for no more than the text needs.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(E_ACCESSDENIED), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, length), u"Access is denied.\r\n");
  // LocalFree answers null on success and gives the handle back on failure.
  EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(SystemMessages, NoTextAndTooSmallBuffer) {
  WCHAR buffer[8];
  // Cleared first, so that the error found below must come from the call under test.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x8007FFFEu, 0, buffer, 8, nullptr), 0u);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(platform::SystemMessageText(static_cast<HRESULT>(0x802A0FFFu)), u"");
  SetLastError(ERROR_SUCCESS);
  // The text has 44 characters and needs a closing zero, so 8 are too few: the call fails with 0
  // instead of cutting the text short.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ErrnoTable, RowsAndUnknownErrno) {
  struct Row {
    int err;
    DWORD win32;
  } rows[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOSPC, ERROR_DISK_FULL},
      {EROFS, ERROR_WRITE_PROTECT},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
      {ENOTSUP, ERROR_NOT_SUPPORTED},
      {0, ERROR_SUCCESS},
  };
  for (const Row& row : rows) EXPECT_EQ(platform::Win32FromErrno(row.err), row.win32) << "errno " << row.err;
  // ENOSPC becomes ERROR_DISK_FULL, which is 112 or 0x70; with the failure bit and the Win32
  // facility 7 in front that makes 0x80070070.
  EXPECT_EQ(platform::HResultFromErrno(ENOSPC), static_cast<HRESULT>(0x80070070u));
  // EPROTO stands for an errno without a row: it falls back to ERROR_GEN_FAILURE, and the log line
  // on the error stream must hold its number.
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::Win32FromErrno(EPROTO), ERROR_GEN_FAILURE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(std::to_string(EPROTO)), std::string::npos)
      << "an unknown errno is logged";
}

// ENOENT alone does not tell a missing file from a missing folder, so the answer depends on what
// exists at the path. That is why the test makes a real folder, named after the process id to keep
// parallel runs apart.
TEST(ErrnoTable, MissingFileOrMissingFolder) {
  const auto dir = std::filesystem::temp_directory_path() / ("errno-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(platform::Win32FromErrnoForPath(ENOENT, (dir / "missing.txt").string()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::Win32FromErrnoForPath(ENOENT, (dir / "no-folder" / "missing.txt").string()),
            ERROR_PATH_NOT_FOUND);
  // Nothing exists at this path either, yet EACCES keeps its usual code: a missing file does not
  // override another errno.
  EXPECT_EQ(platform::Win32FromErrnoForPath(EACCES, (dir / "x").string()), ERROR_ACCESS_DENIED);
  std::filesystem::remove_all(dir);
}

TEST(Strings, SHStrDupW) {
  LPWSTR copy = nullptr;
  ASSERT_EQ(SHStrDupW(u"Фото", &copy), S_OK);
  // Takes the first copy over before the failing call below sets the pointer to null, which would
  // otherwise leak it.
  platform::TaskMemString owned(copy);
  EXPECT_EQ(std::u16string(copy), u"Фото");
  EXPECT_EQ(SHStrDupW(nullptr, &copy), E_INVALIDARG);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(SHStrDupW(u"x", nullptr), E_INVALIDARG);
}

}  // namespace
