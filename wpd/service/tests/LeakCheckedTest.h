// Fixtures of the value-set tests: each fails a test that leaves a COM object alive after it.
#pragma once

#include <gtest/gtest.h>

#include "platform/ComRuntime.h"
#include "platform/Unknown.h"

namespace service_tests {

class LeakCheckedTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(platform::LiveComObjects(), liveAtStart_) << "a COM object leaked"; }

 private:
  const long liveAtStart_ = platform::LiveComObjects();
};

// The same with COM initialised (multithreaded) on the test thread while the test runs.
class ComThreadTest : public LeakCheckedTest {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override {
    CoUninitialize();
    LeakCheckedTest::TearDown();
  }
};

}  // namespace service_tests
