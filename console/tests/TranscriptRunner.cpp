/*
 * Runs the program in a child process with prepared input, environment and working directory, and
 * collects what it writes and its exit code. A one-shot run hands over its whole input as a file
 * and waits for the end, while a session keeps a pipe open so that a test can send input in steps
 * and poll the output in between. Both take the same path: set up the files in a scratch folder,
 * spawn, then reap the child and read the files back. Output goes to a file unless a one-shot run
 * asks for a terminal, in which case a pseudo-terminal drained by a thread takes its place.
 */
#include "console/tests/TranscriptRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvern::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty text, not an error.
std::string ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Builds the environment from a fixed list instead of copying the test's own, so that a transcript
// does not depend on who runs it.
std::vector<std::string> ProgramEnvironment(const TranscriptRun& run, const fs::path& home) {
  std::string devicePath;
  for (const fs::path& device : run.devices) {
    if (!devicePath.empty()) devicePath += ':';
    // Relative names are looked up in the devices folder: "a.json" and "/tmp/CARD" become
    // "<devices folder>/a.json:/tmp/CARD".
    devicePath += (device.is_absolute() ? device : DevicesDirectory() / device).string();
  }
  std::vector<std::pair<std::string, std::string>> variables = {
      {"WPD_DEVICE_PATH", devicePath},
      {"WPD_MOUNT_DISCOVERY", "off"},
      {"WPD_MTP_DISCOVERY", "off"},
      {"TZ", "UTC"},
      {"LANG", "C.UTF-8"},
      {"HOME", home.string()},
  };
  // Sanitizer settings of the test run reach the program too.
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    for (const char* prefix : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="})
      if (text.starts_with(prefix)) {
        // Cut at the first '=' only, as the value has its own: "ASAN_OPTIONS=detect_leaks=0" gives
        // the value "detect_leaks=0".
        std::size_t eq = text.find('=');
        variables.emplace_back(text.substr(0, eq), text.substr(eq + 1));
      }
  }
  // The run's variables come last and replace an entry of the same name in place, so they win over
  // the defaults and no name appears twice because of them.
  for (const auto& [name, value] : run.environment) {
    bool replaced = false;
    for (auto& variable : variables)
      if (variable.first == name) {
        variable.second = value;
        replaced = true;
      }
    if (!replaced) variables.emplace_back(name, value);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

fs::path DevicesDirectory() { return fs::path(TOLVERN_TEST_DEVICES); }

namespace {

// The files of one run, and the program's working directory.
struct RunFiles {
  fs::path input, output, errors, home, workingDirectory;
};

// Creates a fresh working directory only when the run names none; one that is named must already
// exist. The stdin file is only named here, and a one-shot run writes it afterwards.
RunFiles PrepareRun(const TranscriptRun& run, const fs::path& scratch) {
  RunFiles files{scratch / "stdin", scratch / "stdout", scratch / "stderr", scratch / "home", run.workingDirectory};
  fs::create_directory(files.home);
  if (files.workingDirectory.empty()) {
    files.workingDirectory = scratch / "work";
    fs::create_directory(files.workingDirectory);
  }
  return files;
}

// A pseudo-terminal for the program's standard output, read by a thread of its own until the
// program's side is closed.
class OutputTerminal {
 public:
  OutputTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("cannot open a pseudo-terminal");
    terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (terminal_ < 0 || tcgetattr(terminal_, &mode) != 0) throw std::runtime_error("cannot open a pseudo-terminal");
    // Raw mode stops the terminal from turning "\n" into "\r\n", so the text read back is what the
    // program wrote.
    cfmakeraw(&mode);
    tcsetattr(terminal_, TCSANOW, &mode);
  }
  // The order matters: the reader ends only once the program's side is closed, and it uses master_
  // until it has been joined.
  ~OutputTerminal() {
    CloseProgramSide();
    if (reader_.joinable()) reader_.join();
    close(master_);
  }
  int ProgramSide() const { return terminal_; }
  // Once the program has its copy: reads everything it writes.
  void StartReading() {
    // While this process holds its own copy open, the read below would never report the end.
    // ProgramSide gives -1 from here on, so the program must have been started before.
    CloseProgramSide();
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t length = read(master_, buffer, sizeof buffer);
        if (length > 0)
          text_.append(buffer, static_cast<std::size_t>(length));
        else if (length < 0 && errno == EINTR)
          continue;
        else
          break;  // EIO: the program's side is closed
      }
    });
  }
  // Joining first makes text_ complete and free of races, but it blocks until every copy of the
  // program's side is closed.
  std::string Text() {
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  void CloseProgramSide() {
    if (terminal_ >= 0) close(terminal_);
    terminal_ = -1;
  }
  int master_ = -1;
  int terminal_ = -1;
  std::thread reader_;
  std::string text_;
};

