// Temporary paths for the file helper tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// A temporary path of this test alone: tests of one suite may run at the same time.
inline std::filesystem::path UniqueTempFolder() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::filesystem::path(::testing::TempDir()) /
         (std::string(test->test_suite_name()) + "." + test->name() + "." + std::to_string(::getpid()));
}
