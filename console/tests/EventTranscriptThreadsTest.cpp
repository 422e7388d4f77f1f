// Transcripts of event registration and of the events that arrive while registered. Events come
// on a service thread at a moment of their own, so these tests feed the program step by step:
// each waits until the output it expects is there before sending the next input, and takes the
// event report out of the transcript wherever it fell before comparing the rest.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "console/tests/MenuSelections.h"
#include "console/tests/TranscriptRunner.h"

namespace tolvern::testing {
namespace {

const std::string kStars(27, '*');
const std::string kObjectAdded = "{A726DA95-E207-4B02-8D44-BEF2E86CBFFC}";

std::string EventReport(const std::string& deviceId, const std::string& eventId) {
  return "\"" + kStars + "\n** Device event received **\n" + kStars +
         "\nWPD_EVENT_PARAMETER_PNP_DEVICE_ID: " + deviceId + "\n WPD_EVENT_PARAMETER_EVENT_ID: " + eventId + "\n";
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// Takes one whole report out of the transcript; a report that came while a prompt waited for
// its answer starts on a new line, and that line end goes with it.
bool TakeOut(std::string& output, const std::string& report) {
  const std::size_t at = output.find(report);
  if (at == std::string::npos) return false;
  const bool afterPrompt = at >= 3 && output.compare(at - 3, 3, ": \n") == 0;
  output.erase(afterPrompt ? at - 1 : at, report.size() + (afterPrompt ? 1 : 0));
  return true;
}

const std::regex kCookie("cookie \"(\\{[0-9A-F-]{36}\\})\"");

std::string WithoutCookies(const std::string& output, std::vector<std::string>& cookies) {
  for (std::sregex_iterator it(output.begin(), output.end(), kCookie), end; it != end; ++it)
    cookies.push_back((*it)[1].str());
  return std::regex_replace(output, kCookie, "cookie \"{COOKIE}\"");
}

const std::string kRegistered =
    "This application has registered for device event notifications and was returned the registration cookie "
    "\"{COOKIE}\"\n";
const std::string kUnregistered =
    "This application used the registration cookie \"{COOKIE}\" to unregister from receiving device event "
    "notifications\n";

// Without any change on the device no event comes, so this transcript is fixed.
TEST(EventRegistrationTest, RegistersOnceAndUnregistersWithTheSameCookie) {
  TranscriptRun run;
  run.devices = {"transfer.json"};
  run.input = "0\n20\n19\n19\n20\n20\n19\n20\n99\n";
  const TranscriptResult result = RunTolvern(run);
  ASSERT_EQ(result.exitCode, 0) << result.errors;

  std::vector<std::string> cookies;
  std::vector<std::string> outputs = SelectionOutputs(WithoutCookies(result.output, cookies));
  ASSERT_EQ(outputs.size(), 9u) << result.output;
  const std::string unregisterWithout =
      "==> * Failed to unregister for device events using registration cookie \"\"- Returned HRESULT = $80070057: "
      "The parameter is incorrect\n";
  EXPECT_EQ(outputs, (std::vector<std::string>{outputs[0], unregisterWithout, kRegistered,
                                               "This application has already registered to receive device events.\n",
                                               kUnregistered, unregisterWithout, kRegistered, kUnregistered, ""}));
  // The unregistration hands back the cookie of its registration; a new registration gets a
  // new one.
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_EQ(cookies[0], cookies[1]);
  EXPECT_EQ(cookies[2], cookies[3]);
  EXPECT_NE(cookies[0], cookies[2]);
}

class EventSessionTest : public ::testing::Test {
 protected:
  // Starts Tolvern on device, registers for events and waits for the menu.
  void Start(const char* device, const std::filesystem::path& workingDirectory = {}) {
    TranscriptRun run;
    run.devices = {device};
    run.workingDirectory = workingDirectory;
    run.input = "0\n19\n";
    session_ = std::make_unique<TolvernSession>(run);
    ASSERT_TRUE(WaitForMenu(2));
  }
  // Waits until the menu has been shown count times.
  bool WaitForMenu(std::size_t count) { return session_->WaitFor(kMenuPrompt, count); }
  // Sends input, waits for the event report and the menu after it, and ends the program: output
  // is what it printed with the report taken out, which must have come once and as a whole.
  void SendUntilReported(const std::string& input, const std::string& report, std::string& output) {
    session_->Send(input);
    ASSERT_TRUE(session_->WaitFor(report));
    ASSERT_TRUE(WaitForMenu(3));
    session_->Send("99\n");
    const TranscriptResult result = session_->Finish();
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    output = result.output;
    ASSERT_TRUE(TakeOut(output, report)) << output;
    EXPECT_EQ(Count(output, "Device event received"), 0u) << output;
  }

  std::unique_ptr<TolvernSession> session_;
};

TEST_F(EventSessionTest, CreatingAFolderReportsTheAddedObject) {
  Start("transfer.json");
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      SendUntilReported("10\nstorage\nTrips\n", EventReport("virtual:transfer", kObjectAdded), output));
  std::vector<std::string> cookies;
  const std::vector<std::string> outputs = SelectionOutputs(WithoutCookies(output, cookies));
  ASSERT_EQ(outputs.size(), 4u) << output;
  EXPECT_EQ(outputs[1], kRegistered);
  EXPECT_EQ(outputs[2],
            "Enter the identifier of the parent object which the folder will be created under: Enter the name of the "
            "the folder to create: The folder \"Trips\" was created on the device.\nThe newly created object's ID is "
            "\"storage/Trips\"\n");
}

TEST_F(EventSessionTest, TransferringAFileReportsTheAddedObject) {
  testsupport::TemporaryFolder work;
  std::ofstream(work.path() / "pic.jpg") << "JFIF";
  Start("transfer.json", work.path());
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      SendUntilReported("6\nphotos\npic.jpg\n", EventReport("virtual:transfer", kObjectAdded), output));
  EXPECT_NE(output.find("The newly created object's ID is \"photos/pic\"\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace tolvern::testing
