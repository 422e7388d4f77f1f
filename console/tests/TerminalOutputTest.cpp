// Texts from a device that hold control characters: a terminal shows them as escapes, so they
// can neither act on it nor forge a line; a pipe or file receives them byte for byte.
#include <gtest/gtest.h>

#include "console/tests/TranscriptRunner.h"

namespace tolvern::testing {
namespace {

struct OutputCase {
  const char* name;
  bool terminal;
  std::string deviceEntry;  // the device's entry in the device list
  std::string objectLine;   // the object's line in the listing of menu entry 2
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class TerminalOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(TerminalOutput, ShowsControlCharactersOnlyWhereTheyWouldAct) {
  const OutputCase& c = GetParam();
  const TranscriptResult result =
      RunTolvern({.devices = {"controls.json"}, .input = "0\n2\n99\n", .terminal = c.terminal});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.output.find(c.deviceEntry), std::string::npos) << result.output;
  EXPECT_NE(result.output.find(c.objectLine), std::string::npos) << result.output;
  if (c.terminal) {
    for (const char byte : result.output) {
      const bool control = byte != '\n' && (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F);
      ASSERT_FALSE(control) << "byte " << int(byte);
    }
    EXPECT_EQ(result.output.find("\xC2\x9B"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, TerminalOutput,
                         ::testing::Values(OutputCase{"ToAFile", false,
                                                      "[0] Friendly Name: Cam\x1B]0;owned\x07\nForged line\n"
                                                      "    Manufacturer:  Tab\there \xC2\x9B"
                                                      "31m\n"
                                                      "    Description:   Plain\n",
                                                      " - clip\nObject ID: forged\n"},
                                           OutputCase{"ToATerminal", true,
                                                      "[0] Friendly Name: Cam\\033]0;owned\\a\\nForged line\n"
                                                      "    Manufacturer:  Tab\\there \\302\\23331m\n"
                                                      "    Description:   Plain\n",
                                                      " - clip\\r\\nObject ID: forged\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvern::testing
