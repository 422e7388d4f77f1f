// When the console's lines reach standard output: the main thread's at its next prompt, a service
// thread's at once, or together at the end of an output batch. Each case runs in a child process
// whose standard output is a pipe the case reads back without waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "console/Tolvern.h"

namespace tolvern {
namespace {

// What has reached the pipe so far.
std::string Arrived(int pipe) {
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(pipe, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// Points standard output at a pipe and gives its non-blocking read end.
int RedirectOutput() {
  int fds[2];
  if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(10);
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  TakeStandardOutput();
  return fds[0];
}

TEST(ConsoleOutputTest, MainThreadLinesWaitForThePrompt) {
  EXPECT_EXIT(
      {
        const int pipe = RedirectOutput();
        WriteLine("first");
        WriteLine("second");
        if (!Arrived(pipe).empty()) std::_Exit(1);
        WritePrompt("Choice: ");
        std::_Exit(Arrived(pipe) == "first\nsecond\nChoice: " ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleOutputTest, ServiceThreadLinesComeAtOnceOrAtTheEndOfTheirBatch) {
  EXPECT_EXIT(
      {
        const int pipe = RedirectOutput();
        int result = 0;
        std::thread service([&] {
          // An event line shows even while the main thread waits for input.
          WriteLine("event");
          if (Arrived(pipe) != "event\n") result = 1;
          {
            const OutputBatch batch;
            WriteLine("one");
            {
              const OutputBatch inner;
              WriteLine("two");
            }
            if (result == 0 && !Arrived(pipe).empty()) result = 2;
          }
          if (result == 0 && Arrived(pipe) != "one\ntwo\n") result = 3;
        });
        service.join();
        std::_Exit(result);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvern
