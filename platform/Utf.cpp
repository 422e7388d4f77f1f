#include <cstdint>
#include <string>

#include "platform/SystemServices.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes the UTF-8 form of c at out and gives the position after it.
char* PutUtf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}

}  // namespace

void AppendUtf8(std::string& out, std::u16string_view text) {
  // Most of what the console prints is plain ASCII: such a text is copied in one pass into room
  // for it. The test and the copy run over the whole text without stopping early, which lets the
  // compiler take many units per step.
  char16_t units = 0;
  for (char16_t unit : text) units |= unit;
  if (units < 0x80) {
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* at = out.data() + start;
    for (std::size_t i = 0; i < text.size(); ++i) at[i] = static_cast<char>(text[i]);
    return;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of ASCII is copied in one step.
    std::size_t ascii = i;
    while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
    if (ascii > i) {
      const std::size_t start = out.size();
      out.resize(start + (ascii - i));
      char* at = out.data() + start;
      for (std::size_t k = i; k < ascii; ++k) *at++ = static_cast<char>(text[k]);
      i = ascii;
      continue;
    }
    char32_t c = text[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // a lone surrogate has no UTF-8 form
    }
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(PutUtf8(bytes, c) - bytes));
  }
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  AppendUtf8(out, text);
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of ASCII bytes is appended in one step.
    std::size_t ascii = i;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      const std::size_t start = out.size();
      out.resize(start + (ascii - i));
      for (std::size_t k = i; k < ascii; ++k) out[start + (k - i)] = static_cast<char16_t>(text[k]);
      i = ascii;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    }
    // Take continuation bytes while they fit; a broken sequence is one U+FFFD and decoding
    // goes on at the first byte that does not belong to it.
    int taken = 1;
    while (length > 0 && taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
      ++taken;
    }
    if (length == 0 || taken < length || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += static_cast<char16_t>(kReplacement);
      i += taken;
      continue;
    }
    AppendUtf16(out, c);
    i += taken;
  }
  return out;
}

#if defined(__SSE2__)
// Aligned 16-byte blocks never cross a page, so the bytes after the terminator that the last
// block holds can be read. Such reads lie outside the text's own memory, which the sanitizers
// would report, and nothing uses them.
__attribute__((no_sanitize("address", "thread"))) std::size_t TextLength(const char16_t* text) {
  const auto address = reinterpret_cast<std::uintptr_t>(text);
  if (address % sizeof(char16_t) != 0) return std::char_traits<char16_t>::length(text);
  const auto* block = reinterpret_cast<const __m128i*>(address & ~std::uintptr_t{15});
  const __m128i zero = _mm_setzero_si128();
  // Two bits per character that is zero; the bytes before the text are masked off.
  unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), zero)));
  zeros &= ~0u << (address & 15);
  while (zeros == 0) zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(++block), zero)));
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(block) + static_cast<unsigned>(__builtin_ctz(zeros));
  return (end - address) / sizeof(char16_t);
}
#else
std::size_t TextLength(const char16_t* text) { return std::char_traits<char16_t>::length(text); }
#endif

}  // namespace platform
