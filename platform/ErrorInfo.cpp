/*
 * Keeps one description per thread; taking it empties the slot before the codes are compared, so a
 * mismatch also discards the text and returns nullopt.
 */
#include "platform/ErrorInfo.h"

#include <utility>

namespace platform {
namespace {

struct Description {
  HRESULT code = S_OK;
  std::optional<std::u16string> text;
};

thread_local Description last;

}  // namespace

void SetErrorDescription(HRESULT code, std::u16string text) { last = {code, std::move(text)}; }

std::optional<std::u16string> TakeErrorDescription(HRESULT code) {
  Description taken = std::exchange(last, {});
  if (taken.code != code) return std::nullopt;
  return taken.text;
}

}  // namespace platform
