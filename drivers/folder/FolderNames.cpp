#include "drivers/folder/FolderNames.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/SystemServices.h"

namespace drivers::folder {
namespace {

// The code point of the well-formed UTF-8 sequence at the start of bytes and its length, or
// length 0 when the bytes there are no such sequence (overlong forms, surrogates and values
// above U+10FFFF included).
std::size_t DecodeUtf8(std::string_view bytes, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

// Appends UTF-16 text as UTF-8; false for an unpaired surrogate.
bool AppendUtf16AsUtf8(std::u16string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      ++i;
    else if (high || (text[i] >= 0xDC00 && text[i] <= 0xDFFF))
      return false;
  }
  out += platform::ToUtf8(text);
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

void AppendHash(std::u16string& out, std::uint64_t hash) {
  char16_t digits[16];
  for (int i = 15; i >= 0; --i, hash >>= 4) digits[i] = static_cast<char16_t>(kHexDigits[hash & 0xF]);
  out.append(digits, 16);
}

// How many bytes at the start of text are plain ASCII other than "%": they stand for themselves
// in identifiers and in display texts.
std::size_t PlainLength(std::string_view text) {
  std::size_t plain = 0;
  while (plain < text.size() && static_cast<unsigned char>(text[plain]) < 0x80 && text[plain] != '%') ++plain;
  return plain;
}

// Appends plain ASCII bytes as UTF-16 in one go.
void AppendPlain(std::u16string& out, std::string_view plain) {
  const std::size_t at = out.size();
  out.resize(at + plain.size());
  std::copy(plain.begin(), plain.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// The identifier text of path bytes, one UTF-16 unit at a time to put(char16_t): UTF-8 as
// UTF-16, any other byte and "%" as "%XX". A sequence never spans a "/", so the text of a path is
// the texts of its components joined.
template <class Put>
void EncodeIdText(std::string_view path, Put&& put) {
  while (!path.empty()) {
    char32_t c = 0;
    const std::size_t length = DecodeUtf8(path, c);
    if (length == 0 || c == U'%') {
      const auto b = static_cast<unsigned char>(path[0]);
      put(u'%');
      put(static_cast<char16_t>(kUpperHexDigits[b >> 4]));
      put(static_cast<char16_t>(kUpperHexDigits[b & 0xF]));
    } else if (c < 0x10000) {
      put(static_cast<char16_t>(c));
    } else {
      put(static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF)));
    }
    path.remove_prefix(length == 0 ? 1 : length);
  }
}

void AppendIdText(std::u16string& id, std::string_view path) {
  const std::size_t plain = PlainLength(path);
  AppendPlain(id, path.substr(0, plain));
  EncodeIdText(path.substr(plain), [&](char16_t c) { id += c; });
}

}  // namespace

std::uint64_t PathHash(std::string_view bytes) { return ContinuePathHash(kPathHashStart, bytes); }

std::uint64_t ContinuePathHash(std::uint64_t hash, std::string_view bytes) {
  // FNV-1a: cheap, stable across builds and platforms, and it can go on where it stopped.
  for (const char b : bytes) {
    hash ^= static_cast<unsigned char>(b);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::u16string ObjectIdForPath(std::string_view path) {
  if (path.empty()) return std::u16string(kStorageId);
  std::u16string id;
  id.reserve(path.size() + 17);
  AppendIdText(id, path);
  id += u'#';
  AppendHash(id, PathHash(path));
  return id;
}

ChildIds::ChildIds(std::string_view folder) : hash_(kPathHashStart) {
  if (folder.empty()) return;
  AppendIdText(prefix_, folder);
  prefix_ += u'/';
  hash_ = ContinuePathHash(ContinuePathHash(hash_, folder), "/");
}

bool ChildIds::AppendIdOf(std::u16string& out, std::string_view name, std::uint64_t hash) const {
  // A name of plain ASCII stands for itself: its part of the identifier is made on the stack,
  // the name's bytes looked at while they are copied, and appended in one go.
  char16_t tail[256];
  if (name.size() + 17 <= std::size(tail)) {
    char16_t* text = tail;
    unsigned high = 0;
    bool percent = false;
    for (const char c : name) {
      const auto b = static_cast<unsigned char>(c);
      high |= b;
      percent |= b == '%';
      *text++ = b;
    }
    if ((high & 0x80) == 0 && !percent) {
      *text++ = u'#';
      // Two digits per byte of the hash, from a table.
      static constexpr auto kDigitPairs = [] {
        std::array<std::array<char16_t, 2>, 256> pairs{};
        for (unsigned b = 0; b < 256; ++b)
          pairs[b] = {static_cast<char16_t>(kHexDigits[b >> 4]), static_cast<char16_t>(kHexDigits[b & 0xF])};
        return pairs;
      }();
      for (int i = 7; i >= 0; --i, hash >>= 8) {
        const auto& pair = kDigitPairs[hash & 0xFF];
        text[2 * i] = pair[0];
        text[2 * i + 1] = pair[1];
      }
      out += prefix_;
      out.append(tail, static_cast<std::size_t>(text + 16 - tail));
      return true;
    }
  }
  out += prefix_;
  AppendIdText(out, name);
  out += u'#';
  AppendHash(out, hash);
  return PlainLength(name) == name.size();
}

std::uint64_t ChildIds::HashOf(std::string_view name) const { return ContinuePathHash(hash_, name); }

bool HashInId(std::u16string_view id, std::uint64_t& hash) {
  if (id.size() < 17 || id[id.size() - 17] != u'#') return false;
  hash = 0;
  for (const unsigned c : id.substr(id.size() - 16)) {
    // Lower-case hex digits only: that is how the device writes them.
    const unsigned digit = c - u'0' <= 9u ? c - u'0' : c - u'a' <= 5u ? c - u'a' + 10u : 16u;
    if (digit > 15) return false;
    hash = (hash << 4) | digit;
  }
  return true;
}

bool PathForObjectId(std::u16string_view id, RelativePath& path) {
  if (id == kStorageId) {
    path.clear();
    return true;
  }
  const std::size_t mark = id.rfind(u'#');
  if (mark == std::u16string_view::npos || mark == 0 || id.size() - mark != 17) return false;
  const std::u16string_view text = id.substr(0, mark);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'%') {
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != u'%') ++end;
    if (!AppendUtf16AsUtf8(text.substr(i, end - i), bytes)) return false;
    i = end - 1;
  }
  // Only the one spelling this device hands out names the object: no other escape, case of hex
  // digits or hash text resolves.
  if (bytes.empty()) return false;
  if (text.find(u'%') == std::u16string_view::npos) {
    // Without escapes the text is the path itself: only the hash can be wrong.
    std::u16string hash;
    AppendHash(hash, PathHash(bytes));
    if (id.substr(mark + 1) != hash) return false;
  } else if (ObjectIdForPath(bytes) != id) {
    return false;
  }
  // A path names components: no empty, "." or ".." component, no NUL.
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t end = std::min(bytes.find('/', start), bytes.size());
    const std::string_view component(bytes.data() + start, end - start);
    if (component.empty() || component == "." || component == ".." || component.find('\0') != std::string_view::npos)
      return false;
    start = end + 1;
  }
  path = std::move(bytes);
  return true;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view ParentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

RelativePath JoinPath(std::string_view parent, std::string_view name) {
  RelativePath path;
  path.reserve(parent.size() + name.size() + 1);
  path += parent;
  if (!parent.empty()) path += '/';
  path += name;
  return path;
}

bool IsSameOrBelow(std::string_view path, std::string_view ancestor) {
  if (ancestor.empty()) return true;
  if (path.size() < ancestor.size() || path.substr(0, ancestor.size()) != ancestor) return false;
  return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

std::u16string DisplayText(std::string_view name) {
  const std::size_t plain = PlainLength(name);
  // Plain ASCII stands for itself: the text is made at its size.
  std::u16string text(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(plain));
  if (plain == name.size()) return text;
  text.reserve(name.size());
  name.remove_prefix(plain);
  while (!name.empty()) {
    // Each byte that starts no well-formed sequence shows as U+FFFD.
    char32_t c = 0;
    const std::size_t length = DecodeUtf8(name, c);
    if (length == 0) {
      text += u'\uFFFD';
    } else if (c < 0x10000) {
      text += static_cast<char16_t>(c);
    } else {
      text += static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10));
      text += static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF));
    }
    name.remove_prefix(length == 0 ? 1 : length);
  }
  return text;
}

bool ClientNameToBytes(std::u16string_view name, std::string& bytes) {
  if (name.empty() || name == u"." || name == u"..") return false;
  if (name.find(u'/') != std::u16string_view::npos || name.find(u'\0') != std::u16string_view::npos) return false;
  bytes.clear();
  if (!AppendUtf16AsUtf8(name, bytes)) return false;
  return !IsTemporaryName(bytes);
}

}  // namespace drivers::folder
