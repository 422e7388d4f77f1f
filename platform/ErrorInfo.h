// A description of the calling thread's last failure, as a COM object leaves one for its caller
// beside the result code: a text for people that says more than the code's system text (which
// program holds a device, say). It is tied to the code it explains, so a caller never shows it
// for another failure.
#pragma once

#include <optional>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

// Replaces what this thread was told before.
void SetErrorDescription(HRESULT code, std::u16string text);
// The description of code, when the last one this thread was given is for code. Taking it
// clears it, whichever code it was for.
std::optional<std::u16string> TakeErrorDescription(HRESULT code);

}  // namespace platform
