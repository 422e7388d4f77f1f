// Runs the real Tolvern program with a scripted standard input and a chosen set of devices, and
// hands back what it printed. Shared by the console's transcript tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TemporaryFolder.h"

namespace tolvern::testing {

struct TranscriptRun {
  // Entries of WPD_DEVICE_PATH, in order: manifests ("*.json") and directories. Relative paths
  // are taken from DevicesDirectory().
  std::vector<std::filesystem::path> devices;
  // Everything the program reads on standard input.
  std::string input;
  // Extra or replacing environment variables (TZ is "UTC" unless given here).
  std::vector<std::pair<std::string, std::string>> environment;
  // Where the program runs; a fresh temporary directory when empty.
  std::filesystem::path workingDirectory;
  // Standard output is a terminal (a pseudo-terminal in raw mode, so that what the program
  // writes arrives unchanged) instead of a file.
  bool terminal = false;
};

struct TranscriptResult {
  std::string output;  // standard output, exactly
  std::string errors;  // standard error
  int exitCode = -1;   // the exit status, or 128 + signal number
};

// Runs the program (its path is compiled in) with a clean environment: WPD_DEVICE_PATH from
// run.devices, WPD_MOUNT_DISCOVERY=off, WPD_MTP_DISCOVERY=off, TZ pinned, LANG=C.UTF-8, HOME,
// and the sanitizer options of the test's own environment. A program still running after two
// minutes is killed.
TranscriptResult RunTolvern(const TranscriptRun& run);

// The folder of the test manifests (console/tests/devices).
std::filesystem::path DevicesDirectory();

// A running program fed piece by piece, for output that comes from service threads at a moment
// of their own (bulk and event callbacks): the test waits until the text it expects is there
// before it sends the next input.
class TolvernSession {
 public:
  // Starts the program as RunTolvern does and sends run.input.
  explicit TolvernSession(const TranscriptRun& run);
  ~TolvernSession();  // kills a program that is still running
  TolvernSession(const TolvernSession&) = delete;
  TolvernSession& operator=(const TolvernSession&) = delete;

  // false when the program no longer reads its input.
  bool Send(const std::string& input);
  // Waits until the output holds text at least count times; false when the program ended first
  // or a minute passed (a bound for a broken program, never reached by a working one).
  bool WaitFor(const std::string& text, std::size_t count = 1);
  // What the program has written so far.
  std::string Output() const;
  // Ends standard input and waits for the program to end.
  TranscriptResult Finish();

 private:
  struct Files;
  testsupport::TemporaryFolder scratch_;
  std::unique_ptr<Files> files_;
  int child_ = -1;
  int input_ = -1;
};

// Replaces every occurrence of each placeholder by its text (for expected transcripts that
// share pieces such as the menu).
std::string Expand(std::string text, const std::vector<std::pair<std::string, std::string>>& pieces);

}  // namespace tolvern::testing
