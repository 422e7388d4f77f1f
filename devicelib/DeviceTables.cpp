// Errors, the format and content-type tables, text comparison and identifier arrays.
#include <locale.h>
#include <wctype.h>

#include <cstdio>

#include "devicelib/PortableDeviceUtils.h"
#include "platform/SystemServices.h"

namespace devicelib {

// ---------------------------------------------------------------------------
// Errors

EDeviceError::EDeviceError(std::u16string AMessage, HRESULT AErrorCode)
    : std::runtime_error(platform::ToUtf8(AMessage)), FMessage(std::move(AMessage)), FErrorCode(AErrorCode) {}

std::u16string DeviceErrorMessage(HRESULT ACode, std::u16string_view AText) {
  std::u16string detail = platform::SystemMessageText(ACode);
  while (!detail.empty() && (detail.back() <= u' ' || detail.back() == u'.' || detail.back() == 0x7F))
    detail.pop_back();
  if (detail.empty()) {
    detail = u"<Unknown error code>";
  } else {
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

void CheckDeviceResult(HRESULT AResult, std::u16string_view ACallText) {
  if (FAILED(AResult)) RaiseDeviceError(AResult, u"Error calling: " + std::u16string(ACallText));
}

// ---------------------------------------------------------------------------
// Tables

const std::array<TObjectFormatInfo, ObjectFormatCount> ObjectFormats = {{
    {WPD_OBJECT_FORMAT_UNSPECIFIED, u""},
    {WPD_OBJECT_FORMAT_SCRIPT, u"txt"},
    {WPD_OBJECT_FORMAT_EXECUTABLE, u""},
    {WPD_OBJECT_FORMAT_TEXT, u"txt"},
    {WPD_OBJECT_FORMAT_HTML, u"html"},
    {WPD_OBJECT_FORMAT_DPOF, u"dpof"},
    {WPD_OBJECT_FORMAT_AIFF, u"aiff"},
    {WPD_OBJECT_FORMAT_WAVE, u"wav"},
    {WPD_OBJECT_FORMAT_MP3, u"mp3"},
    {WPD_OBJECT_FORMAT_AVI, u"avi"},
    {WPD_OBJECT_FORMAT_MPEG, u"mpeg"},
    {WPD_OBJECT_FORMAT_ASF, u"asf"},
    {WPD_OBJECT_FORMAT_EXIF, u"jpg"},
    {WPD_OBJECT_FORMAT_TIFFEP, u"tiffep"},
    {WPD_OBJECT_FORMAT_FLASHPIX, u"flashpix"},
    {WPD_OBJECT_FORMAT_BMP, u"bmp"},
    {WPD_OBJECT_FORMAT_CIFF, u"ciff"},
    {WPD_OBJECT_FORMAT_GIF, u"gif"},
    {WPD_OBJECT_FORMAT_JFIF, u"jfif"},
    {WPD_OBJECT_FORMAT_PCD, u"pcd"},
    {WPD_OBJECT_FORMAT_PICT, u"pict"},
    {WPD_OBJECT_FORMAT_PNG, u"png"},
    {WPD_OBJECT_FORMAT_TIFF, u"tiff"},
    {WPD_OBJECT_FORMAT_TIFFIT, u"tiffit"},
    {WPD_OBJECT_FORMAT_JP2, u"jp2"},
    {WPD_OBJECT_FORMAT_JPX, u"jpx"},
    {WPD_OBJECT_FORMAT_WINDOWSIMAGEFORMAT, u"wim"},
    {WPD_OBJECT_FORMAT_WMA, u"wma"},
    {WPD_OBJECT_FORMAT_WMV, u"wmv"},
    {WPD_OBJECT_FORMAT_WPLPLAYLIST, u"wpl"},
    {WPD_OBJECT_FORMAT_M3UPLAYLIST, u"m3u"},
    {WPD_OBJECT_FORMAT_MPLPLAYLIST, u"mpl"},
    {WPD_OBJECT_FORMAT_ASXPLAYLIST, u"asx"},
    {WPD_OBJECT_FORMAT_PLSPLAYLIST, u"pls"},
    {WPD_OBJECT_FORMAT_ABSTRACT_CONTACT_GROUP, u""},
    {WPD_OBJECT_FORMAT_ABSTRACT_MEDIA_CAST, u""},
    {WPD_OBJECT_FORMAT_VCALENDAR1, u"vcs"},
    {WPD_OBJECT_FORMAT_ICALENDAR, u"ics"},
    {WPD_OBJECT_FORMAT_ABSTRACT_CONTACT, u""},
    {WPD_OBJECT_FORMAT_VCARD2, u"vcf"},
    {WPD_OBJECT_FORMAT_VCARD3, u"vcf"},
    {WPD_OBJECT_FORMAT_ICON, u"ico"},
    {WPD_OBJECT_FORMAT_XML, u"xml"},
    {WPD_OBJECT_FORMAT_AAC, u"aac"},
    {WPD_OBJECT_FORMAT_AUDIBLE, u"aax"},
    {WPD_OBJECT_FORMAT_FLAC, u"flac"},
    {WPD_OBJECT_FORMAT_OGG, u"ogg"},
    {WPD_OBJECT_FORMAT_MP4, u"mp4"},
    {WPD_OBJECT_FORMAT_M4A, u"m4a"},
    {WPD_OBJECT_FORMAT_MP2, u"mp2"},
    {WPD_OBJECT_FORMAT_MICROSOFT_WORD, u"doc"},
    {WPD_OBJECT_FORMAT_MHT_COMPILED_HTML, u"chm"},
    {WPD_OBJECT_FORMAT_MICROSOFT_EXCEL, u"xls"},
    {WPD_OBJECT_FORMAT_MICROSOFT_POWERPOINT, u"pps"},
    {WPD_OBJECT_FORMAT_NETWORK_ASSOCIATION, u""},
    {WPD_OBJECT_FORMAT_X509V3CERTIFICATE, u"x509"},
    {WPD_OBJECT_FORMAT_MICROSOFT_WFC, u"wfc"},
    {WPD_OBJECT_FORMAT_3GP, u"3gp"},
    {WPD_OBJECT_FORMAT_3GPA, u"gpa"},
    {WPD_OBJECT_FORMAT_PROPERTIES_ONLY, u""},
}};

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
  return WPD_OBJECT_SIZE;
}

std::u16string PowerSourceText(std::uint32_t AValue) {
  static const char16_t* const texts[] = {u"Battery", u"External"};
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
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

// The next code point of text at pos; unpaired surrogates stand for themselves.
char32_t NextCodePoint(std::u16string_view text, std::size_t& pos) {
  char32_t c = text[pos++];
  if (c >= 0xD800 && c < 0xDC00 && pos < text.size() && text[pos] >= 0xDC00 && text[pos] < 0xE000)
    c = 0x10000 + ((c - 0xD800) << 10) + (text[pos++] - 0xDC00);
  return c;
}

char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t locale = CaseLocale();
  return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(c), locale), locale));
}

}  // namespace

bool SameText(std::u16string_view A, std::u16string_view B) {
  std::size_t i = 0, j = 0;
  while (i < A.size() && j < B.size()) {
    const char16_t a = A[i], b = B[j];
    if (a < 0x80 && b < 0x80) {
      if (a != b && FoldCase(a) != FoldCase(b)) return false;
      ++i;
      ++j;
      continue;
    }
    if (FoldCase(NextCodePoint(A, i)) != FoldCase(NextCodePoint(B, j))) return false;
  }
  return i == A.size() && j == B.size();
}

// ---------------------------------------------------------------------------
// Identifier arrays

void TPCharArray::SetLength(std::size_t ACount) {
  Clear();
  FItems.assign(ACount, nullptr);
}

std::u16string TPCharArray::Take(std::size_t AIndex) {
  platform::TaskMemString held(FItems[AIndex]);
  FItems[AIndex] = nullptr;
  return held ? std::u16string(held.get()) : std::u16string();
}

void TPCharArray::Clear() {
  for (LPWSTR& item : FItems) CoTaskMemFree(std::exchange(item, nullptr));
}

}  // namespace devicelib
