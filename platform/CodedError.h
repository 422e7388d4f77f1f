// A failure that carries the text to show and the code behind it. The libraries above raise
// their own kinds of it, so callers can tell them apart; what() gives the text in UTF-8.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/SystemServices.h"

namespace platform {

template <class Code>
class CodedError : public std::runtime_error {
 public:
  CodedError(std::u16string message, Code errorCode)
      : std::runtime_error(ToUtf8(message)), message_(std::move(message)), errorCode_(errorCode) {}
  const std::u16string& Message() const { return message_; }
  Code ErrorCode() const { return errorCode_; }

 private:
  std::u16string message_;
  Code errorCode_;
};

}  // namespace platform
