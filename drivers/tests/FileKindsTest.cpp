/*
 * Feeds file names to FileKindOf and compares the content type and format it returns with a table
 * of expected pairs.
 */
#include <gtest/gtest.h>

#include "drivers/FileKinds.h"

namespace drivers {
namespace {

TEST(FileKinds, ExtensionDecidesContentTypeAndFormat) {
  struct Row {
    const char* name;
    GUID contentType;
    GUID format;
  };
  // The rows also fix how an extension is found. Case is ignored (IMG_0001.JPG), the last dot
  // decides (archive.tar.gz is no archive type of its own), and a name without a dot has no
  // extension, so a file called jpg is generic. Type and format are separate answers: phone.HEIC
  // is an image of unspecified format.
  const Row rows[] = {
      {"IMG_0001.JPG", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_EXIF},
      {"photo.jpeg", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_EXIF},
      {"phone.HEIC", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_UNSPECIFIED},
      {"web.webp", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_UNSPECIFIED},
      {"clip.mov", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_UNSPECIFIED},
      {"film.mkv", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MKV},
      {"film.m4v", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MP4},
      {"voice.opus", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_OGG},
      {"song.mp3", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_MP3},
      {"card.vcf", WPD_CONTENT_TYPE_CONTACT, WPD_OBJECT_FORMAT_VCARD2},
      {"notes.txt", WPD_CONTENT_TYPE_DOCUMENT, WPD_OBJECT_FORMAT_TEXT},
      {"archive.tar.gz", WPD_CONTENT_TYPE_GENERIC_FILE, WPD_OBJECT_FORMAT_UNSPECIFIED},
      {"README", WPD_CONTENT_TYPE_GENERIC_FILE, WPD_OBJECT_FORMAT_UNSPECIFIED},
      {"trailing.", WPD_CONTENT_TYPE_GENERIC_FILE, WPD_OBJECT_FORMAT_UNSPECIFIED},
      {"jpg", WPD_CONTENT_TYPE_GENERIC_FILE, WPD_OBJECT_FORMAT_UNSPECIFIED},
  };
  for (const Row& row : rows) {
    const FileKind kind = FileKindOf(row.name);
    // The name is added to the message because the loop gives no other hint of the failing row.
    EXPECT_EQ(kind.contentType, row.contentType) << row.name;
    EXPECT_EQ(kind.format, row.format) << row.name;
  }
}

}  // namespace
}  // namespace drivers
