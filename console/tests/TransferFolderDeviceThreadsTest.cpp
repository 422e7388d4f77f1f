// The transfer, delete, move, create and event entries over a folder device: a real directory
// whose changes can be checked on disk. The test feeds Tolvern step by step and looks at the
// directories between the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/tests/MenuSelections.h"
#include "console/tests/TranscriptRunner.h"
#include "drivers/folder/FolderNames.h"
#include "platform/SystemServices.h"

namespace tolvern::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

std::string Id(const std::string& path) { return platform::ToUtf8(drivers::folder::ObjectIdForPath(path)); }

// Bytes of every value, so that text handling anywhere would show.
std::string BinaryContent() {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes;
}

// The names in a directory, hidden ones included.
std::vector<std::string> Names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FolderDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(device_.path() / "Album");
    TranscriptRun run;
    run.devices = {device_.path()};
    run.workingDirectory = work_.path();
    run.input = "0\n";
    session_ = std::make_unique<TolvernSession>(run);
    ASSERT_TRUE(Step(""));
  }
  void TearDown() override {
    if (!session_) return;
    session_->Send("99\n");
    const TranscriptResult result = session_->Finish();
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
  }

  // Sends one menu selection with its answers and waits until the menu is back; gives what the
  // selection printed.
  std::string Run(const std::string& input) {
    if (!Step(input)) return "<no menu after: " + input + ">\n" + session_->Output();
    const std::vector<std::string> outputs = SelectionOutputs(session_->Output());
    return outputs[outputs.size() - 2];
  }
  bool Step(const std::string& input) {
    session_->Send(input);
    return session_->WaitFor(kMenuPrompt, ++menus_);
  }

  testsupport::TemporaryFolder device_;
  testsupport::TemporaryFolder work_;
  std::unique_ptr<TolvernSession> session_;
  std::size_t menus_ = 0;
};

TEST_F(FolderDeviceTest, TransfersKeepEveryByteAndDeleteAndMoveChangeTheDirectory) {
  const std::string bytes = BinaryContent();
  WriteFile(work_.path() / "pic.jpg", bytes);

  std::string output = Run("6\nSTORAGE\npic.jpg\n");
  EXPECT_NE(output.find("The newly created object's ID is \"" + Id("pic.jpg") + "\""), std::string::npos) << output;
  EXPECT_EQ(ReadFile(device_.path() / "pic.jpg"), bytes);

  fs::remove(work_.path() / "pic.jpg");
  output = Run("3\n" + Id("pic.jpg") + "\n");
  EXPECT_NE(output.find("Transferred object \"" + Id("pic.jpg") + "\" to \"pic.jpg\""), std::string::npos) << output;
  EXPECT_EQ(ReadFile(work_.path() / "pic.jpg"), bytes);

  output = Run("5\n" + Id("pic.jpg") + "\n" + Id("Album") + "\n");
  EXPECT_NE(output.find("was moved on the device."), std::string::npos) << output;
  EXPECT_EQ(Names(device_.path()), (std::vector<std::string>{"Album"}));
  EXPECT_EQ(ReadFile(device_.path() / "Album" / "pic.jpg"), bytes);

  output = Run("4\n" + Id("Album/pic.jpg") + "\n");
  EXPECT_EQ(output, "Enter the identifier of the object you wish to delete: The object \"" + Id("Album/pic.jpg") +
                        "\" was deleted from the device.\n");
  EXPECT_EQ(Names(device_.path() / "Album"), std::vector<std::string>{});

  output = Run("10\nSTORAGE\nTrips\n");
  EXPECT_NE(output.find("The folder \"Trips\" was created on the device."), std::string::npos) << output;
  EXPECT_TRUE(fs::is_directory(device_.path() / "Trips"));
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"pic.jpg"}) << "no temporary file is left";
}

// A copy whose target can never be created is refused before any data moves, and the directory
// in the way stays as it was.
TEST_F(FolderDeviceTest, FailedLocalCopyLeavesNothingBehind) {
  WriteFile(device_.path() / "Album" / "song.mp3", "ID3 data");
  fs::create_directories(work_.path() / "song.mp3" / "inside");
  const std::string output = Run("3\n" + Id("Album/song.mp3") + "\n");
  EXPECT_NE(output.find("==> * Failed to create a temporary file named (song.mp3) to transfer object (" +
                        Id("Album/song.mp3") + ")- Returned HRESULT = $"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Read "), std::string::npos) << "no data moved: " << output;
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"song.mp3"});
  EXPECT_EQ(Names(work_.path() / "song.mp3"), std::vector<std::string>{"inside"});
}

