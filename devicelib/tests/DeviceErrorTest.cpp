// The result check and the library error's message layout.
#include <gtest/gtest.h>

#include "devicelib/PortableDeviceUtils.h"

namespace devicelib {
namespace {

TEST(CheckDeviceResult, LetsEverySuccessCodePass) {
  for (HRESULT code : {S_OK, S_FALSE, HRESULT{2}, HRESULT{0x7FFFFFFF}})
    EXPECT_NO_THROW(CheckDeviceResult(code, u"TPortableDevice.Create:IPortableDevice.Open")) << code;
}

TEST(CheckDeviceResult, RaisesWithCallTextSystemTextAndCode) {
  try {
    CheckDeviceResult(E_ACCESSDENIED, u"TPortableDevice.Create:IPortableDevice.Open");
    FAIL() << "no error raised";
  } catch (const EDeviceError& error) {
    // The system's "Access is denied." loses its final full stop; the code follows in hex.
    EXPECT_EQ(error.Message(),
              u"Error calling: TPortableDevice.Create:IPortableDevice.Open : Access is denied (0x80070005)");
    EXPECT_EQ(error.ErrorCode(), E_ACCESSDENIED);
    EXPECT_STREQ(error.what(),
                 "Error calling: TPortableDevice.Create:IPortableDevice.Open : Access is denied (0x80070005)");
  }
}

TEST(RaiseDeviceError, NamesACodeWithoutSystemTextUnknown) {
  const HRESULT unknown = MakeHResult(0x8123ABCDu);
  try {
    RaiseDeviceError(unknown, u"Error calling: TPortableDeviceContent.Create:IPortableDevice.Content(");
    FAIL() << "no error raised";
  } catch (const EDeviceError& error) {
    EXPECT_EQ(error.Message(),
              u"Error calling: TPortableDeviceContent.Create:IPortableDevice.Content( : <Unknown error code>");
    EXPECT_EQ(error.ErrorCode(), unknown);
  }
}

TEST(DeviceErrorMessage, WritesTheCodeAsEightUpperCaseDigits) {
  // A text with and one without a final full stop (both come with a line end).
  EXPECT_EQ(DeviceErrorMessage(E_FAIL, u"X"), u"X : Unspecified error (0x80004005)");
  EXPECT_EQ(DeviceErrorMessage(E_INVALIDARG, u"Y"), u"Y : The parameter is incorrect (0x80070057)");
}

}  // namespace
}  // namespace devicelib
