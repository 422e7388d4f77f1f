/*
 * Checks which devices the standard source lists from manifest files and from a mount table, and
 * what the bundled sample phone contains. The fixture gives each test an empty directory and
 * switches discovery of the machine's own devices off through environment variables, restoring
 * them afterwards. Tests write their input there, call List with the previous result or an empty
 * one, and compare the devices, their order and the messages on standard error.
 */
#include <algorithm>
#include <fstream>
#include <thread>

#include "drivers/tests/VirtualDeviceTestSupport.h"
#include "tests/support/MountTable.h"

namespace virtual_tests {
namespace {

class DeviceSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; leftovers under the same
    // name are removed first.
    dir_ = std::filesystem::temp_directory_path() / ("device-sources-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The machine's cards and phones stay out: these tests see only the sources they name.
    for (const char* name : {"WPD_DEVICE_PATH", "WPD_MOUNT_DISCOVERY", "WPD_MTP_DISCOVERY"})
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
    ::setenv("WPD_MOUNT_DISCOVERY", "off", 1);
    ::setenv("WPD_MTP_DISCOVERY", "off", 1);
  }
  void TearDown() override {
    // All three are unset first, because a variable that was absent before the test has no entry
    // in saved_ and would otherwise keep the test's value.
    for (const char* name : {"WPD_DEVICE_PATH", "WPD_MOUNT_DISCOVERY", "WPD_MTP_DISCOVERY"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is handed out.
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DeviceSources, ManifestsLoadInOrderAndAMalformedOneIsSkippedWithItsMessage) {
  const auto first = Write("first.json", R"({"friendlyName": "First"})");
  const auto broken = Write("broken.json", R"({"objects": 3})");
  const auto second = Write("second.json", R"({"friendlyName": "Second"})");
  // first.json states no identifier, yet its device is expected to answer to virtual:first. This
  // file claims the same one and comes later in the path, so it is the one skipped.
  const auto sameId = Write("again.json", R"({"id": "virtual:first"})");
  ::setenv("WPD_DEVICE_PATH",
           (first + "::" + broken + ":" + second + ":" + sameId + ":" + dir_.string() + "/none.json").c_str(), 1);

  ::testing::internal::CaptureStderr();
  // The path has five named entries plus an empty one between the two colons, which must yield
  // neither a device nor a message.
  auto found = drivers::StandardSource().List({});
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].source, first);
  EXPECT_EQ(found[0].driver->DeviceId(), u"virtual:first");
  EXPECT_EQ(found[1].driver->DeviceId(), u"virtual:second");
  // The whole text is compared, so the messages must follow the order of the path, and the two
  // good manifests must print nothing.
  EXPECT_EQ(errors, broken + ": /objects: expected an array of objects\n" + sameId +
                        ": skipped: its device identifier is already used by " + first + "\n" + dir_.string() +
                        "/none.json: the manifest cannot be read\n");
}

TEST_F(DeviceSources, UnchangedManifestKeepsItsDeviceAndItsChanges) {
  const auto path = Write("keep.json", R"({"objects": [{"id": "a", "name": "a.txt", "text": "x"}]})");
  ::setenv("WPD_DEVICE_PATH", path.c_str(), 1);
  auto found = drivers::StandardSource().List({});
  ASSERT_EQ(found.size(), 1u);
  // Deletes only in the driver's memory; the manifest on disk still lists the object, which the
  // last check relies on.
  ASSERT_EQ(found[0].driver->Delete(u"a", false), S_OK);

  // Passing the earlier result is what lets the source reuse a driver; the pointer comparison
  // below proves it is the same one and not an equal copy.
  auto again = drivers::StandardSource().List(found);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].driver, found[0].driver);
  EXPECT_TRUE(ChildrenOf(*again[0].driver, u"DEVICE").empty()) << "the deletion lives on";

  // A changed manifest is read again.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
  // Only the file's modification time has moved, its text is the same. That alone must give a new
  // driver, and the deleted object is back because it was read from the manifest again.
  auto reloaded = drivers::StandardSource().List(again);
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_NE(reloaded[0].driver, found[0].driver);
  EXPECT_EQ(ChildrenOf(*reloaded[0].driver, u"DEVICE"), std::vector<std::u16string>{u"a"});
}

