// A card ejected while Tolvern runs: the program holds nothing open of a card it only lists, nor
// of one it has open while it waits at its menu, so the eject never fails with "target is busy".
// The card is a tmpfs mounted in a mount namespace of this test process (and the program it
// starts) alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "console/tests/MenuSelections.h"
#include "console/tests/TranscriptRunner.h"

namespace tolvern::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// False when this process may not have a mount namespace of its own (not root, or no
// namespaces here).
bool PrivateMountNamespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class EjectCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateMountNamespace()) GTEST_SKIP() << "needs root and a mount namespace of its own to mount a card";
    card_ = scratch_.path() / "CARD";
    fs::create_directory(card_);
    Insert();
  }
  void TearDown() override {
    if (mounted_) ::umount2(card_.c_str(), MNT_DETACH);
  }
  void Insert() {
    ASSERT_EQ(::mount("card", card_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted_ = true;
    fs::create_directories(card_ / "DCIM" / "100CAMERA");
    std::ofstream(card_ / "DCIM" / "100CAMERA" / "IMG_0001.JPG") << "jpeg";
  }
  // Unmounts as a desktop does: a busy card is refused, not detached. Tries for a while, since
  // the program closes what it opened once its calls pause. 0 or the errno of the last try.
  int Eject() {
    int error = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::umount2(card_.c_str(), 0) == 0) {
        mounted_ = false;
        return 0;
      }
      error = errno;
      std::this_thread::sleep_for(50ms);
    }
    return error;
  }

  testsupport::TemporaryFolder scratch_{"eject"};
  fs::path card_;
  bool mounted_ = false;
};

TEST_F(EjectCardTest, ACardCanBeEjectedWhileTolvernListsItAndWhileItIsOpenAndIdle) {
  TranscriptRun run;
  run.devices = {card_};
  TolvernSession session(run);
  ASSERT_TRUE(session.WaitFor("Enter the index of the device you wish to use: ")) << session.Output();
  const int whileListed = Eject();
  EXPECT_EQ(whileListed, 0) << std::strerror(whileListed);

  // Put back in, chosen, walked, then left waiting at the menu.
  Insert();
  session.Send("0\n");
  ASSERT_TRUE(session.WaitFor(kMenuPrompt)) << session.Output();
  session.Send("2\n");
  ASSERT_TRUE(session.WaitFor(kMenuPrompt, 2)) << session.Output();
  EXPECT_NE(session.Output().find("IMG_0001.JPG"), std::string::npos) << session.Output();
  const int whileOpen = Eject();
  EXPECT_EQ(whileOpen, 0) << std::strerror(whileOpen);

  session.Send("99\n");
  const TranscriptResult result = session.Finish();
  EXPECT_EQ(result.exitCode, 0) << result.errors;
}

}  // namespace
}  // namespace tolvern::testing
