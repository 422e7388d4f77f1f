// Console input and output, and the failure reports every operation prints.
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <thread>

#include "console/Tolvern.h"
#include "platform/Numbers.h"

namespace tolvern {
namespace {

std::mutex outputLock;
// Lines of the main thread are flushed at prompts; lines of service threads (bulk and event
// callbacks) at once, or at the end of the OutputBatch they are written in, since the main
// thread may be waiting for input while they arrive.
const std::thread::id mainThread = std::this_thread::get_id();
thread_local int openBatches = 0;
// The start of the calling thread's current line (WriteText), written with its end.
thread_local std::string pendingText;
bool inputEnded = false;
// Whether the last output ended inside a line (a prompt not yet answered); under outputLock.
bool lineOpen = false;
// Where the program's own output goes: standard output, or the descriptor that
// TakeStandardOutput kept of it.
FILE* consoleOut = stdout;

// Whether control characters in texts are shown as escapes. Only a terminal acts on them (an
// escape sequence in a device's name recolours or retitles it, a line end forges a line); a pipe
// or file gets every byte as it is.
bool showControls = ::isatty(STDOUT_FILENO) == 1;

// Appends text as a terminal should show it: C0 controls, DEL and the C1 controls (U+0080 to
// U+009F, two bytes in UTF-8) become backslash escapes, \n, \t, \033 and the like.
void AppendShown(std::string& out, std::string_view text) {
  if (!showControls) {
    out += text;
    return;
  }
  const auto isControl = [&](std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[at + 1]) >= 0x80)
      return 2;
    return 0;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const int length = isControl(at);
    if (length == 0) {
      out += text[at++];
      continue;
    }
    for (int i = 0; i < length; ++i, ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      static constexpr char kNamed[] = "abtnvfr";
      if (c >= '\a' && c <= '\r') {
        out += '\\';
        out += kNamed[c - '\a'];
      } else {
        char octal[5];
        std::snprintf(octal, sizeof octal, "\\%03o", c);
        out += octal;
      }
    }
  }
}

void AppendShown(std::string& out, std::u16string_view text) {
  if (!showControls) {
    platform::AppendUtf8(out, text);
    return;
  }
  AppendShown(out, std::string_view(platform::ToUtf8(text)));
}

// Texts from devices and from the system may hold "\r\n"; the console's line end is "\n".
std::string WithConsoleLineEnds(std::string text) {
  std::size_t at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
  return text;
}

void Emit(std::string_view text, bool flush) {
  std::string whole;
  if (!pendingText.empty()) {
    whole = std::move(pendingText);
    pendingText.clear();
    whole += text;
    text = whole;
  }
  if (text.find('\r') != std::string_view::npos) {
    whole = WithConsoleLineEnds(std::string(text));
    text = whole;
  }
  const bool serviceThread = std::this_thread::get_id() != mainThread;
  std::lock_guard<std::mutex> guard(outputLock);
  // A service thread's lines start on a line of their own, also after an open prompt.
  if (serviceThread && lineOpen && !text.empty()) std::fputc('\n', consoleOut);
  std::fwrite(text.data(), 1, text.size(), consoleOut);
  if (!text.empty()) lineOpen = text.back() != '\n';
  if (flush || (serviceThread && openBatches == 0)) std::fflush(consoleOut);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsToken(char c) { return IsBlank(c) || std::iscntrl(static_cast<unsigned char>(c)); }

// A decimal number with an optional sign, as long as it fits in 64 bits.
bool ParseDecimal(const std::string& token, long long& number) {
  std::string_view digits(token);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return false;
  }
  return platform::ParseNumber(digits, number);
}

}  // namespace

void TakeStandardOutput() {
  std::fflush(stdout);
  const int own = ::dup(STDOUT_FILENO);
  if (own < 0) return;  // then everything keeps going to standard output as it is
  FILE* stream = ::fdopen(own, "w");
  if (!stream) {
    ::close(own);
    return;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(stream);
    return;
  }
  // A terminal shows each line as it comes; a file or pipe gets few large writes.
  const bool terminal = ::isatty(own);
  showControls = terminal;
  std::setvbuf(stream, nullptr, terminal ? _IOLBF : _IOFBF, terminal ? BUFSIZ : 64 * 1024);
  consoleOut = stream;
}

