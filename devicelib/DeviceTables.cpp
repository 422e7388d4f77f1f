// Errors, the format and content-type tables, text comparison and identifier arrays.
#include <locale.h>
#include <wctype.h>

#include <cstdio>

#include "devicelib/PortableDeviceUtils.h"
#include "platform/SystemServices.h"

namespace devicelib {

// ---------------------------------------------------------------------------
// Errors

std::u16string DeviceErrorMessage(HRESULT ACode, std::u16string_view AText) {
  std::u16string detail = platform::SystemMessageText(ACode);
  // The code number goes behind the text, so its closing full stop, line break and blanks are cut
  // first: "Access is denied." with a line break becomes "Access is denied (0x80070005)". A text
  // of nothing but such characters ends up empty and counts as unknown.
  while (!detail.empty() && (detail.back() <= u' ' || detail.back() == u'.' || detail.back() == 0x7F))
    detail.pop_back();
  if (detail.empty()) {
    detail = u"<Unknown error code>";
  } else {
    // Four characters before the digits, eight digits, the bracket and the NUL make 14, so 16 are
    // enough.
    char code[16];
    std::snprintf(code, sizeof code, " (0x%.8X)", static_cast<unsigned>(ACode));
    detail += platform::FromUtf8(code);
  }
  std::u16string message(AText);
  message += u" : ";
  message += detail;
  return message;
}

void RaiseDeviceError(HRESULT ACode, std::u16string_view AText) {
  throw EDeviceError(DeviceErrorMessage(ACode, AText), ACode);
}

// Throws only for failure codes; success codes other than S_OK, such as S_FALSE, pass silently.
// The text names the call and becomes the front part of the message.
void CheckDeviceResult(HRESULT AResult, std::u16string_view ACallText) {
  if (FAILED(AResult)) RaiseDeviceError(AResult, u"Error calling: " + std::u16string(ACallText));
}

// ---------------------------------------------------------------------------
// Tables

const std::array<TObjectFormatInfo, ObjectFormatCount> ObjectFormats = {{
#define OBJECT_FORMAT(enumerator, format, extension) {format, extension},
#include "devicelib/ObjectFormats.inc"
#undef OBJECT_FORMAT
}};

// ContentTypePosition hands out indexes into this table, and IsFileContentType takes them back.
// The first row must stay one that is not a file, because position 0 is also the answer for a type
// that is not listed.
const std::array<TContentTypeInfo, ContentTypeCount> ContentTypes = {{
    {WPD_CONTENT_TYPE_ALL, false},
    {WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT, false},
    {WPD_CONTENT_TYPE_FOLDER, false},
    {WPD_CONTENT_TYPE_IMAGE, true},
    {WPD_CONTENT_TYPE_DOCUMENT, true},
    {WPD_CONTENT_TYPE_CONTACT, true},
    {WPD_CONTENT_TYPE_CONTACT_GROUP, false},
    {WPD_CONTENT_TYPE_AUDIO, true},
    {WPD_CONTENT_TYPE_VIDEO, true},
    {WPD_CONTENT_TYPE_TELEVISION, true},
    {WPD_CONTENT_TYPE_PLAYLIST, true},
    {WPD_CONTENT_TYPE_MIXED_CONTENT_ALBUM, false},
    {WPD_CONTENT_TYPE_AUDIO_ALBUM, false},
    {WPD_CONTENT_TYPE_IMAGE_ALBUM, false},
    {WPD_CONTENT_TYPE_VIDEO_ALBUM, false},
    {WPD_CONTENT_TYPE_MEMO, true},
    {WPD_CONTENT_TYPE_EMAIL, true},
    {WPD_CONTENT_TYPE_APPOINTMENT, false},
    {WPD_CONTENT_TYPE_TASK, false},
    {WPD_CONTENT_TYPE_PROGRAM, true},
    {WPD_CONTENT_TYPE_GENERIC_FILE, true},
    {WPD_CONTENT_TYPE_CALENDAR, true},
    {WPD_CONTENT_TYPE_GENERIC_MESSAGE, true},
    {WPD_CONTENT_TYPE_NETWORK_ASSOCIATION, false},
    {WPD_CONTENT_TYPE_CERTIFICATE, true},
    {WPD_CONTENT_TYPE_WIRELESS_PROFILE, false},
    {WPD_CONTENT_TYPE_MEDIA_CAST, true},
    {WPD_CONTENT_TYPE_SECTION, false},
    {WPD_CONTENT_TYPE_UNSPECIFIED, true},
}};

TObjectFormat ObjectFormatOf(const GUID& AFormat) {
  // The position in the table is the enumerator's value, so table and enumeration must keep the
  // same order. If two rows had the same GUID, the first would win.
  for (int i = 0; i < ObjectFormatCount; ++i)
    if (ObjectFormats[i].Format == AFormat) return static_cast<TObjectFormat>(i);
  return ofUnknown;
}

std::u16string ObjectFormatExtension(TObjectFormat AFormat) {
  return static_cast<int>(AFormat) < ObjectFormatCount ? ObjectFormats[AFormat].Extension : u"";
}

int ContentTypePosition(const GUID& AContentType) {
  for (int i = 0; i < ContentTypeCount; ++i)
    if (ContentTypes[i].ContentType == AContentType) return i;
  return 0;
}

bool IsFileContentType(int APosition) {
  // The range is tested before the table is read, so an index such as -1 gives false.
  return APosition >= 0 && APosition < ContentTypeCount && ContentTypes[APosition].IsFile;
}

const PROPERTYKEY& ObjectPropertyKey(TObjectProperty AProperty) {
  switch (AProperty) {
    case opCreationTime:
      return WPD_OBJECT_DATE_CREATED;
    case opLastWriteTime:
      return WPD_OBJECT_DATE_MODIFIED;
    case opSize:
      break;
  }
  // opSize leaves the switch to get here, so a reference is returned on every path.
  return WPD_OBJECT_SIZE;
}

std::u16string PowerSourceText(std::uint32_t AValue) {
  static const char16_t* const texts[] = {u"Battery", u"External"};
  // The value is unsigned, so one comparison covers the range: 1 gives "External", 2 gives an
  // empty text.
  return AValue < std::size(texts) ? texts[AValue] : u"";
}

std::u16string DeviceTypeText(std::uint32_t AValue) {
  static const char16_t* const texts[] = {
      u"Generic", u"Camera", u"Media Player", u"Phone", u"Video", u"Personal Information Manager", u"Audio Recorder"};
  return AValue < std::size(texts) ? texts[AValue] : u"";
}

// ---------------------------------------------------------------------------
// Text comparison

namespace {

// Unicode case mappings, whatever locale the program runs in.
locale_t CaseLocale() {
  // Made once, at the first call, and kept for the life of the program. Where "C.UTF-8" cannot be
  // had, the "C" locale stands in.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

// The next code point of text at pos; unpaired surrogates stand for themselves.
char32_t NextCodePoint(std::u16string_view text, std::size_t& pos) {
  // Needs pos to be inside the text and moves it on by one unit, or by two for a surrogate pair.
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  char32_t c = text[pos++];
  if (c >= 0xD800 && c < 0xDC00 && pos < text.size() && text[pos] >= 0xDC00 && text[pos] < 0xE000)
    c = 0x10000 + ((c - 0xD800) << 10) + (text[pos++] - 0xDC00);
  return c;
}

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t locale = CaseLocale();
  // Upper case first, then lower case, so that letters with two small forms meet: the final sigma
  // U+03C2 goes to U+03A3 and then to U+03C3, as the ordinary sigma does.
  return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(c), locale), locale));
}

}  // namespace