// Starts the program; its standard input is inputFd when that is not -1, otherwise files.input;
// its standard output is outputFd when that is not -1, otherwise files.output.
pid_t StartProgram(const TranscriptRun& run, const RunFiles& files, int inputFd, int outputFd = -1) {
  // Owns the strings that envp points into, so it must stay unchanged until the spawn is done.
  std::vector<std::string> environment = ProgramEnvironment(run, files.home);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = TOLVERN_PROGRAM;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, files.input.c_str(), O_RDONLY, 0);
  if (outputFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, files.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, files.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in the order they were added, so the files above are opened before the directory
  // changes.
  posix_spawn_file_actions_addchdir_np(&actions, files.workingDirectory.c_str());
  pid_t child = 0;
  int spawnError = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawnError != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawnError));
  return child;
}

// Waits for the end of the program and collects what it wrote.
TranscriptResult FinishProgram(pid_t child, const RunFiles& files) {
  // A safety net against a program that waits for ever; no test depends on the time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  TranscriptResult result;
  result.output = ReadWholeFile(files.output);
  result.errors = ReadWholeFile(files.errors);
  // A program killed by a signal reports 128 plus its number, as a shell does: SIGKILL at the
  // deadline gives 137.
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitCode = 128 + WTERMSIG(status);
  return result;
}

// Counts without overlap, so "aa" occurs twice in "aaaa". The piece must not be empty, or the
// search would never advance.
std::size_t CountOccurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

}  // namespace

TranscriptResult RunTolvern(const TranscriptRun& run) {
  testsupport::TemporaryFolder scratch;
  const RunFiles files = PrepareRun(run, scratch.path());
  WriteWholeFile(files.input, run.input);
  if (!run.terminal) return FinishProgram(StartProgram(run, files, -1), files);
  OutputTerminal terminal;
  const pid_t child = StartProgram(run, files, -1, terminal.ProgramSide());
  // Reading has to go on while the program runs, since a full terminal buffer would block its
  // writes.
  terminal.StartReading();
  TranscriptResult result = FinishProgram(child, files);
  result.output = terminal.Text();
  return result;
}

struct TolvernSession::Files : RunFiles {};

TolvernSession::TolvernSession(const TranscriptRun& run) : files_(std::make_unique<Files>()) {
  // A program that has ended must fail the test, not kill it with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  static_cast<RunFiles&>(*files_) = PrepareRun(run, scratch_.path());
  int pipeEnds[2];
  // Close-on-exec keeps the write end out of the program; with a copy of its own it would never
  // see the end of its input.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  try {
    child_ = StartProgram(run, *files_, pipeEnds[0]);
  } catch (...) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    throw;
  }
  // With the program holding the only read end, a write after it has ended fails and Send returns
  // false.
  close(pipeEnds[0]);
  input_ = pipeEnds[1];
  Send(run.input);
}

TolvernSession::~TolvernSession() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  if (input_ >= 0) close(input_);
}

// A pipe may take only part of the data, so the rest is sent in further writes.
bool TolvernSession::Send(const std::string& input) {
  for (std::size_t at = 0; at < input.size();) {
    const ssize_t written = write(input_, input.data() + at, input.size() - at);
    if (written <= 0) return false;
    at += static_cast<std::size_t>(written);
  }
  return true;
}

// The count covers the whole output since the start, not just what is new: after one menu prompt,
// waiting for the next takes a count of 2.
bool TolvernSession::WaitFor(const std::string& text, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (CountOccurrences(Output(), text) < count) {
    // The program's end is seen without collecting its status, which Finish still needs.
    siginfo_t ended{};
    // With WNOHANG, waitid also returns 0 while the child still runs; only a non-zero si_pid tells
    // that it has ended.
    const bool hasEnded = waitid(P_PID, child_, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0;
    // Counts again because the program may have written the text after the loop's check and before
    // it ended.
    if (hasEnded || std::chrono::steady_clock::now() > deadline) return CountOccurrences(Output(), text) >= count;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string TolvernSession::Output() const { return ReadWholeFile(files_->output); }

TranscriptResult TolvernSession::Finish() {
  // Closing the pipe gives the program its end of input, so one still waiting to read can finish.
  close(input_);
  input_ = -1;
  TranscriptResult result = FinishProgram(child_, *files_);
  // The child has been reaped, so the destructor must not signal a process id that may be in use
  // again.
  child_ = -1;
  return result;
}

// Pairs apply in order, and a later one also sees text inserted earlier: A to B, then B to C,
// turns "A" into "C". Skipping past each inserted piece lets it contain its own placeholder; an
// empty placeholder must not be passed.
std::string Expand(std::string text, const std::vector<std::pair<std::string, std::string>>& pieces) {
  for (const auto& [placeholder, piece] : pieces) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + piece.size()))
      text.replace(at, placeholder.size(), piece);
  }
  return text;
}

}  // namespace tolvern::testing
