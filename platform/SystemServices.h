// The Windows system services the programs call, over POSIX.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "platform/Stream.h"

// ---------------------------------------------------------------------------
// Message texts

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// FORMAT_MESSAGE_FROM_SYSTEM: writes the system's text for dwMessageId (with its final line
// end "\r\n", as the system gives it) and returns its length in characters without the NUL;
// 0 when there is no text (or the buffer is too small). With FORMAT_MESSAGE_ALLOCATE_BUFFER,
// lpBuffer is an LPWSTR* that receives a buffer to free with LocalFree.
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, void* Arguments);
void* LocalFree(void* hMem);

namespace platform {
// The system's text for a code without its line end; empty when the system knows none.
std::u16string SystemMessageText(HRESULT code);
}  // namespace platform

// ---------------------------------------------------------------------------
// Strings in task memory

// A task-memory copy of psz into *ppwsz; E_INVALIDARG for null arguments.
HRESULT SHStrDupW(LPCWSTR psz, LPWSTR* ppwsz);

// ---------------------------------------------------------------------------
// File streams

constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// An IStream on a file. grfMode: STGM_READ opens an existing file; STGM_CREATE | STGM_WRITE (or
// READWRITE) creates or truncates it. Read, Write, Seek, Stat and Commit (flushes to disk) work;
// failures are the Win32 codes of the errno as HRESULT. pstmTemplate must be null.
HRESULT SHCreateStreamOnFileEx(LPCWSTR pszFile, DWORD grfMode, DWORD dwAttributes, BOOL fCreate, IStream* pstmTemplate,
                               IStream** ppstm);

namespace platform {
// The same stream over a descriptor already open for grfMode's access, which the stream takes
// over (it is closed also when the call fails). name is what Stat reports.
HRESULT CreateStreamOnDescriptor(int fd, DWORD grfMode, std::u16string name, IStream** ppstm);
}  // namespace platform

// ---------------------------------------------------------------------------
// Event objects (auto-reset or manual-reset)

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

HANDLE CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);

// ---------------------------------------------------------------------------
// Last error and errno

DWORD GetLastError();
void SetLastError(DWORD code);

namespace platform {
// The Win32 code Windows gives for a Linux errno; an errno without a row is logged and becomes
// ERROR_GEN_FAILURE.
DWORD Win32FromErrno(int err);
inline HRESULT HResultFromErrno(int err) { return HRESULT_FROM_WIN32(Win32FromErrno(err)); }
// The same for a failure on path: a missing file whose folder is missing too is
// ERROR_PATH_NOT_FOUND, as Windows reports it.
DWORD Win32FromErrnoForPath(int err, const std::string& utf8Path);
}  // namespace platform

// ---------------------------------------------------------------------------
// Time

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);
// Local file time (the local wall clock as a FILETIME) to UTC, by the zone rules of TZ.
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, FILETIME* lpFileTime);
// UTC to local file time. The zone rules are read again when TZ's value has changed since the
// last conversion, and otherwise at most once a second, so that a new zone file (the system's
// or the one TZ names) is followed while the program runs without a look at the file for every
// conversion of a long listing.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime);

namespace platform {
// The clock by which FileTimeToLocalFileTime decides that a second has passed; nullptr puts the
// steady clock back. Tests give their own.
using ZoneCheckClock = std::chrono::steady_clock::time_point (*)();
void SetZoneCheckClock(ZoneCheckClock clock);
// FILETIME <-> 64-bit count, and <-> POSIX time.
ULONGLONG FileTimeToUInt64(const FILETIME& ft);
FILETIME UInt64ToFileTime(ULONGLONG value);
// OLE date (local time) <-> UTC file time.
FILETIME OleDateToFileTime(DATE date);
// The OLE date's wall-clock date and time as a file time, no zone involved; 0 for a date no
// file time can hold.
FILETIME OleDateToLocalFileTime(DATE date);
DATE FileTimeToOleDate(const FILETIME& utc);
// POSIX time (UTC, as file systems keep it) <-> UTC file time. A time before 1601 gives file
// time 0; a file time of 0 or all ones, which mean "no time", gives UTIME_OMIT.
FILETIME TimespecToFileTime(const timespec& ts);
timespec FileTimeToTimespec(const FILETIME& ft);
// The OLE date of a local wall-clock date and time, taken as it is (no zone involved).
DATE OleDateOfLocalTime(int year, unsigned month, unsigned day, int hour, int minute, double seconds);
// The local time now as an OLE date.
DATE CurrentOleDate();
}  // namespace platform

// ---------------------------------------------------------------------------
// Files by handle, for setting time stamps

constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;  // lets CreateFileW open a folder

// Opens an existing file (only OPEN_EXISTING is supported), a folder only with
// FILE_FLAG_BACKUP_SEMANTICS; INVALID_HANDLE_VALUE on failure with GetLastError set.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Sets the times given (null pointers leave a time unchanged; creation time is not kept by
// Linux and is ignored).
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime);

// ---------------------------------------------------------------------------
// The open-file dialog

constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;

struct OPENFILENAMEW {
  DWORD lStructSize;
  HANDLE hwndOwner;
  HANDLE hInstance;
  LPCWSTR lpstrFilter;  // pairs "description\0pattern\0", ending with an empty string
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPWSTR lpstrFile;  // receives the chosen path
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
};

// On the console: shows the filter's descriptions and asks for a path on its own prompt line.
// An empty answer (or the end of input) cancels: FALSE. A relative path is taken from the
// current directory, "~/" from the home directory; the absolute path goes to lpstrFile.
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);

namespace platform {
// The console the dialog talks to; tests and the console program may replace it.
struct DialogConsole {
  std::function<void(const std::string& utf8Line)> writeLine;
  std::function<void(const std::string& utf8Prompt)> writePrompt;
  std::function<bool(std::string& utf8Line)> readLine;  // false at the end of input
};
void SetDialogConsole(DialogConsole console);
}  // namespace platform

// ---------------------------------------------------------------------------
// UTF-16 <-> UTF-8

namespace platform {
std::string ToUtf8(std::u16string_view text);
// ToUtf8's text appended to out.
void AppendUtf8(std::string& out, std::u16string_view text);
// Invalid UTF-8 becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);
// The length of a null-terminated text in characters, found eight characters at a time.
std::size_t TextLength(const char16_t* text);
}  // namespace platform
