// The console open-file dialog, driven through a scripted console.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemServices.h"

namespace {

// Replaces the console of the dialog: what it prints is collected in output_, and what it reads is
// taken from the front of answers_. The tests run with dir_ as the current folder, so relative
// answers are resolved there.
class OpenFileDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dialog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "Фото");
    std::ofstream(dir_ / "Фото" / "😀.jpg") << "x";
    // Saved before the change, because TearDown has to leave dir_ again before it deletes it.
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    platform::DialogConsole console;
    console.writeLine = [this](const std::string& line) { output_.push_back(line); };
    // The "prompt:" mark lets a test tell a question from an ordinary line in output_.
    console.writePrompt = [this](const std::string& prompt) { output_.push_back("prompt:" + prompt); };
    console.readLine = [this](std::string& line) {
      // An empty queue acts as the end of input, so a dialog that asks once too often is cancelled
      // instead of waiting.
      if (answers_.empty()) return false;
      line = answers_.front();
      answers_.pop_front();
      return true;
    };
    platform::SetDialogConsole(console);
  }
  void TearDown() override {
    // The callbacks hold a pointer to this fixture, so they must be taken out before it is
    // destroyed.
    platform::SetDialogConsole({});
    std::filesystem::current_path(previousDir_);
    std::filesystem::remove_all(dir_);
  }

  // Runs the dialog; the chosen path, or nothing when it was cancelled.
  std::optional<std::string> Run(DWORD flags = 0) {
    std::vector<WCHAR> buffer(262, 0);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    // Pairs of description and pattern, each part ended by a zero. The zero the compiler adds to
    // the literal makes the second one that closes the list.
    ofn.lpstrFilter = u"JPEG images\0*.jpg\0All files\0*.*\0";
    ofn.lpstrFile = buffer.data();
    // Counted in characters, not bytes, and kept below the 262 the buffer really has.
    ofn.nMaxFile = 260;
    ofn.Flags = flags;
    if (!GetOpenFileNameW(&ofn)) return std::nullopt;
    return platform::ToUtf8(buffer.data());
  }

  std::filesystem::path dir_, previousDir_;
  std::deque<std::string> answers_;
  std::vector<std::string> output_;
};

TEST_F(OpenFileDialog, ShowsTheFilterAndResolvesRelativePaths) {
  answers_ = {"Фото/😀.jpg"};
  EXPECT_EQ(Run(OFN_FILEMUSTEXIST), (dir_ / "Фото" / "😀.jpg").string());
  // The descriptions are listed but not their patterns, and the prompt follows them.
  const std::vector<std::string> expected = {"  JPEG images", "  All files", "prompt:File name (empty to cancel): "};
  EXPECT_EQ(output_, expected);
}

TEST_F(OpenFileDialog, HomeDirectoryAndAbsolutePaths) {
  const char* home = std::getenv("HOME");
  const std::string previousHome = home ? home : "";
  ::setenv("HOME", (dir_ / "Фото").c_str(), 1);
  // One answer for each Run call: the first needs "~" expanded from HOME, the second has a "."
  // part that must vanish from the result.
  answers_ = {"~/😀.jpg", (dir_ / "Фото" / "." / "😀.jpg").string()};
  EXPECT_EQ(Run(), (dir_ / "Фото" / "😀.jpg").string());
  EXPECT_EQ(Run(), (dir_ / "Фото" / "😀.jpg").string()) << "absolute, normalised";
  ::setenv("HOME", previousHome.c_str(), 1);
}

TEST_F(OpenFileDialog, EmptyAnswerOrEndOfInputCancels) {
  // The first Run consumes the empty answer. The second finds the queue empty, which readLine
  // reports as the end of input.
  answers_ = {""};
  EXPECT_FALSE(Run().has_value());
  EXPECT_FALSE(Run().has_value()) << "end of input";
}

TEST_F(OpenFileDialog, AMissingFileIsAskedAgain) {
  // A single Run uses both answers: with OFN_FILEMUSTEXIST the missing name leads to a second
  // prompt, hence the count of 2.
  answers_ = {"missing.jpg", "Фото/😀.jpg"};
  EXPECT_EQ(Run(OFN_FILEMUSTEXIST), (dir_ / "Фото" / "😀.jpg").string());
  EXPECT_EQ(std::count(output_.begin(), output_.end(), "prompt:File name (empty to cancel): "), 2);
}

}  // namespace
