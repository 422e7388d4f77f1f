// System message texts, string duplication and the calling thread's last error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/ComRuntime.h"
#include "platform/SystemServices.h"

namespace {

struct MessageRow {
  std::uint32_t code;
  const char* text;  // UTF-8, without the line end
};

constexpr MessageRow kMessages[] = {
#define SYSTEM_MESSAGE(code, text) {code, text},
#include "platform/SystemMessages.inc"
#undef SYSTEM_MESSAGE
};

// The table's text for a code; an HRESULT of the Win32 facility has the text of its Win32 code.
const char* FindMessage(std::uint32_t code) {
  for (const MessageRow& row : kMessages)
    if (row.code == code) return row.text;
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    const std::uint32_t win32 = code & 0xFFFFu;
    for (const MessageRow& row : kMessages)
      if (row.code == win32) return row.text;
  }
  return nullptr;
}

thread_local DWORD t_lastError = ERROR_SUCCESS;

constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, void* Arguments) {
  (void)lpSource;
  (void)dwLanguageId;
  (void)Arguments;
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = FindMessage(dwMessageId);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::u16string message = platform::FromUtf8(text) + u"\r\n";
  const auto length = static_cast<DWORD>(message.size());
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // lpBuffer is really an LPWSTR* that receives a block for LocalFree.
    auto* block = static_cast<LPWSTR>(std::malloc((message.size() + 1) * sizeof(WCHAR)));
    if (!block) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(block, message.c_str(), (message.size() + 1) * sizeof(WCHAR));
    *reinterpret_cast<LPWSTR*>(lpBuffer) = block;
    return length;
  }
  if (nSize < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpBuffer, message.c_str(), (message.size() + 1) * sizeof(WCHAR));
  return length;
}

void* LocalFree(void* hMem) {
  std::free(hMem);
  return nullptr;
}

namespace platform {

std::u16string SystemMessageText(HRESULT code) {
  const char* text = FindMessage(static_cast<std::uint32_t>(code));
  return text ? FromUtf8(text) : std::u16string();
}

}  // namespace platform

HRESULT SHStrDupW(LPCWSTR psz, LPWSTR* ppwsz) {
  if (!ppwsz) return E_INVALIDARG;
  *ppwsz = nullptr;
  if (!psz) return E_INVALIDARG;
  *ppwsz = platform::TaskMemCopy({psz, platform::TextLength(psz)});
  return *ppwsz ? S_OK : E_OUTOFMEMORY;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

namespace platform {

DWORD Win32FromErrno(int err) {
  // A table, not a switch: on Linux some errno names share a value (ENOTSUP, EOPNOTSUPP).
  static constexpr struct {
    int err;
    DWORD win32;
  } kErrnoTable[] = {
#define ERRNO_WIN32(errnoValue, win32) {errnoValue, win32},
#include "platform/ErrnoTable.inc"
#undef ERRNO_WIN32
  };
  if (err == 0) return ERROR_SUCCESS;
  for (const auto& row : kErrnoTable)
    if (row.err == err) return row.win32;
  std::fprintf(stderr, "unexpected system error %d (%s), reported as a general failure\n", err, std::strerror(err));
  return ERROR_GEN_FAILURE;
}

}  // namespace platform
