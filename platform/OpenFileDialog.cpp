// The open-file dialog on the console.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/SystemServices.h"

namespace platform {
namespace {

DialogConsole StandardConsole() {
  DialogConsole console;
  // Flushed each time, since a prompt has no line end that might push it out before the read.
  console.writeLine = [](const std::string& line) { std::cout << line << '\n' << std::flush; };
  console.writePrompt = [](const std::string& prompt) { std::cout << prompt << std::flush; };
  console.readLine = [](std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); };
  return console;
}

// Guards the object behind TheConsole(); hold it while using that reference.
std::mutex g_consoleMutex;
DialogConsole& TheConsole() {
  static DialogConsole console = StandardConsole();
  return console;
}

// The answer as an absolute path: "~/" from the home directory, anything relative from the
// current directory.
std::filesystem::path Resolve(const std::string& answer) {
  std::filesystem::path path(answer);
  if (answer == "~" || answer.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    // Skips "~/" whole: joining "/a.txt" with its slash would replace the home directory instead
    // of extending it. With HOME=/home/u, "~/a.txt" becomes /home/u/a.txt.
    if (home && *home) path = std::filesystem::path(home) / answer.substr(answer.size() > 1 ? 2 : 1);
  }
  if (path.is_relative()) path = std::filesystem::current_path() / path;
  // Works on the text alone, so the file need not exist and links are not followed.
  return path.lexically_normal();
}

}  // namespace

void SetDialogConsole(DialogConsole console) {
  std::lock_guard lock(g_consoleMutex);
  // A console without readLine brings the standard one back.
  TheConsole() = console.readLine ? std::move(console) : StandardConsole();
}

}  // namespace platform

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) {
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A copy, so the lock is not held while the user types; a console set meanwhile serves the next
  // dialog.
  platform::DialogConsole console;
  {
    std::lock_guard lock(platform::g_consoleMutex);
    console = platform::TheConsole();
  }
  if (ofn->lpstrTitle) console.writeLine(platform::ToUtf8(ofn->lpstrTitle));
  // The filter is pairs of "description\0pattern\0", ended by an empty description.
  for (LPCWSTR entry = ofn->lpstrFilter; entry && *entry;) {
    const std::u16string_view description(entry);
    // For "Text\0*.txt\0\0" the pattern starts at 4 + 1 = 5 and the next entry at 5 + 5 + 1 = 11,
    // the closing null.
    LPCWSTR pattern = entry + description.size() + 1;
    console.writeLine("  " + platform::ToUtf8(description));
    if (!*pattern) break;
    entry = pattern + std::u16string_view(pattern).size() + 1;
  }
  // Like the window, the console dialog stays open until it has an acceptable answer.
  std::filesystem::path path;
  for (;;) {
    console.writePrompt("File name (empty to cancel): ");
    std::string answer;
    // End of input counts as cancelling, like an empty answer; neither sets the last error.
    if (!console.readLine(answer)) return FALSE;
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n')) answer.pop_back();
    if (answer.empty()) return FALSE;
    std::error_code ec;
    path = platform::Resolve(answer);
    // A folder is refused too, and an error during the check counts as not found.
    if ((ofn->Flags & OFN_FILEMUSTEXIST) && !std::filesystem::is_regular_file(path, ec)) {
      console.writeLine("File not found: " + path.string());
      continue;
    }
    if ((ofn->Flags & OFN_PATHMUSTEXIST) && !std::filesystem::is_directory(path.parent_path(), ec)) {
      console.writeLine("Path not found: " + path.parent_path().string());
      continue;
    }
    break;
  }
  const std::u16string chosen = platform::FromUtf8(path.string());
  if (chosen.size() + 1 > ofn->nMaxFile) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(ofn->lpstrFile, chosen.c_str(), (chosen.size() + 1) * sizeof(WCHAR));
  // For "/home/a.txt" the slash is at 5 and the dot at 7, giving offsets 6 and 8. In "/a.d/b" the
  // dot lies before the name, so the extension offset is 0.
  const std::size_t slash = chosen.rfind(u'/');
  ofn->nFileOffset = static_cast<WORD>(slash == std::u16string::npos ? 0 : slash + 1);
  const std::size_t dot = chosen.rfind(u'.');
  ofn->nFileExtension = static_cast<WORD>(dot == std::u16string::npos || dot < ofn->nFileOffset ? 0 : dot + 1);
  return TRUE;
}