// A transfer to a place that cannot take it creates nothing on the device.
TEST_F(FolderDeviceTest, FailedTransferToTheDeviceLeavesNothingBehind) {
  WriteFile(work_.path() / "pic.jpg", "JFIF");
  WriteFile(device_.path() / "Album" / "pic.jpg", "earlier");
  std::string output = Run("6\n" + Id("Album") + "\npic.jpg\n");
  EXPECT_NE(output.find("==> * Failed to"), std::string::npos) << output;
  output = Run("6\n" + Id("missing") + "\npic.jpg\n");
  EXPECT_NE(output.find("==> * Failed to"), std::string::npos) << output;
  EXPECT_EQ(Names(device_.path()), (std::vector<std::string>{"Album"}));
  EXPECT_EQ(Names(device_.path() / "Album"), std::vector<std::string>{"pic.jpg"});
  EXPECT_EQ(ReadFile(device_.path() / "Album" / "pic.jpg"), "earlier");
}

TEST_F(FolderDeviceTest, FileCreatedByAnotherProgramGivesAnEvent) {
  EXPECT_NE(Run("19\n").find("registration cookie"), std::string::npos);
  // The program waits at its menu while the file appears.
  WriteFile(device_.path() / "Album" / "outside.txt", "made elsewhere");
  const std::string stars(27, '*');
  EXPECT_TRUE(session_->WaitFor("\"" + stars + "\n** Device event received **\n" + stars +
                                "\nWPD_EVENT_PARAMETER_PNP_DEVICE_ID: "));
  EXPECT_TRUE(session_->WaitFor(" WPD_EVENT_PARAMETER_EVENT_ID: {A726DA95-E207-4B02-8D44-BEF2E86CBFFC}\n"));
  // The report starts on a line of its own after the waiting prompt.
  EXPECT_NE(session_->Output().find(std::string(kMenuPrompt) + "\n\"" + stars), std::string::npos);
}

// A name the device refuses is a failure, not a success: the file keeps its name.
TEST_F(FolderDeviceTest, RefusedNewNamesAreReportedAsFailures) {
  WriteFile(device_.path() / "Album" / "song.mp3", "tune");
  WriteFile(device_.path() / "Album" / "other.mp3", "another");
  for (const char* name : {"..", "a/b", "other.mp3"}) {
    SCOPED_TRACE(name);
    const std::string output = Run("13\n" + Id("Album/song.mp3") + "\n" + name + "\n");
    EXPECT_NE(output.find("==> * Failed to set properties for object \"" + Id("Album/song.mp3") +
                          "\"- Returned HRESULT = $8007"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("written successfully"), std::string::npos) << output;
  }
  EXPECT_EQ(Names(device_.path() / "Album"), (std::vector<std::string>{"other.mp3", "song.mp3"}));
  EXPECT_EQ(ReadFile(device_.path() / "Album" / "other.mp3"), "another");
}

// A line with a NUL is refused wherever it is typed: nothing acts on the text before the NUL.
TEST_F(FolderDeviceTest, ALineWithANulIsRefused) {
  WriteFile(device_.path() / "img", "picture");
  const std::string nul("\0junk", 5);
  const std::string refused = "The line contains a NUL character and is ignored.\n";
  EXPECT_EQ(Run("4\n" + Id("img") + nul + "\n"), "Enter the identifier of the object you wish to delete: " + refused);
  EXPECT_EQ(Run("10\nSTORAGE\nnul" + nul + "\n").find("was created"), std::string::npos);
  // At the menu prompt the line is skipped and the program waits for the next one.
  const std::string output = Run("4" + nul + "\n0\n");
  EXPECT_EQ(output.rfind(refused + "1 Windows Portable Device(s) found on the system\n", 0), 0u) << output;
  EXPECT_EQ(Names(device_.path()), (std::vector<std::string>{"Album", "img"}));
}

// Choosing a device ends the registration of the one before: the new one can be watched.
TEST_F(FolderDeviceTest, EventsCanBeRegisteredAgainAfterChoosingADevice) {
  EXPECT_NE(Run("19\n").find("registration cookie"), std::string::npos);
  Run("1\n0\n");
  const std::string output = Run("19\n");
  EXPECT_NE(output.find("This application has registered for device event notifications"), std::string::npos) << output;
  EXPECT_NE(Run("20\n").find("to unregister from receiving device event notifications"), std::string::npos);
}

}  // namespace
}  // namespace tolvern::testing
