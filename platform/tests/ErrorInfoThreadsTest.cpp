// Failure descriptions reach only the thread and the code they were left for.
#include <gtest/gtest.h>

#include <thread>

#include "platform/ErrorInfo.h"

namespace platform {
namespace {

const HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);

TEST(ErrorDescription, IsGivenOnceForItsOwnCodeOnItsOwnThread) {
  SetErrorDescription(kBusy, u"held by another program");
  std::optional<std::u16string> elsewhere = u"unset";
  std::thread([&] { elsewhere = TakeErrorDescription(kBusy); }).join();
  EXPECT_EQ(elsewhere, std::nullopt);
  EXPECT_EQ(TakeErrorDescription(kBusy), u"held by another program");
  EXPECT_EQ(TakeErrorDescription(kBusy), std::nullopt);

  SetErrorDescription(kBusy, u"stale");
  EXPECT_EQ(TakeErrorDescription(E_ACCESSDENIED), std::nullopt);
  EXPECT_EQ(TakeErrorDescription(kBusy), std::nullopt) << "a look for another code clears it";
}

}  // namespace
}  // namespace platform
