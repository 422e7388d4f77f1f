// Runs the window tests inside one application object on the offscreen platform, with the
// thread in the apartment the program uses and a fixed time zone.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <ctime>

#include "platform/ComRuntime.h"

int main(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A zone with daylight saving time, so that a copy's time stamp shows a wrong conversion.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const int result = RUN_ALL_TESTS();
  CoUninitialize();
  return result;
}
