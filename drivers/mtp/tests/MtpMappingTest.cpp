// The MTP driver's translation of what a device says into WPD terms, without a device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "drivers/mtp/MtpMapping.h"
#include "drivers/mtp/MtpUsb.h"
#include "platform/SystemServices.h"

namespace drivers::mtp {
namespace {

// --- formats

struct FormatCase {
  std::uint16_t code;
  GUID format;
};

// Each row is checked in both directions. These GUIDs carry the code in the upper half of Data1:
// the MP3 GUID begins with 30090000, so shifting out the low sixteen bits leaves 0x3009.
TEST(MtpFormats, CodesMapToTheirWpdGuidsBothWays) {
  const FormatCase cases[] = {
      {0x3000, WPD_OBJECT_FORMAT_UNSPECIFIED}, {0x3001, WPD_OBJECT_FORMAT_PROPERTIES_ONLY},
      {0x3009, WPD_OBJECT_FORMAT_MP3},         {0x3801, WPD_OBJECT_FORMAT_EXIF},
      {0xB982, WPD_OBJECT_FORMAT_MP4},         {0xBB82, WPD_OBJECT_FORMAT_VCARD2},
      {0xB990, WPD_OBJECT_FORMAT_MKV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wpd::GuidName(c.format));
    EXPECT_EQ(FormatGuidOfCode(c.code), c.format);
    EXPECT_EQ(FormatCodeOfGuid(c.format), c.code);
  }
}

// These GUIDs don't carry their code, so only a lookup finds it. The result need not be unique:
// M4A gives 0xB982, which leads back to MP4 in the test above, and ICON gives 0x3000, the code of
// an unspecified format.
TEST(MtpFormats, FormatsOutsideThePatternComeFromTheTable) {
  EXPECT_EQ(FormatCodeOfGuid(WPD_OBJECT_FORMAT_M4A), 0xB982);
  EXPECT_EQ(FormatCodeOfGuid(WPD_OBJECT_FORMAT_3GPA), 0xB984);
  EXPECT_EQ(FormatCodeOfGuid(WPD_OBJECT_FORMAT_3G2A), 0xB985);
  EXPECT_EQ(FormatCodeOfGuid(WPD_OBJECT_FORMAT_ICON), 0x3000);
  // Not formats: a content type, the wildcard, and a pattern GUID with its low half in use.
  EXPECT_FALSE(FormatCodeOfGuid(WPD_CONTENT_TYPE_IMAGE));
  EXPECT_FALSE(FormatCodeOfGuid(WPD_OBJECT_FORMAT_ALL));
  GUID almost = WPD_OBJECT_FORMAT_MP3;
  // Data1 goes from 0x30090000 to 0x30090001. The upper half still reads 0x3009, so a conversion
  // that looked only there would wrongly accept this GUID.
  almost.Data1 |= 1;
  EXPECT_FALSE(FormatCodeOfGuid(almost));
}

TEST(MtpFormats, EveryLibmtpFileTypeHasOneCodeThatLeadsBack) {
  // The loop relies on FOLDER being the first and UNKNOWN the last value of libmtp's enumeration,
  // with no gaps between them.
  for (int t = LIBMTP_FILETYPE_FOLDER; t <= LIBMTP_FILETYPE_UNKNOWN; ++t) {
    const auto type = static_cast<LIBMTP_filetype_t>(t);
    SCOPED_TRACE(LIBMTP_Get_Filetype_Description(type));
    const std::uint16_t code = FormatCodeOfFileType(type);
    // M4A travels in an MPEG-4 container; everything else has a code of its own.
    EXPECT_EQ(FileTypeOfFormatCode(code), type == LIBMTP_FILETYPE_M4A ? LIBMTP_FILETYPE_MP4 : type);
    // 0x3000 says that the format is unspecified, so a known type sent with it would lose its
    // identity. UNKNOWN is exempt; its code only has to lead back to UNKNOWN.
    if (type != LIBMTP_FILETYPE_UNKNOWN) {
      EXPECT_NE(code, 0x3000);
    }
  }
  // Going straight from file type to GUID keeps M4A distinct, which a detour through its shared
  // code 0xB982 could not do.
  EXPECT_EQ(FormatOfFileType(LIBMTP_FILETYPE_M4A), WPD_OBJECT_FORMAT_M4A);
  // The sum is 0xB311, a code without a file type; the lookup answers UNKNOWN.
  EXPECT_EQ(FileTypeOfFormatCode(0xB211 + 0x100), LIBMTP_FILETYPE_UNKNOWN);
}

TEST(MtpFormats, NewObjectsAreSentAsTheirFormatOrTheirExtensionSays) {
  struct Case {
    const char* name;
    // A pointer, so that null can stand for a client that named no format. Null and UNSPECIFIED
    // both leave the choice to the extension, which is compared without regard to case; a specific
    // format wins over it, as EXIF does over ".bin".
    const GUID* format;
    LIBMTP_filetype_t expected;
  } cases[] = {
      {"photo.bin", &WPD_OBJECT_FORMAT_EXIF, LIBMTP_FILETYPE_JPEG},
      {"song.MP3", &WPD_OBJECT_FORMAT_UNSPECIFIED, LIBMTP_FILETYPE_MP3},
      {"song.mp3", nullptr, LIBMTP_FILETYPE_MP3},
      {"tune.m4a", &WPD_OBJECT_FORMAT_M4A, LIBMTP_FILETYPE_M4A},
      {"notes.xyz", nullptr, LIBMTP_FILETYPE_UNKNOWN},
      // A file is never sent as a folder, whatever the client claims.
      {"folder-like", &WPD_OBJECT_FORMAT_PROPERTIES_ONLY, LIBMTP_FILETYPE_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileTypeForNewObject(c.format, c.name), c.expected);
  }
}

// The name counts only when the file type is UNKNOWN: "track.bin" stays audio because its type is
// MP3, while "IMG_0001.JPG" becomes an image by its extension. Without a usable extension the
// object is a generic file.
TEST(MtpFormats, ContentTypeFollowsTheFileTypeOrTheNameWhenTheFormatIsUndefined) {
  EXPECT_EQ(ContentTypeOf(LIBMTP_FILETYPE_FOLDER, "DCIM"), WPD_CONTENT_TYPE_FOLDER);
  EXPECT_EQ(ContentTypeOf(LIBMTP_FILETYPE_MP3, "track.bin"), WPD_CONTENT_TYPE_AUDIO);
  EXPECT_EQ(ContentTypeOf(LIBMTP_FILETYPE_VCARD3, "a.vcf"), WPD_CONTENT_TYPE_CONTACT);
  EXPECT_EQ(ContentTypeOf(LIBMTP_FILETYPE_UNKNOWN, "IMG_0001.JPG"), WPD_CONTENT_TYPE_IMAGE);
  EXPECT_EQ(ContentTypeOf(LIBMTP_FILETYPE_UNKNOWN, "README"), WPD_CONTENT_TYPE_GENERIC_FILE);
}

// --- dates

class MtpDates : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, and tzset makes the C library take up the new value before
  // the next conversion to local time.
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the zone the process started with, so later tests don't run in the last zone set
  // here. A TZ that was absent is removed again rather than set to something.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Initialized when the fixture is constructed, before the test body can call SetZone. The text
  // is copied because a later setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// An OLE date counts days from 1899-12-30, which puts the Unix epoch at 25569. For 1625140800 the
// sum is 1625140800 / 86400 = 18809.5 days, plus 25569 = 44378.5 in UTC; Berlin's two summer hours
// move the fraction from 12/24 to 14/24. The offset must be the one in force at that moment, not
// today's. The New York row also needs a time beyond signed 32 bits.
TEST_F(MtpDates, MomentsBecomeLocalOleDatesAndBack) {
  struct Case {
    const char* zone;
    std::time_t time;
    DATE local;
  } cases[] = {
      {"UTC", 0, 25569.0},
      {"UTC", 1625140800, 44378.5},                              // 2021-07-01 12:00 UTC
      {"Europe/Berlin", 1625140800, 44378.0 + 14.0 / 24.0},      // summer time: +2
      {"Europe/Berlin", 1609502400, 44197.0 + 13.0 / 24.0},      // 2021-01-01 12:00 UTC, winter: +1
      {"America/New_York", 4102444800LL, 73051.0 - 5.0 / 24.0},  // 2100-01-01 00:00 UTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.time));
    SetZone(c.zone);
    // The tolerance of 1e-9 days is about 86 microseconds and absorbs floating-point error. The
    // way back has no tolerance: it must hit the exact second.
    EXPECT_NEAR(OleDateOfTime(c.time), c.local, 1e-9);
    EXPECT_EQ(TimeOfOleDate(c.local), c.time);
  }
}

TEST_F(MtpDates, AnOleDateJustBelowAWholeSecondRoundsToIt) {
  SetZone("UTC");
  // 1e-10 days is about 9 microseconds, so the date lies just short of second 10. Cutting off the
  // fraction would give 9.
  EXPECT_EQ(TimeOfOleDate(25569.0 + 10.0 / 86400.0 - 1e-10), 10);
}

// --- sizes

TEST(MtpSizes, AnnouncedSizesKeepAllSixtyFourBits) {
  // 5368709120 bytes, more than 32 bits hold; a size cut to 32 bits would come out as 1 GiB.
  const std::uint64_t fiveGiB = 5ull << 30;
  const wpd::driver::Value large{ULONGLONG{fiveGiB}}, small{ULONG{7}}, signedLarge{LONGLONG{1LL << 33}},
      negative{LONGLONG{-1}}, text{u"12"};
  EXPECT_EQ(AnnouncedSize(&large), fiveGiB);
  EXPECT_EQ(AnnouncedSize(&small), 7u);
  EXPECT_EQ(AnnouncedSize(&signedLarge), 1ull << 33);
  // Converted to unsigned, -1 would become the largest 64-bit size, so a negative number counts as
  // no size at all. Text is not parsed either, even when it consists of digits.
  EXPECT_FALSE(AnnouncedSize(&negative));
  EXPECT_FALSE(AnnouncedSize(&text));
  EXPECT_FALSE(AnnouncedSize(nullptr));
}

// --- names

TEST(MtpNames, ClientNamesThatNoFolderCanHoldAreRefused) {
  // The length limit lies between 254 and 255 characters. The NUL row passes its length
  // explicitly, since the string would otherwise end at the NUL and look like a plain "a". A lone
  // surrogate is half of a pair and has no UTF-8 form, unlike the complete pair in the row outside
  // the BMP.
  struct Case {
    const char* label;
    std::u16string name;
    bool accepted;
    std::string utf8;
  } cases[] = {
      {"plain", u"photo.jpg", true, "photo.jpg"},
      {"cyrillic", u"Фото.jpg", true, "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE.jpg"},
      {"outside the BMP", u"\U0001F600.jpg", true, "\xF0\x9F\x98\x80.jpg"},
      {"longest", std::u16string(254, u'a'), true, std::string(254, 'a')},
      {"too long", std::u16string(255, u'a'), false, ""},
      {"empty", u"", false, ""},
      {"dot", u".", false, ""},
      {"dot dot", u"..", false, ""},
      {"slash", u"a/b", false, ""},
      {"NUL", std::u16string(u"a\0b", 3), false, ""},
      {"lone high surrogate", std::u16string(1, char16_t(0xD83D)) + u"x", false, ""},
      {"lone low surrogate", std::u16string(1, char16_t(0xDE00)), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts non-empty to show that a refused name clears the output and an accepted one replaces
    // it instead of being appended.
    std::string utf8 = "left over";
    EXPECT_EQ(NameToDevice(c.name, utf8), c.accepted);
    EXPECT_EQ(utf8, c.utf8);
  }
}

TEST(MtpNames, DeviceNamesBecomeText) {
  // The literal is split because a hex escape takes in every hex digit that follows, so the "e"
  // would otherwise become part of \x9F.
  EXPECT_EQ(NameFromDevice("gr\xC3\xBC\xC3\x9F"
                           "e.txt"),
            u"grüße.txt");
  // One invalid byte turns into one replacement character, and the rest of the name survives.
  EXPECT_EQ(NameFromDevice("bad\xFF.txt"), u"bad\uFFFD.txt");
  EXPECT_EQ(NameFromDevice(nullptr), u"");
}

// --- identifiers

TEST(MtpIdentifiers, HandedOutIdentifiersParseBackAndOthersDoNot) {
  ObjectRef ref;
  // The handle has its top bit set and contains letters, so it checks the full 32-bit range and
  // the digits A to F.
  ASSERT_TRUE(ParseObjectId(ObjectIdOfHandle(0xDEADBEEF), ref));
  EXPECT_EQ(ref.kind, ObjectKind::Object);
  EXPECT_EQ(ref.id, 0xDEADBEEFu);
  ASSERT_TRUE(ParseObjectId(StorageObjectId(0x00010001), ref));
  EXPECT_EQ(ref.kind, ObjectKind::Storage);
  EXPECT_EQ(ref.id, 0x00010001u);
  // The prefix keeps storages and objects apart, since a storage and an object may have the same
  // number.
  EXPECT_EQ(StorageObjectId(0x00010001), u"s00010001");
  ASSERT_TRUE(ParseObjectId(u"DEVICE", ref));
  EXPECT_EQ(ref.kind, ObjectKind::Device);
  // An identifier has exactly one spelling: a known prefix and eight hex digits with upper-case
  // letters, or "DEVICE" as written. Seven or nine digits, a lower-case "a" and "device" are
  // therefore all refused.
  for (const std::u16string bad :
       {u"", u"o1234567", u"o123456789", u"x00000001", u"o0000000g", u"o0000000a", u"device"})
    EXPECT_FALSE(ParseObjectId(bad, ref)) << platform::ToUtf8(bad);
}

// --- failures

TEST(MtpFailures, PtpResponseCodesInLibmtpErrorsBecomeWindowsCodes) {
  struct Case {
    const char* text;
    // The code is the four hex digits after "PTP Layer error", in either case and wherever the
    // phrase stands in the text. The two GetPartialObject messages carry no number and are
    // recognized by their wording as 0x2005.
    std::optional<std::uint16_t> code;
    HRESULT result;
  } cases[] = {
      {"PTP Layer error 2005: PTP Operation Not Supported", 0x2005, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
      {"LIBMTP_Delete_Object(): PTP Layer error 200e: PTP Store Read Only", 0x200E, E_ACCESSDENIED},
      {"PTP Layer error 200C: PTP Store Full", 0x200C, HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"PTP Layer error 2013: PTP Store Not Available", 0x2013, HRESULT_FROM_WIN32(ERROR_NOT_READY)},
      {"PTP Layer error 2009: PTP Invalid Object Handle", 0x2009, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {"PTP Layer error 02ff: PTP I/O Error", 0x02FF, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
      {"LIBMTP_GetPartialObject: PTP_OC_GetPartialObject only supports 32bit offsets", 0x2005,
       HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
      {"LIBMTP_GetPartialObject: PTP_OC_GetPartialObject not supported", 0x2005,
       HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(PtpCodeOfErrorText(c.text), c.code);
    EXPECT_EQ(ResultOfPtpCode(*c.code), c.result);
  }
  EXPECT_FALSE(PtpCodeOfErrorText("Could not open session"));
  // Two digits are not read as 0x20; a number that is too short yields no code.
  EXPECT_FALSE(PtpCodeOfErrorText("PTP Layer error 20: short"));
  EXPECT_FALSE(PtpCodeOfErrorText(nullptr));
}

// --- the USB device behind a device, from a sysfs tree made for the test

class MtpUsbFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs in parallel apart, and the removal that follows clears what
    // an earlier run with the same id may have left.
    root_ = std::filesystem::temp_directory_path() / ("mtp-sysfs-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    Device("1-1", 1, 2, "46f4", "0004", "QEMU", "QEMU USB MTP", "34617");
    Device("2-3", 2, 5, "18d1", "4ee1", "Google", "Pixel", "");
    std::filesystem::create_directories(root_ / "1-1:1.0");
    std::filesystem::create_directories(root_ / "drivers" / "usbfs");
    // In sysfs an interface's "driver" link points to the driver bound to it. Device 1-1 is thus
    // held through usbfs, while the interface of 2-3 gets no link and is free.
    std::filesystem::create_symlink(root_ / "drivers" / "usbfs", root_ / "1-1:1.0" / "driver");
    std::filesystem::create_directories(root_ / "2-3:1.0");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Writes a device directory as sysfs shows it: one value per file, each ended by a newline, with
  // the vendor and product ids in hex. An empty serial leaves the file out, so that readers meet a
  // missing attribute.
  void Device(const std::string& name, int bus, int address, const char* vendor, const char* product,
              const char* manufacturer, const char* productName, const char* serial) {
    const auto dir = root_ / name;
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the code under test reads it.
    auto write = [&](const char* file, const std::string& text) { std::ofstream(dir / file) << text << "\n"; };
    write("busnum", std::to_string(bus));
    write("devnum", std::to_string(address));
    write("idVendor", vendor);
    write("idProduct", product);
    write("manufacturer", manufacturer);
    write("product", productName);
    if (*serial) write("serial", serial);
  }

  std::filesystem::path root_;
};

TEST_F(MtpUsbFacts, TheDeviceAtBusAndAddressIsFoundWithItsStrings) {
  UsbFacts facts;
  ASSERT_TRUE(ReadUsbFacts(1, 2, facts, root_));
  EXPECT_EQ(facts.name, "1-1");
  EXPECT_EQ(facts.vendorId, 0x46F4);
  EXPECT_EQ(facts.productId, 0x0004);
  EXPECT_EQ(facts.product, "QEMU USB MTP");
  EXPECT_EQ(facts.serial, "34617");
  ASSERT_TRUE(ReadUsbFacts(2, 5, facts, root_));
  EXPECT_EQ(facts.name, "2-3");
  // The same facts object is used again, so the serial "34617" of the first device must not
  // survive into the result for one without a serial.
  EXPECT_EQ(facts.serial, "");
  // Bus 2 and address 2 both occur in the tree, but on different devices; both numbers have to
  // match on one device.
  EXPECT_FALSE(ReadUsbFacts(2, 2, facts, root_));
}

TEST_F(MtpUsbFacts, AnInterfaceHeldThroughUsbfsMeansAnotherProgramHasTheDevice) {
  EXPECT_TRUE(ClaimedFromUserSpace("1-1", root_));
  EXPECT_FALSE(ClaimedFromUserSpace("2-3", root_));
  EXPECT_FALSE(ClaimedFromUserSpace("1-1.4", root_));  // a name that only starts the same
}

// The driver reuses its last detection while this text stays the same, so every change that can
// bring or take an MTP device must change it.
TEST_F(MtpUsbFacts, TheDeviceSummaryChangesWithEveryDeviceThatComesGoesOrIsReconfigured) {
  const auto write = [&](const std::string& device, const char* file, const std::string& text) {
    std::ofstream(root_ / device / file) << text << "\n";
  };
  const std::string before = UsbDevicesNow(root_);
  // Without this check, a function that always returned an empty text would pass the comparison
  // after the new interface.
  ASSERT_FALSE(before.empty());
  std::filesystem::create_directories(root_ / "1-1:1.1");  // interfaces do not count
  EXPECT_EQ(UsbDevicesNow(root_), before);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // The changes are applied in turn to the same tree, so their order matters: 1-1 has to exist
  // when its configuration is written and is pulled last.
  const Change changes[] = {
      {"re-enumerated at a new address", [&] { write("2-3", "devnum", "6"); }},
      {"configured anew", [&] { write("1-1", "bConfigurationValue", "2"); }},
      {"a device plugged in", [&] { Device("2-4", 2, 7, "04e8", "6860", "Samsung", "Galaxy", "R58"); }},
      {"a device pulled", [&] { std::filesystem::remove_all(root_ / "1-1"); }},
  };
  std::string last = before;
  for (const Change& change : changes) {
    change.apply();
    const std::string now = UsbDevicesNow(root_);
    EXPECT_NE(now, last) << change.what;
    // A second reading without a change must give the same text, or the driver could never reuse
    // its detection.
    EXPECT_EQ(UsbDevicesNow(root_), now) << change.what;
    last = now;
  }
  EXPECT_EQ(UsbDevicesNow(root_ / "missing"), "");
}

// --- who holds a device

TEST(MtpHolder, TheProcessWithTheDeviceNodeOpenIsNamed) {
  const auto proc = std::filesystem::temp_directory_path() / ("mtp-proc-" + std::to_string(::getpid()));
  std::filesystem::remove_all(proc);
  // Bus and address are padded to three digits each, as the names under /dev/bus/usb are.
  const std::filesystem::path node = UsbDeviceNode(1, 4);
  ASSERT_EQ(node, "/dev/bus/usb/001/004");
  // Builds one process as /proc shows it: its command name in "comm" and one symbolic link per
  // open file, numbered from 3 because 0 to 2 are the standard streams. The link targets need not
  // exist.
  const auto process = [&](const std::string& pid, const std::string& comm, const std::vector<std::string>& open) {
    std::filesystem::create_directories(proc / pid / "fd");
    std::ofstream(proc / pid / "comm") << comm << "\n";
    for (std::size_t fd = 0; fd < open.size(); ++fd)
      std::filesystem::create_symlink(open[fd], proc / pid / "fd" / std::to_string(fd + 3));
  };
  // Holds the neighbouring address 005, so a match on the bus directory alone would name the wrong
  // program.
  process("100", "bash", {"/dev/pts/0", "/dev/bus/usb/001/005"});
  process(std::to_string(::getpid()), "ourselves", {node});  // this program's own attempt
  // "self" is an entry that is not a process number; the search has to get past it.
  std::filesystem::create_directories(proc / "self" / "fd");
  EXPECT_EQ(ProgramHolding(node, proc), "");
  process("2345", "gvfsd-mtp", {"/dev/null", node});
  EXPECT_EQ(ProgramHolding(node, proc), "gvfsd-mtp");
  // Removes the earlier holder, so that process 77 is the only other one with the node open.
  std::filesystem::remove_all(proc / "2345");
  process("77", "mtp\x1b[2Jtool", {node});  // a command name is whatever the process chose
  // The escape character is replaced by "?", so a command name cannot send control sequences to a
  // terminal that shows it; printable characters stay.
  EXPECT_EQ(ProgramHolding(node, proc), "mtp?[2Jtool");
  EXPECT_EQ(ProgramHolding(node, proc / "missing"), "");
  std::filesystem::remove_all(proc);
}

}  // namespace
}  // namespace drivers::mtp