// Discovery reads the mount table and looks below the media roots it is given, so what the
// machine has mounted stays out. Lines it cannot parse, names with odd bytes and a mount point
// that is gone by the time it is opened cost only their own entry.
TEST_F(DeviceSources, CardsOfAGivenMountTableWithBadLinesOddNamesAndAVanishedMountPoint) {
  const std::filesystem::path media = dir_ / "media";
  std::filesystem::create_directories(media / "anna" / "CARD");
  // The directory name holds a real tab and the byte 0xFF. In the table below the tab is written
  // as the octal escape \011, so the source has to decode it to find the directory.
  std::filesystem::create_directories(media / "anna" / "ODD\t\xff");
  const std::string at = testsupport::MountTablePath(media.string()) + "/anna/";
  std::string lines;
  // Of the five lines, CARD and ODD are complete and have a directory. The second is plain text,
  // HALF stops before its file system fields, and GONE is well formed but its directory was never
  // created.
  for (const std::string& line :
       {"36 28 8:17 / " + at + "CARD rw - vfat /dev/sdb1 rw", std::string("this line is not a mount"),
        "37 28 8:18 / " + at + "HALF rw",  // cut short
        "38 28 8:33 / " + at + "GONE rw - vfat /dev/sdc1 rw",
        "39 28 8:49 / " + at + "ODD\\011\xff rw - exfat /dev/sdd1 rw"})
    lines += line + "\n";
  const std::string table = Write("mountinfo", lines);
  ::unsetenv("WPD_MOUNT_DISCOVERY");
  // SetUp turned mount discovery off, so it had to be unset for this test; MTP discovery stays
  // off.
  drivers::DiscoveryOptions options;
  options.places.mountTable = table;
  options.places.mediaRoots = {media.string() + "/"};
  // This directory is never created, so no desktop mounts add to the result.
  options.places.desktopMounts = (dir_ / "gvfs").string();

  ::testing::internal::CaptureStderr();
  const auto found = drivers::StandardSource(options).List({});
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(found.size(), 2u) << errors;
  std::vector<std::u16string> names;
  for (const auto& device : found) {
    std::u16string name;
    EXPECT_EQ(device.driver->GetManagerString(wpd::driver::ManagerString::FriendlyName, name), S_OK);
    names.push_back(name);
  }
  EXPECT_EQ(found[0].source, (media / "anna" / "CARD").string());
  EXPECT_EQ(names[0], u"CARD");
  EXPECT_EQ(names[1], u"ODD\uFFFD\uFFFD") << "a control character and a byte that is no UTF-8";
  EXPECT_NE(errors.find((media / "anna" / "GONE").string()), std::string::npos) << errors;
  // One newline means one message, the one for GONE: the two lines that cannot be parsed are
  // passed over silently.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// Uses no fixture, since it loads one manifest by its path and never asks a source for devices.
TEST(SamplePhone, DescribesADemoPhone) {
  auto phone = drivers::MakeVirtualDeviceFromFile(std::filesystem::path(SAMPLE_DEVICES_DIR) / "phone.json");
  std::u16string name;
  ASSERT_EQ(phone->GetManagerString(wpd::driver::ManagerString::FriendlyName, name), S_OK);
  EXPECT_EQ(name, u"Ferrant Demo Phone");
  EXPECT_EQ(Get<ULONG>(*phone, u"DEVICE", WPD_DEVICE_POWER_LEVEL), 80u);
  EXPECT_EQ(Get<ULONG>(*phone, u"DEVICE", WPD_DEVICE_POWER_SOURCE), WPD_POWER_SOURCE_BATTERY);
  std::vector<std::u16string> storages;
  phone->GetFunctionalObjects(WPD_FUNCTIONAL_CATEGORY_STORAGE, storages);
  EXPECT_EQ(storages.size(), 2u);
  std::vector<std::u16string> rendering;
  phone->GetFunctionalObjects(WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION, rendering);
  // Asserted rather than expected, because the next line indexes the first entry.
  ASSERT_EQ(rendering.size(), 1u);
  EXPECT_FALSE(Get<wpd::driver::PropertySetList>(*phone, rendering[0], WPD_RENDERING_INFORMATION_PROFILES).empty());
  EXPECT_TRUE(phone->SupportsBulk());

  // Its media are real files: a JFIF picture, MPEG audio frames and a vCard.
  const std::string jpeg = ReadAll(*phone, u"photo-sunrise");
  EXPECT_EQ(jpeg.substr(0, 4), "\xff\xd8\xff\xe0");
  // The name follows the two-byte start marker, the two-byte segment marker and a two-byte length,
  // hence offset 6. The explicit 5 keeps the closing zero byte in the comparison.
  EXPECT_EQ(jpeg.substr(6, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");
  const std::string mp3 = ReadAll(*phone, u"song-quiet-morning");
  EXPECT_EQ(mp3.substr(0, 2), "\xff\xfb");
  // An unpadded Layer III frame at 128 kbit/s and 44.1 kHz takes 144 * 128000 / 44100 = 417.9,
  // rounded down to 417 bytes, so a cut or padded frame would leave a remainder.
  EXPECT_EQ(mp3.size() % 417, 0u) << "whole 128 kbit/s frames";
  // 24 characters are the first line with its CR LF (13) and the version line without its ending
  // (11).
  EXPECT_EQ(ReadAll(*phone, u"contact-maren").substr(0, 24), "BEGIN:VCARD\r\nVERSION:3.0");
}

}  // namespace
}  // namespace virtual_tests