bool SameText(std::u16string_view A, std::u16string_view B) {
  // Folding keeps a code point in its plane, so it keeps the number of UTF-16 units.
  if (A.size() != B.size()) return false;
  std::size_t i = 0, j = 0;
  while (i < A.size() && j < B.size()) {
    const char16_t a = A[i], b = B[j];
    // A short way for plain ASCII that needs no locale. If only one side is ASCII the pair goes
    // the long way, since it can still match: the Kelvin sign U+212A has "k" as its small letter.
    if (a < 0x80 && b < 0x80) {
      if (a != b && FoldCase(a) != FoldCase(b)) return false;
      ++i;
      ++j;
      continue;
    }
    if (FoldCase(NextCodePoint(A, i)) != FoldCase(NextCodePoint(B, j))) return false;
  }
  // The two indexes can move by different steps, so both must have reached their end.
  return i == A.size() && j == B.size();
}

// ---------------------------------------------------------------------------
// Identifier arrays

void TPCharArray::SetLength(std::size_t ACount) {
  // The old strings are freed first, as assign would overwrite the only pointers to them.
  Clear();
  FItems.assign(ACount, nullptr);
}

std::u16string TPCharArray::Take(std::size_t AIndex) {
  platform::TaskMemString held(FItems[AIndex]);
  // The slot is emptied so that Clear does not free the same string again. Taking from an empty
  // slot gives an empty text.
  FItems[AIndex] = nullptr;
  return held ? std::u16string(held.get()) : std::u16string();
}

// Each slot is set to null as it is freed, so a second call does nothing. The number of slots
// stays the same.
void TPCharArray::Clear() {
  // A slot the walk has taken is empty already; most are.
  for (LPWSTR& item : FItems)
    if (item) CoTaskMemFree(std::exchange(item, nullptr));
}

}  // namespace devicelib