OutputBatch::OutputBatch() { ++openBatches; }

OutputBatch::~OutputBatch() {
  if (--openBatches > 0) return;
  std::lock_guard<std::mutex> guard(outputLock);
  std::fflush(consoleOut);
}

LineBuffer& LineBuffer::operator<<(std::string_view utf8) {
  AppendShown(text_, utf8);
  return *this;
}

LineBuffer& LineBuffer::operator<<(std::u16string_view text) {
  AppendShown(text_, text);
  return *this;
}

LineBuffer& LineBuffer::operator<<(const GUID& guid) {
  platform::AppendGuidText(text_, guid);
  return *this;
}

void LineBuffer::AddSpaces(std::size_t count) { text_.append(count, ' '); }

void LineBuffer::EndLine() { text_ += '\n'; }

void LineBuffer::Write() {
  if (text_.empty()) return;
  Emit(text_, false);
  // The room stays for the next lines.
  text_.clear();
}

void WriteLine(const std::string& utf8) {
  LineBuffer line;
  line << utf8;
  line.EndLine();
  line.Write();
}

void WriteLine(const std::u16string& text) {
  LineBuffer line;
  line << text;
  line.EndLine();
  line.Write();
}

void WriteLines(std::initializer_list<std::u16string> lines) {
  LineBuffer text;
  for (const std::u16string& line : lines) {
    text << line;
    text.EndLine();
  }
  text.Write();
}

void WriteText(const std::string& utf8) { AppendShown(pendingText, utf8); }

void WriteText(const std::u16string& text) { AppendShown(pendingText, text); }

void WritePrompt(const std::string& utf8) {
  std::string text;
  AppendShown(text, utf8);
  Emit(text, true);
}

bool ReadLine(std::string& line) {
  line.clear();
  if (inputEnded) return false;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') line += static_cast<char>(c);
  if (c == EOF && line.empty()) {
    inputEnded = true;
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  {
    // The answer ends the prompt's line (a terminal echoes it with its line end).
    std::lock_guard<std::mutex> guard(outputLock);
    lineOpen = false;
  }
  // Identifiers and names end at a NUL on their way to the device: a line holding one would act
  // on a shortened text, so it counts as an empty answer.
  if (line.find('\0') != std::string::npos) {
    line.clear();
    WriteLine("The line contains a NUL character and is ignored.");
  }
  return true;
}

bool ReadNumber(long long& number, bool& valid) {
  number = 0;
  valid = false;
  std::string line;
  std::size_t start = 0;
  // Blanks and empty lines before the number keep the program waiting for it.
  for (;;) {
    if (!ReadLine(line)) return false;
    while (start < line.size() && EndsToken(line[start])) ++start;
    if (start < line.size()) break;
    start = 0;
  }
  std::string token;
  for (std::size_t at = start; at < line.size() && token.size() < 32 && !EndsToken(line[at]); ++at) token += line[at];
  valid = ParseDecimal(token, number);
  return true;
}

bool Ask(const std::string& prompt, std::u16string& answer) {
  WritePrompt(prompt);
  std::string line;
  if (!ReadLine(line)) {
    answer.clear();
    return false;
  }
  answer = platform::FromUtf8(line);
  return true;
}

bool InputEnded() { return inputEnded; }

std::u16string HResultText(const std::u16string& message, HRESULT hr) {
  std::u16string systemText = platform::SystemMessageText(hr);
  while (!systemText.empty() && (systemText.back() <= u' ' || systemText.back() == u'.' || systemText.back() == 0x7F))
    systemText.pop_back();
  char code[16];
  std::snprintf(code, sizeof code, "%.8" PRIX32, static_cast<std::uint32_t>(hr));
  return u"* " + message + u"- Returned HRESULT = $" + platform::FromUtf8(code) + u": " + systemText;
}

void PrintHResult(const std::u16string& message, HRESULT hr) { WriteLine(u"==> " + HResultText(message, hr)); }

void PrintError(const std::u16string& message) { WriteLine(u"==> * " + message); }

}  // namespace tolvern
