/*
 * Runs a FolderDevice against real directories and compares two views after a call: what the
 * device answers through its object identifiers and what lies on the disk. The tests of the
 * fixture start from the same small tree, opened for writing, and change it either through the
 * device or behind its back. An identifier is text made from the path below the root, a "#" and a
 * hash, so ObjectIdForPath can build the expected one without asking the device. Data goes in
 * through a writer: create or update, Write, then Commit, and a writer dropped before its commit
 * must leave the tree as it was. Tests that mount something first need a private mount namespace
 * and are skipped without one.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "drivers/folder/tests/FolderTestSupport.h"

namespace drivers::folder::testing {
namespace {

constexpr std::u16string_view kStorage = u"STORAGE";
// Property values and child lists hold std::u16string, and a string view does not convert to one
// by itself, so comparisons and property sets below use this owned copy.
const std::u16string kStorageText(kStorage);

// A failed ASSERT leaves just this helper, not the test that called it; the test goes on with
// whatever time the file had. With AT_SYMLINK_NOFOLLOW a link would get the time itself, not its
// target.
void SetModified(const fs::path& path, std::time_t when) {
  // The first element is the access time and the second the modification time; both get whole
  // seconds, so no fraction disturbs a comparison of dates.
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The device's directory is "card", one level below the temporary directory. That leaves room
// beside it for what must stay out of reach, and lets a test rename the whole root away and back.
class FolderDevice_ : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can use device_ without
  // checking it. Opening with true asks for write access, which the tests that create, delete and
  // rename rely on.
  void SetUp() override {
    root_ = dir_.path() / "card";
    fs::create_directories(root_ / "DCIM" / "100CAMERA");
    WriteFile(root_ / "DCIM" / "100CAMERA" / "IMG_0001.JPG", "jpeg data");
    WriteFile(root_ / "notes.txt", "hello");
    device_ = MakeDevice(root_);
    ASSERT_EQ(device_->Open(true), S_OK);
  }

  // Members are destroyed in reverse order: device_ lets go of its device before dir_ goes. Keep
  // dir_ first.
  TempDirectory dir_;
  fs::path root_;
  std::shared_ptr<FolderDevice> device_;
};

// ---------------------------------------------------------------------------------------------
// The tree and its properties

TEST_F(FolderDevice_, DirectoryIsADeviceWithOneStorageOfFoldersAndFiles) {
  EXPECT_EQ(Children(*device_, u"DEVICE"), std::vector<std::u16string>{kStorageText});
  // Names are compared in byte order, where capitals come before small letters: "DCIM" stands
  // before "notes.txt".
  EXPECT_EQ(ChildNames(*device_, kStorageText), (std::vector<std::string>{"DCIM", "notes.txt"}));
  const std::u16string dcim = ChildNamed(*device_, kStorageText, "DCIM");
  const std::u16string camera = ChildNamed(*device_, dcim, "100CAMERA");
  const std::u16string photo = ChildNamed(*device_, camera, "IMG_0001.JPG");
  // Stops here when any step of the walk down found nothing; the checks below would otherwise ask
  // about an empty identifier and fail for a misleading reason.
  ASSERT_FALSE(photo.empty());

  const PropertySet folder = Values(*device_, dcim);
  EXPECT_EQ(ValueOf<GUID>(folder, WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_FOLDER);
  EXPECT_EQ(ValueOf<GUID>(folder, WPD_OBJECT_FORMAT), WPD_OBJECT_FORMAT_PROPERTIES_ONLY);
  EXPECT_EQ(ValueOf<std::u16string>(folder, WPD_OBJECT_PARENT_ID), kStorageText);
  // A folder has no original file name at all: the key is missing from the set, which is not the
  // same as being there with an empty text.
  EXPECT_EQ(wpd::driver::FindValue(folder, WPD_OBJECT_ORIGINAL_FILE_NAME), nullptr);

  const PropertySet file = Values(*device_, photo);
  EXPECT_EQ(ValueOf<std::u16string>(file, WPD_OBJECT_ID), photo);
  EXPECT_EQ(ValueOf<std::u16string>(file, WPD_OBJECT_PARENT_ID), camera);
  EXPECT_EQ(U8(ValueOf<std::u16string>(file, WPD_OBJECT_ORIGINAL_FILE_NAME)), "IMG_0001.JPG");
  EXPECT_EQ(ValueOf<GUID>(file, WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_IMAGE);
  EXPECT_EQ(ValueOf<GUID>(file, WPD_OBJECT_FORMAT), WPD_OBJECT_FORMAT_EXIF);
  // "jpeg data" is nine bytes long; the size comes from the file on disk.
  EXPECT_EQ(ValueOf<ULONGLONG>(file, WPD_OBJECT_SIZE), 9u);
  EXPECT_EQ(Children(*device_, photo), std::vector<std::u16string>{});

  std::string data;
  ASSERT_EQ(ReadAll(*device_, photo, data), S_OK);
  EXPECT_EQ(data, "jpeg data");
  // Reading a folder's data gives "not supported", while an object that does not exist gives "not
  // found"; clients can tell the two apart.
  EXPECT_EQ(ReadAll(*device_, dcim, data), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
}

TEST_F(FolderDevice_, ChildrenAreTheSameInWhateverOrderObjectsAreAsked) {
  // The driver keeps what it listed for the walk going on; another order, skipped objects or a
  // return to a folder after its subfolder must not change any answer.
  const fs::path camera = root_ / "DCIM" / "100CAMERA";
  fs::create_directories(camera / "sub");
  WriteFile(camera / "IMG_0002.JPG", "x");
  WriteFile(camera / "sub" / "inner.txt", "y");
  // These identifiers are computed from paths, not taken from a listing, so the expected answers
  // do not depend on the code under test having listed anything yet.
  const std::u16string folder = ObjectIdForPath("DCIM/100CAMERA"),
                       first = ObjectIdForPath("DCIM/100CAMERA/IMG_0001.JPG"),
                       second = ObjectIdForPath("DCIM/100CAMERA/IMG_0002.JPG"),
                       sub = ObjectIdForPath("DCIM/100CAMERA/sub"),
                       inner = ObjectIdForPath("DCIM/100CAMERA/sub/inner.txt");
  const std::map<std::u16string, std::vector<std::u16string>> expected = {
      {folder, {first, second, sub}}, {first, {}}, {second, {}}, {sub, {inner}}, {inner, {}}};
  const std::pair<const char*, std::vector<std::u16string>> orders[] = {
      {"as listed", {folder, first, second, sub, inner}},
      {"backwards", {folder, sub, inner, second, first}},
      {"back to the folder after its subfolder", {folder, first, sub, inner, second}},
      {"one twice, one skipped", {folder, second, second, sub, first}},
  };
  for (const auto& [name, order] : orders) {
    // A new device for each order starts with nothing listed. With one shared device the first
    // order would fill what the driver keeps, and the later ones would no longer test a cold
    // start.
    const auto device = MakeDevice(root_);
    ASSERT_EQ(device->Open(false), S_OK);
    for (const std::u16string& id : order) EXPECT_EQ(Children(*device, id), expected.at(id)) << name << ": " << U8(id);
  }

  // An identifier that ends in a listed file's hash but names another file is no object.
  ASSERT_EQ(Children(*device_, folder).size(), 3u);
  // Swapping ".JPG" for ".JPX" changes four characters for four and leaves the hash behind "#"
  // untouched. The folder was listed just above, so a lookup that compared hashes alone would find
  // IMG_0001.JPG and answer for a file that does not exist.
  std::u16string forged = first;
  forged.replace(forged.find(u".JPG"), 4, u".JPX");
  std::vector<std::u16string> children;
  EXPECT_EQ(device_->EnumChildren(forged, children), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(FolderDevice_, NamesAreTheSameInWhateverOrderObjectsAreRead) {
  // A read of names alone, object after object as a bulk read goes, is answered from a listing
  // of the object's folder taken on the way: no order may change an answer, and no object may
  // appear or vanish because a folder was listed.
  const fs::path camera = root_ / "DCIM" / "100CAMERA";
  for (const char* name : {"IMG_0002.JPG", "IMG_0003.JPG"}) WriteFile(camera / name, "x");
  fs::create_directories(root_ / "Music");
  for (const char* name : {"a.mp3", "b.mp3"}) WriteFile(root_ / "Music" / name, "x");
  // The FIFO and the link below have picture names and lie in a folder that gets listed, so a
  // listing that went by names alone would let them in. They are asked for near the end of the
  // test.
  ASSERT_EQ(::mkfifo((camera / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink(camera / "IMG_0002.JPG", camera / "link.jpg");
  // No size and no date among the keys: these four can be answered from the path and the kind of
  // entry. Adding a key that needs more of the file could take the read off the path this test is
  // about.
  const wpd::driver::KeyList names = {WPD_OBJECT_ID, WPD_OBJECT_PARENT_ID, WPD_OBJECT_NAME, WPD_OBJECT_CONTENT_TYPE};
  const std::u16string photos[] = {ObjectIdForPath("DCIM/100CAMERA/IMG_0001.JPG"),
                                   ObjectIdForPath("DCIM/100CAMERA/IMG_0002.JPG"),
                                   ObjectIdForPath("DCIM/100CAMERA/IMG_0003.JPG")};
  const std::u16string songs[] = {ObjectIdForPath("Music/a.mp3"), ObjectIdForPath("Music/b.mp3")};
  const std::u16string notes = ObjectIdForPath("notes.txt"), music = ObjectIdForPath("Music");
  // "folders in turn" changes folder at nearly every step, so a listing taken for one object is of
  // no use for the next. "backwards" meets the last name of a folder first, and "one twice" asks
  // for an object the reader has already passed.
  const std::pair<const char*, std::vector<std::u16string>> orders[] = {
      {"folder by folder", {photos[0], photos[1], photos[2], music, songs[0], songs[1], notes}},
      {"folders in turn", {photos[0], songs[0], photos[1], songs[1], photos[2], notes}},
      {"backwards", {songs[1], songs[0], music, notes, photos[2], photos[1], photos[0]}},
      {"one twice, one skipped", {photos[2], photos[2], photos[0], songs[1]}},
  };
  for (const auto& [order, ids] : orders) {
    const auto device = MakeDevice(root_);
    ASSERT_EQ(device->Open(false), S_OK);
    for (const std::u16string& id : ids) {
      PropertySet values;
      ASSERT_EQ(device->GetValues(id, &names, values), S_OK) << order << ": " << U8(id);
      // The count catches extra values as well as missing ones; the checks below look at three of
      // the four keys by value.
      ASSERT_EQ(values.size(), names.size()) << order << ": " << U8(id);
      EXPECT_EQ(ValueOf<std::u16string>(values, WPD_OBJECT_ID), id) << order;
      // Cuts the hash off: "Music/a.mp3#..." leaves "Music/a.mp3". This gives back the path here
      // because none of the names used contains a "#" or a character that an identifier spells
      // differently.
      const std::string path = U8(id.substr(0, id.find(u'#')));
      // A path without a slash lies directly in the storage: "notes.txt" has the parent STORAGE,
      // while "Music/a.mp3" has the object of "Music".
      EXPECT_EQ(ValueOf<std::u16string>(values, WPD_OBJECT_PARENT_ID),
                path.find('/') == std::string::npos ? kStorageText : ObjectIdForPath(path.substr(0, path.rfind('/'))))
          << order << ": " << path;
      // Without a slash rfind gives npos, and npos + 1 wraps round to 0, so substr returns the
      // whole of "notes.txt". With one, "Music/a.mp3" gives position 5, and the name starts at 6.
      EXPECT_EQ(U8(ValueOf<std::u16string>(values, WPD_OBJECT_NAME)), path.substr(path.rfind('/') + 1)) << order;
    }
  }

  // Once the camera's folder is listed: what it does not hold is no object, and a file made
  // there on disk afterwards is one at once.
  PropertySet values;
  // Two neighbours read in a row, as a bulk read does. The third photo is left unread on this
  // device, so the forged identifier made from it next belongs to a file that is there but was not
  // asked for.
  for (const std::u16string& id : {photos[0], photos[1]}) ASSERT_EQ(device_->GetValues(id, &names, values), S_OK);
  std::u16string forged = photos[2];
  forged.replace(forged.find(u".JPG"), 4, u".JPX");
  // Four different reasons for the same answer: a name that is not there, a wrong name before a
  // real file's hash, a FIFO and a symbolic link. The last two do exist in the folder, and their
  // identifiers are correct for their paths.
  for (const std::u16string& missing :
       {ObjectIdForPath("DCIM/100CAMERA/gone.jpg"), forged, ObjectIdForPath("DCIM/100CAMERA/pipe.jpg"),
        ObjectIdForPath("DCIM/100CAMERA/link.jpg")})
    EXPECT_EQ(device_->GetValues(missing, &names, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << U8(missing);
  // Written straight to the disk, so the device gets no notice. A listing it still holds must not
  // be taken as proof that the file is missing.
  WriteFile(camera / "IMG_0004.JPG", "x");
  ASSERT_EQ(device_->GetValues(ObjectIdForPath("DCIM/100CAMERA/IMG_0004.JPG"), &names, values), S_OK);
  EXPECT_EQ(U8(ValueOf<std::u16string>(values, WPD_OBJECT_NAME)), "IMG_0004.JPG");
}

TEST_F(FolderDevice_, SizesAreSixtyFourBitAndDatesAreLocalOleDates) {
  // A sparse file of 5 GiB and a known modification time, read in two zones, one with daylight
  // saving time in force.
  const fs::path big = root_ / "big.bin";
  { std::ofstream(big).close(); }
  // 5 shifted by 30 is 5368709120, above the 4294967296 that 32 bits can count; a size cut to 32
  // bits would read 1073741824. The suffix matters, since the shift would overflow a plain int.
  // Growing the file this way writes no data.
  fs::resize_file(big, 5ull << 30);
  // 1623758400 seconds are 18793.5 days since 1970. OLE dates count from 30 December 1899, which
  // is 25569 days earlier, so the expected value in UTC is 18793.5 + 25569 = 44362.5, the half
  // being noon.
  SetModified(big, 1623758400);  // 2021-06-15 12:00:00 UTC
  const std::u16string id = ChildNamed(*device_, kStorageText, "big.bin");
  struct Zone {
    const char* tz;
    DATE expected;
  };
  const char* previous = std::getenv("TZ");
  // The text is copied before setenv runs, because the pointer from getenv may no longer hold the
  // old value afterwards. Later the pointer is just tested for null, which tells an unset TZ from
  // an empty one.
  const std::string saved = previous ? previous : "";
  // In June Berlin is two hours ahead of UTC, so the same moment reads 14:00 there and the date
  // grows by 2/24 of a day. One hour instead of two would mean daylight saving time was ignored.
  for (const Zone zone : {Zone{"UTC", 44362.5}, Zone{"Europe/Berlin", 44362.5 + 2.0 / 24}}) {
    ::setenv("TZ", zone.tz, 1);
    ::tzset();
    // Read again in each zone, since the conversion to local time belongs to the read; the file's
    // own time stays the same.
    const PropertySet values = Values(*device_, id);
    EXPECT_EQ(ValueOf<ULONGLONG>(values, WPD_OBJECT_SIZE), 5368709120ull);
    // The unit is a day, so the tolerance of 1e-6 is about 0.09 seconds: enough for rounding, far
    // too little to hide an hour.
    EXPECT_NEAR(ValueOf<wpd::driver::Date>(values, WPD_OBJECT_DATE_MODIFIED).value, zone.expected, 1e-6) << zone.tz;
  }
  // Puts the process back as it was for the tests that run after this one; a TZ that was not set
  // is removed, not set to an empty text.
  previous ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

TEST_F(FolderDevice_, DeviceAndStorageDescribeTheDirectory) {
  std::u16string name;
  ASSERT_EQ(device_->GetManagerString(wpd::driver::ManagerString::FriendlyName, name), S_OK);
  // The name is the last part of the root's path, "card", and the checks below expect the same
  // text as the storage's name and as the device's.
  EXPECT_EQ(name, u"card");
  const PropertySet storage = Values(*device_, kStorageText);
  EXPECT_EQ(ValueOf<std::u16string>(storage, WPD_OBJECT_NAME), u"card");
  EXPECT_EQ(ValueOf<GUID>(storage, WPD_FUNCTIONAL_OBJECT_CATEGORY), WPD_FUNCTIONAL_CATEGORY_STORAGE);
  const ULONGLONG capacity = ValueOf<ULONGLONG>(storage, WPD_STORAGE_CAPACITY);
  EXPECT_GT(capacity, 0u);
  // The values depend on the machine's disk, so the test checks how they relate instead of fixed
  // numbers.
  EXPECT_LE(ValueOf<ULONGLONG>(storage, WPD_STORAGE_FREE_SPACE_IN_BYTES), capacity);
  EXPECT_EQ(ValueOf<ULONG>(storage, WPD_STORAGE_ACCESS_CAPABILITY), WPD_STORAGE_ACCESS_CAPABILITY_READWRITE);
  const PropertySet device = Values(*device_, u"DEVICE");
  EXPECT_EQ(ValueOf<GUID>(device, WPD_FUNCTIONAL_OBJECT_CATEGORY), WPD_FUNCTIONAL_CATEGORY_DEVICE);
  EXPECT_EQ(ValueOf<std::u16string>(device, WPD_DEVICE_FRIENDLY_NAME), u"card");
  EXPECT_EQ(ValueOf<std::u16string>(device, WPD_OBJECT_NAME), name);  // not its identifier "DEVICE"
}

// ---------------------------------------------------------------------------------------------
// Identifiers

TEST_F(FolderDevice_, IdentifiersHoldAcrossDeviceInstancesWithoutAWalk) {
  const std::u16string dcim = ChildNamed(*device_, kStorageText, "DCIM");
  const std::u16string camera = ChildNamed(*device_, dcim, "100CAMERA");
  const std::u16string photo = ChildNamed(*device_, camera, "IMG_0001.JPG");
  // The persistent identifier is taken from the first instance and handed to the second one below,
  // which has to resolve it without having produced it.
  const std::u16string persistent = ValueOf<std::u16string>(Values(*device_, photo), WPD_OBJECT_PERSISTENT_UNIQUE_ID);

  // A second instance, as in a new process, is asked about the photo before anything else.
  auto again = MakeDevice(root_);
  ASSERT_EQ(again->Open(false), S_OK);
  // Nothing was listed on this instance, so it must find the file from the identifier's text
  // alone. Clients store identifiers between runs and count on this.
  EXPECT_EQ(U8(ValueOf<std::u16string>(Values(*again, photo), WPD_OBJECT_NAME)), "IMG_0001.JPG");
  std::u16string resolved;
  ASSERT_EQ(again->ObjectIdFromPersistentId(persistent, resolved), S_OK);
  EXPECT_EQ(resolved, photo);
  EXPECT_EQ(again->ObjectIdFromPersistentId(u"no such object", resolved), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The device's own identifier depends on the directory, not on the instance, so both devices
  // give the same.
  EXPECT_EQ(again->DeviceId(), device_->DeviceId());
}

// Needs a file system that tells letter case apart; elsewhere the second write would land in the
// first file and one of the two lookups would find nothing. The different contents show which file
// a read really opened.
TEST_F(FolderDevice_, LetterCaseTwinsAreTwoObjects) {
  WriteFile(root_ / "a.jpg", "lower");
  WriteFile(root_ / "A.JPG", "upper");
  const std::u16string lower = ChildNamed(*device_, kStorageText, "a.jpg");
  const std::u16string upper = ChildNamed(*device_, kStorageText, "A.JPG");
  ASSERT_FALSE(lower.empty());
  ASSERT_FALSE(upper.empty());
  std::string data;
  ASSERT_EQ(ReadAll(*device_, lower, data), S_OK);
  EXPECT_EQ(data, "lower");
  ASSERT_EQ(ReadAll(*device_, upper, data), S_OK);
  EXPECT_EQ(data, "upper");
  // Removing one twin must leave the other, so the name may not be compared without regard to case
  // anywhere on the way to the disk.
  ASSERT_EQ(device_->Delete(upper, false), S_OK);
  EXPECT_TRUE(fs::exists(root_ / "a.jpg"));
  EXPECT_FALSE(fs::exists(root_ / "A.JPG"));
}

TEST_F(FolderDevice_, AListedObjectIsKnownByItsOwnIdentifierAndNoOther) {
  // Names whose identifiers differ only a little: letter case, a character more or less, "%"
  // spelt out or not, bytes that are no UTF-8. Each file holds its own name.
  const std::string folder = "odd \xD1\x84 %";
  // The pairs collide under careless escaping. If "%" were written as "%25" in one place and left
  // alone in another, "a%b" and "a%25b" could end as the same text; so could the raw byte in
  // "x\xFF" and the three plain characters in "x%FF".
  const std::string names[] = {
      "IMG_0001.JPG",
      "img_0001.jpg",
      "IMG_0001.JP",
      "IMG_0001.JPGX",
      "a%25b",
      "a%b",
      "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE",  // Фото
      "x\xF0\x9F\x98\x80",
      "x\xFF",
      "x%FF",
  };
  fs::create_directories(root_ / folder);
  // With its own name as content, a file tells which one it is when read, even where two shown
  // names would look alike.
  for (const std::string& name : names) WriteFile(root_ / folder / name, name);
  const std::u16string folderId = ObjectIdForPath(folder);
  std::vector<std::u16string> listed = Children(*device_, folderId);
  ASSERT_EQ(listed.size(), std::size(names));

  for (const std::string& name : names) {
    const std::u16string id = ObjectIdForPath(folder + "/" + name);
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end()) << name;
  }
  // In listed order, then backwards, as walks and windows ask: each identifier is its own file.
  std::vector<std::u16string> order = listed;
  // The reversed copy is read from listed, not from order itself, whose iterators the insertion
  // could invalidate. The ten names make twenty reads, and the last listed one is read twice in a
  // row at the turn.
  order.insert(order.end(), listed.rbegin(), listed.rend());
  for (const std::u16string& id : order) {
    const PropertySet values = Values(*device_, id);
    EXPECT_EQ(ValueOf<std::u16string>(values, WPD_OBJECT_ID), id);
    const std::u16string name = ValueOf<std::u16string>(values, WPD_OBJECT_NAME);
    std::string data;
    ASSERT_EQ(ReadAll(*device_, id, data), S_OK) << U8(id);
    // The data is the raw name on disk. Building the identifier from it again must give the one
    // that was asked for, which closes the circle from identifier to file and back.
    EXPECT_EQ(ObjectIdForPath(folder + "/" + data), id);
    // The shown name is a converted form of the bytes and may have lost some, so it is compared
    // with the converted data and not with the data itself.
    EXPECT_EQ(name, DisplayText(data));
    // Names alone, as a listing of names reads them.
    PropertySet names;
    // The answer to this short read must match the full read above, although names alone may be
    // answered from a listing.
    const wpd::driver::KeyList keys = {WPD_OBJECT_NAME, WPD_OBJECT_ORIGINAL_FILE_NAME};
    ASSERT_EQ(device_->GetValues(id, &keys, names), S_OK);
    EXPECT_EQ(ValueOf<std::u16string>(names, WPD_OBJECT_NAME), name);
    EXPECT_EQ(ValueOf<std::u16string>(names, WPD_OBJECT_ORIGINAL_FILE_NAME), name);
    EXPECT_EQ(Children(*device_, id), std::vector<std::u16string>{});
  }
  // Another entry's text before this one's hash, or this one's shortened, names nothing.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::u16string& id = listed[i];
    // The modulo pairs the last entry with the first: with ten entries, index 9 takes its
    // neighbour from index 0.
    const std::u16string& other = listed[(i + 1) % listed.size()];
    // Position of the file name behind the last slash. The folder part stays correct in the third
    // forgery, so the added "x" is the sole difference.
    const std::size_t name = id.rfind(u'/') + 1;
    // The hash is the last 16 characters. The first text joins the neighbour's path to this
    // entry's hash, the second drops the first character of the path, the third puts an "x" before
    // the file name. Each keeps a hash that belongs to a listed file, so the lookup has to check
    // the text as well.
    const std::u16string forged[] = {other.substr(0, other.size() - 16) + id.substr(id.size() - 16), id.substr(1),
                                     id.substr(0, name) + u"x" + id.substr(name)};
    for (const std::u16string& text : forged) {
      PropertySet values;
      EXPECT_EQ(device_->GetValues(text, nullptr, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << U8(text);
      std::vector<std::u16string> children;
      EXPECT_EQ(device_->EnumChildren(text, children), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << U8(text);
    }
  }
}

TEST_F(FolderDevice_, ChildrenComeInTheOrderOfTheirNamesBytes) {
  // Names alike in their first eight bytes or not, ending within them or not, and bytes above
  // plain ASCII (which order after it).
  std::vector<std::string> names = {"abcdefgh1",    "abcdefgh", "b", "abcdefgg", "ab",   "abcdefg",
                                    "abcdefgh0",    "B",        "a", "\xC3\xA9", "\xFF", "IMG_0001.JPG",
                                    "IMG_0001.JPF", "abcdefghi"};
  fs::create_directories(root_ / "sorted");
  for (const std::string& name : names) WriteFile(root_ / "sorted" / name, "");
  // std::string compares its bytes as unsigned values, so the names starting with \xC3 and \xFF
  // sort after the ASCII ones even where char is signed. The device's order has to match this.
  std::sort(names.begin(), names.end());
  std::vector<std::u16string> expected;
  for (const std::string& name : names) expected.push_back(ObjectIdForPath("sorted/" + name));
  // The names are sorted first and turned into identifiers afterwards. Sorting the identifiers
  // could give another order, since they have more text behind the name.
  EXPECT_EQ(Children(*device_, ObjectIdForPath("sorted")), expected);
}

TEST_F(FolderDevice_, UnicodeNamesRoundTripBetweenClientAndDisk) {
  PropertySet folder;
  folder.emplace_back(WPD_OBJECT_PARENT_ID, kStorageText);
  folder.emplace_back(WPD_OBJECT_NAME, std::u16string(u"Фото"));
  folder.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER);
  std::u16string photos, pictures, smile;
  ASSERT_EQ(device_->CreateObject(folder, photos), S_OK);
  // SetValue is given keys the set already holds, so the set built for the first folder serves for
  // the second with a new parent and name.
  wpd::driver::SetValue(folder, WPD_OBJECT_PARENT_ID, photos);
  wpd::driver::SetValue(folder, WPD_OBJECT_NAME, std::u16string(u"写真"));
  ASSERT_EQ(device_->CreateObject(folder, pictures), S_OK);
  // The emoji lies outside the basic plane: two units in UTF-16 and four bytes in UTF-8. A
  // conversion that handled units one by one would break it, while the Cyrillic and Japanese names
  // would still pass.
  ASSERT_EQ(Transfer(*device_, FileProperties(pictures, u"😀.jpg"), "smile", smile), S_OK);

  EXPECT_EQ(ReadFile(root_ / u8"Фото" / u8"写真" / u8"😀.jpg"), "smile");
  auto again = MakeDevice(root_);
  ASSERT_EQ(again->Open(false), S_OK);
  // Checked through a second instance, so the names must come from the disk and not from anything
  // the first device remembers of its own creations.
  EXPECT_EQ(ChildNames(*again, ChildNamed(*again, kStorageText, "Фото")), std::vector<std::string>{"写真"});
  EXPECT_EQ(NameOf(*again, smile), "😀.jpg");
  EXPECT_EQ(ValueOf<GUID>(Values(*again, smile), WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_IMAGE);
}

TEST_F(FolderDevice_, NamesOfSentFilesAreKeptAsGiven) {
  struct Row {
    PROPERTYKEY key;  // the property that names the file
    std::u16string name;
    GUID contentType, format;
  };
  // The names lack an extension, or end in one that does not fit the type. Nothing may be added or
  // changed to match the content type or format, whichever of the two properties gives the name.
  const Row rows[] = {
      {WPD_OBJECT_ORIGINAL_FILE_NAME, u"noext", WPD_CONTENT_TYPE_IMAGE, WPD_OBJECT_FORMAT_EXIF},
      {WPD_OBJECT_NAME, u"Holiday", WPD_CONTENT_TYPE_VIDEO, WPD_OBJECT_FORMAT_MP4},
      {WPD_OBJECT_ORIGINAL_FILE_NAME, u"song.mp3.part", WPD_CONTENT_TYPE_AUDIO, WPD_OBJECT_FORMAT_MP3},
      {WPD_OBJECT_ORIGINAL_FILE_NAME, u"contact", WPD_CONTENT_TYPE_CONTACT, WPD_OBJECT_FORMAT_VCARD2},
  };
  for (const Row& row : rows) {
    PropertySet properties;
    properties.emplace_back(WPD_OBJECT_PARENT_ID, kStorageText);
    properties.emplace_back(row.key, row.name);
    properties.emplace_back(WPD_OBJECT_CONTENT_TYPE, row.contentType);
    properties.emplace_back(WPD_OBJECT_FORMAT, row.format);
    std::u16string id;
    ASSERT_EQ(Transfer(*device_, properties, "data", id), S_OK) << U8(row.name);
    EXPECT_EQ(ReadFile(root_ / U8(row.name)), "data") << U8(row.name);
    EXPECT_EQ(ChildNamed(*device_, kStorageText, U8(row.name)), id) << U8(row.name);
  }
  // The whole directory is compared, so a second file under a "corrected" name, or a leftover of a
  // transfer, would show up here.
  EXPECT_EQ(EntriesOf(root_),
            (std::vector<std::string>{"DCIM", "Holiday", "contact", "noext", "notes.txt", "song.mp3.part"}));
}

TEST_F(FolderDevice_, NamesThatAreNoUtf8StayReachable) {
  // The byte \xE9 followed by a full stop is not valid UTF-8. A name like this cannot be given to
  // a client unchanged, yet the file must be listed and opened.
  WriteFile(root_ / "caf\xE9.txt", "latin-1 name");
  const std::vector<std::u16string> children = Children(*device_, kStorageText);
  // The shown name has U+FFFD in place of the bad byte, which is EF BF BD in UTF-8. The identifier
  // found this way still has to lead to the real bytes, as the read below proves.
  const auto named = std::find_if(children.begin(), children.end(),
                                  [&](const auto& id) { return NameOf(*device_, id) == "caf\xEF\xBF\xBD.txt"; });
  ASSERT_NE(named, children.end());
  std::string data;
  ASSERT_EQ(ReadAll(*device_, *named, data), S_OK);
  EXPECT_EQ(data, "latin-1 name");
}

// ---------------------------------------------------------------------------------------------
// Safety

TEST_F(FolderDevice_, HostileNamesFromClientsAreRefusedAndWriteNothing) {
  const fs::path outside = dir_.path();
  // Taken before the first attempt, both of the root and of the directory around it:
  // "../escape.txt" would land beside "card", where a look at the root alone would miss it.
  const std::vector<std::string> before = EntriesOf(outside), beforeRoot = EntriesOf(root_);
  // The length 3 is needed for the name with a zero in it; without it the constructor would stop
  // at the zero and test a harmless "x".
  const std::u16string names[] = {u"",           u".", u"..", u"../escape.txt", u"a/b", std::u16string(u"x\0y", 3),
                                  u"/etc/passwd"};
  for (const std::u16string& name : names) {
    std::u16string id;
    PropertySet folder;
    folder.emplace_back(WPD_OBJECT_PARENT_ID, kStorageText);
    folder.emplace_back(WPD_OBJECT_NAME, name);
    folder.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER);
    EXPECT_EQ(device_->CreateObject(folder, id), E_INVALIDARG) << U8(name);
    // The same name goes through creation of a folder, a transfer with data and a rename, since a
    // check in one of them says nothing about the others.
    EXPECT_EQ(Transfer(*device_, FileProperties(kStorageText, name), "x", id), E_INVALIDARG) << U8(name);
    PropertySet results;
    PropertySet rename{{WPD_OBJECT_NAME, name}};
    // Writing properties reports S_FALSE when a value was refused and puts the reason under that
    // value's key in results, unlike the two calls above, which return the error directly.
    EXPECT_EQ(device_->SetValues(ChildNamed(*device_, kStorageText, "notes.txt"), rename, results), S_FALSE);
    EXPECT_EQ(ValueOf<wpd::driver::ErrorCode>(results, WPD_OBJECT_NAME).value, E_INVALIDARG);
  }
  EXPECT_EQ(EntriesOf(outside), before);
  EXPECT_EQ(EntriesOf(root_), beforeRoot);
}

TEST_F(FolderDevice_, SymbolicLinksOutOfTheRootAreNeitherListedNorFollowed) {
  const fs::path secret = dir_.path() / "secret";
  fs::create_directories(secret);
  WriteFile(secret / "passwords.txt", "private");
  // One link to a directory and one to a file, both directly in the root, then a third inside
  // "trash", where a recursive delete will come upon it.
  fs::create_directory_symlink(secret, root_ / "outside");
  fs::create_symlink(secret / "passwords.txt", root_ / "link.txt");
  fs::create_directories(root_ / "trash");
  fs::create_directory_symlink(secret, root_ / "trash" / "escape");

  EXPECT_EQ(ChildNames(*device_, kStorageText), (std::vector<std::string>{"DCIM", "notes.txt", "trash"}));
  // Identifiers made up for the links' paths name nothing.
  const std::u16string throughLink = ObjectIdForPath("outside/passwords.txt");
  const std::u16string link = ObjectIdForPath("link.txt");
  PropertySet values;
  std::string data;
  // The identifier is correct for its path, and the path leads to a real file if the link is
  // followed. The answer must be the one for a missing object, so nothing is learnt about what
  // lies behind the link.
  EXPECT_EQ(device_->GetValues(throughLink, nullptr, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(ReadAll(*device_, throughLink, data), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(ReadAll(*device_, link, data), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  std::u16string id;
  // Here the link is the parent and not the object: a file planted through it would end up outside
  // the root.
  EXPECT_EQ(Transfer(*device_, FileProperties(ObjectIdForPath("outside"), u"planted.txt"), "x", id),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(device_->Delete(throughLink, false), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // Deleting a folder that holds a link removes the link, not what it points to.
  ASSERT_EQ(device_->Delete(ChildNamed(*device_, kStorageText, "trash"), true), S_OK);
  EXPECT_FALSE(fs::exists(root_ / "trash"));
  // The recursive delete met a link to this folder. Had it gone through the link, the file would
  // be gone; the listing and the read below show it whole.
  EXPECT_EQ(EntriesOf(secret), std::vector<std::string>{"passwords.txt"});
  EXPECT_EQ(ReadFile(secret / "passwords.txt"), "private");
}

TEST_F(FolderDevice_, FifosSocketsAndDeviceNodesAreNoObjects) {
  ASSERT_EQ(::mkfifo((root_ / "pipe.jpg").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (root_ / "socket").string();
  // Strictly less, so that the closing zero fits too; strcpy below does not check. A very long
  // temporary path fails the test here instead of writing past the array.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Making a device node needs root's rights. For another user the node is left out and the rest
  // of the test still runs.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((root_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }

  EXPECT_EQ(ChildNames(*device_, kStorageText), (std::vector<std::string>{"DCIM", "notes.txt"}));
  // Opening the FIFO would wait for a writer forever; it is refused at once.
  std::string data;
  EXPECT_EQ(ReadAll(*device_, ObjectIdForPath("pipe.jpg"), data), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // Holds in both cases: for root the node exists and is refused, for others the name is not
  // there, and the answer is the same.
  EXPECT_EQ(ReadAll(*device_, ObjectIdForPath("null"), data), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ::close(sock);
}

TEST_F(FolderDevice_, AReadOnlyDirectoryOpensForReadingOnly) {
  if (!PrivateMountNamespace()) GTEST_SKIP() << "needs root and a mount namespace of its own for a read-only mount";
  // The directory is bound onto itself to turn it into a mount point of its own. Two steps are
  // needed, because Linux ignores the read-only flag on the first bind and takes it in the remount
  // that follows.
  ASSERT_EQ(::mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND, nullptr), 0);
  // Registered right after the mount succeeds and before the next assertion can leave the test, so
  // dir_ knows of the mount whatever happens next.
  dir_.AddMount(root_);
  ASSERT_EQ(::mount(nullptr, root_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

  auto readOnly = MakeDevice(root_);
  // Write access is refused when opening, not at the first write; the same device can then be
  // opened for reading.
  EXPECT_EQ(readOnly->Open(true), E_ACCESSDENIED);
  ASSERT_EQ(readOnly->Open(false), S_OK);
  EXPECT_EQ(ChildNames(*readOnly, kStorageText), (std::vector<std::string>{"DCIM", "notes.txt"}));
  EXPECT_EQ(ValueOf<ULONG>(Values(*readOnly, kStorageText), WPD_STORAGE_ACCESS_CAPABILITY),
            WPD_STORAGE_ACCESS_CAPABILITY_READ_ONLY_WITHOUT_OBJECT_DELETION);
  PropertySet attributes;
  ASSERT_EQ(
      readOnly->GetPropertyAttributes(ChildNamed(*readOnly, kStorageText, "notes.txt"), WPD_OBJECT_NAME, attributes),
      S_OK);
  // The name of a file can be written on a normal device, so this attribute has to follow the
  // state of the storage and not just the kind of object.
  EXPECT_FALSE(ValueOf<bool>(attributes, WPD_PROPERTY_ATTRIBUTE_CAN_WRITE));
}

TEST_F(FolderDevice_, AVanishedDirectoryFailsEveryCallAndComesBack) {
  const std::u16string notes = ChildNamed(*device_, kStorageText, "notes.txt");
  const fs::path away = dir_.path() / "pulled-out";
  fs::rename(root_, away);

  const HRESULT gone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  std::vector<std::u16string> children;
  PropertySet values;
  std::string data;
  std::u16string id;
  EXPECT_EQ(device_->EnumChildren(kStorageText, children), gone);
  // Even the list of storages, which does not depend on any file, fails once the directory is
  // away, as do the device's own properties two lines below.
  EXPECT_EQ(device_->EnumChildren(u"DEVICE", children), gone);
  EXPECT_EQ(device_->GetValues(notes, nullptr, values), gone);
  EXPECT_EQ(device_->GetValues(u"DEVICE", nullptr, values), gone);
  EXPECT_EQ(ReadAll(*device_, notes, data), gone);
  EXPECT_EQ(Transfer(*device_, FileProperties(kStorageText, u"new.txt"), "x", id), gone);
  EXPECT_EQ(device_->Delete(notes, false), gone);
  EXPECT_EQ(device_->Open(false), gone);
  // The refused Delete must not have reached the file through the directory's new place either.
  EXPECT_TRUE(fs::exists(away / "notes.txt"));

  // The same card put back in.
  fs::rename(away, root_);
  // Works without a successful Open in between: device_ is still the one opened in SetUp, and the
  // old identifier finds its file as soon as the same directory is back at its path.
  EXPECT_EQ(NameOf(*device_, notes), "notes.txt");
}

// Differs from a card pulled out and put back: something is at the path again, but it is another
// directory. Going by the path alone would show and change a stranger's files under the open
// device.
TEST(FolderDeviceRoot, ADirectoryReplacedWhileOpenIsTheDeviceGone) {
  struct Case {
    const char* how;
    bool link;  // a symbolic link to the other folder takes the directory's place, or the folder itself
  };
  const HRESULT gone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  // In the first case the path becomes a link while "other" stays where it is; in the second
  // "other" itself moves to the path and its old place is empty.
  for (const Case& c : {Case{"by a link", true}, Case{"by another folder", false}}) {
    SCOPED_TRACE(c.how);
    TempDirectory dir;
    const fs::path root = dir.path() / "card", other = dir.path() / "other";
    fs::create_directories(root / "DCIM");
    fs::create_directories(other / "private");
    WriteFile(other / "letter.txt", "dear");
    auto device = MakeDevice(root);
    ASSERT_EQ(device->Open(true), S_OK);
    const std::u16string dcim = ChildNamed(*device, kStorageText, "DCIM");
    ASSERT_FALSE(dcim.empty());

    fs::rename(root, dir.path() / "away");
    if (c.link)
      fs::create_directory_symlink(other, root);
    else
      fs::rename(other, root);
    // The place where the foreign files are now: still "other" when a link points to it, the
    // root's path when the folder was moved there.
    const fs::path target = c.link ? other : root;
    const std::vector<std::string> before = EntriesOf(target);

    std::vector<std::u16string> children;
    PropertySet values, folder;
    folder.emplace_back(WPD_OBJECT_PARENT_ID, kStorageText);
    folder.emplace_back(WPD_OBJECT_NAME, std::u16string(u"planted"));
    folder.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER);
    std::u16string id;
    // These requests would succeed if the path were simply resolved again, since "letter.txt" and
    // "private" are there and "planted" is free. The error must be that of a lost device, not "not
    // found".
    EXPECT_EQ(device->EnumChildren(kStorageText, children), gone);
    EXPECT_EQ(device->GetValues(ObjectIdForPath("letter.txt"), nullptr, values), gone);
    EXPECT_EQ(device->CreateObject(folder, id), gone);
    EXPECT_EQ(device->Delete(ObjectIdForPath("private"), true), gone);
    EXPECT_EQ(device->Delete(ObjectIdForPath("letter.txt"), false), gone);
    // The listing taken after the swap is unchanged: nothing was created and neither of the two
    // deletes took effect.
    EXPECT_EQ(EntriesOf(target), before);

    // Opened anew, a folder made at the path is the device's; a link never is.
    device->Close();
    // The close ends the tie to the first directory, so a real folder at the path is accepted as
    // the device from now on. A link is refused when opening too, not just while the device is
    // open.
    EXPECT_EQ(device->Open(false), c.link ? gone : S_OK);
    if (!c.link) {
      EXPECT_EQ(ChildNames(*device, kStorageText), (std::vector<std::string>{"letter.txt", "private"}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(FolderDevice_, ATransferAppearsOnlyAtCommit) {
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD buffer = 0;
  PropertySet properties = FileProperties(kStorageText, u"song.mp3");
  // The announced size matches the two writes of three bytes each.
  properties.emplace_back(WPD_OBJECT_SIZE, ULONGLONG{6});
  ASSERT_EQ(device_->CreateObjectWithData(properties, writer, buffer), S_OK);
  // The device proposes a buffer size for the writes; zero would leave a client that copies in
  // blocks of that size without progress.
  EXPECT_GT(buffer, 0u);
  ULONG written = 0;
  ASSERT_EQ(writer->Write("abc", 3, written), S_OK);
  ASSERT_EQ(writer->Write("def", 3, written), S_OK);
  // All six bytes are written, yet neither the device's listing nor the disk shows the file: the
  // name appears with the commit.
  EXPECT_EQ(ChildNames(*device_, kStorageText), (std::vector<std::string>{"DCIM", "notes.txt"}));
  EXPECT_FALSE(fs::exists(root_ / "song.mp3"));

  std::u16string id;
  ASSERT_EQ(writer->Commit(id), S_OK);
  EXPECT_EQ(ReadFile(root_ / "song.mp3"), "abcdef");
  EXPECT_EQ(ValueOf<GUID>(Values(*device_, id), WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_AUDIO);
  // The writer is destroyed after its commit and before the last look at the disk, so that
  // anything its destructor removes or leaves behind is part of the check.
  writer.reset();
  EXPECT_EQ(EntriesOf(root_), (std::vector<std::string>{"DCIM", "notes.txt", "song.mp3"}));
}

TEST_F(FolderDevice_, AnAbandonedTransferLeavesNothing) {
  const std::vector<std::string> before = EntriesOf(root_);
  {
    std::unique_ptr<wpd::driver::DataWriter> writer;
    DWORD buffer = 0;
    ASSERT_EQ(device_->CreateObjectWithData(FileProperties(kStorageText, u"half.jpg"), writer, buffer), S_OK);
    ULONG written = 0;
    ASSERT_EQ(writer->Write("partial", 7, written), S_OK);
    // EntriesOf shows hidden names as well, as the next test relies on, so a temporary file with a
    // name would be seen here.
    EXPECT_EQ(EntriesOf(root_), before);  // the data is staged without a name
  }
  EXPECT_EQ(EntriesOf(root_), before);
}

// A process killed during a transfer on a file system without unnamed files leaves its hidden
// temporary name; the next listing of that folder removes it, and never one of a live transfer.
TEST_F(FolderDevice_, TemporaryFilesOfDeadProcessesGoWhenTheirFolderIsListed) {
  // Linux process numbers stay below 4194304, so 99999999 cannot belong to a running process, and
  // the file counts as left behind by a dead one.
  const std::string stale = ".~transfer-99999999-0123456789abcdef.partial";
  // The same pattern with the number of this very process, which is certainly alive. The names
  // differ in the number alone, so nothing else can decide which file goes.
  const std::string live = ".~transfer-" + std::to_string(::getpid()) + "-0123456789abcdef.partial";
  const fs::path camera = root_ / "DCIM" / "100CAMERA";
  for (const fs::path& folder : {root_, camera}) {
    WriteFile(folder / stale, "half a file");
    WriteFile(folder / live, "being written");
  }
  // Both names are hidden from the client, the live one as well; the next line shows that on disk
  // just the stale one was removed.
  EXPECT_EQ(ChildNames(*device_, kStorageText), (std::vector<std::string>{"DCIM", "notes.txt"}));
  EXPECT_EQ(EntriesOf(root_), (std::vector<std::string>{live, "DCIM", "notes.txt"}));
  EXPECT_EQ(ChildNames(*device_, ObjectIdForPath("DCIM/100CAMERA")), std::vector<std::string>{"IMG_0001.JPG"});
  // Listing a subfolder cleans that subfolder by the same rule. The full stop sorts before
  // letters, which puts the live file first.
  EXPECT_EQ(EntriesOf(camera), (std::vector<std::string>{live, "IMG_0001.JPG"}));
}

TEST_F(FolderDevice_, ATransferNeverReplacesAnExistingFile) {
  std::u16string id;
  EXPECT_EQ(Transfer(*device_, FileProperties(kStorageText, u"notes.txt"), "other", id),
            HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  // The name taken while the data was on its way.
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD buffer = 0;
  // The name is still free when the transfer starts, so this call succeeds; the clash arises
  // afterwards and can be seen no earlier than at the commit.
  ASSERT_EQ(device_->CreateObjectWithData(FileProperties(kStorageText, u"late.txt"), writer, buffer), S_OK);
  WriteFile(root_ / "late.txt", "first");
  ULONG written = 0;
  ASSERT_EQ(writer->Write("second", 6, written), S_OK);
  // The commit must take the name and check it in one step that fails if it exists. A rename that
  // replaces its target would quietly destroy "first".
  EXPECT_EQ(writer->Commit(id), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  writer.reset();
  EXPECT_EQ(ReadFile(root_ / "late.txt"), "first");
  EXPECT_EQ(ReadFile(root_ / "notes.txt"), "hello");
  EXPECT_EQ(EntriesOf(root_), (std::vector<std::string>{"DCIM", "late.txt", "notes.txt"}));
}

TEST_F(FolderDevice_, AFullDiskFailsTheTransferAndKeepsWhatWasThere) {
  if (!PrivateMountNamespace()) GTEST_SKIP() << "needs root and a mount namespace of its own for a small tmpfs";
  const fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  // The file system holds 256 KiB and the data below is 1 MiB, four times as much, so it cannot
  // fit whatever the overhead of the file system.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0);
  dir_.AddMount(small);
  WriteFile(small / "keep.txt", "precious");
  auto device = MakeDevice(small);
  ASSERT_EQ(device->Open(true), S_OK);
  const std::string big(1 << 20, 'x');
  const HRESULT full = HRESULT_FROM_WIN32(ERROR_DISK_FULL);

  // Announced size: refused before any data moves.
  PropertySet announced = FileProperties(kStorageText, u"big.bin");
  announced.emplace_back(WPD_OBJECT_SIZE, ULONGLONG{big.size()});
  std::u16string id;
  EXPECT_EQ(Transfer(*device, announced, big, id), full);
  // No size announced: the write that does not fit fails, and so does the commit after it.
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD buffer = 0;
  ASSERT_EQ(device->CreateObjectWithData(FileProperties(kStorageText, u"big.bin"), writer, buffer), S_OK);
  ULONG written = 0;
  EXPECT_EQ(writer->Write(big.data(), static_cast<ULONG>(big.size()), written), full);
  // The error has to stay with the writer. If the commit after a failed write succeeded, a cut-off
  // file would appear under the full name.
  EXPECT_EQ(writer->Commit(id), full);
  writer.reset();
  // An update that does not fit keeps the old data.
  ASSERT_EQ(device->UpdateObject(ChildNamed(*device, kStorageText, "keep.txt"), {}, writer, buffer), S_OK);
  // The new data is staged beside the old, so running out of space hits the staged copy; dropping
  // the writer then gives the space back and "keep.txt" was not touched.
  EXPECT_EQ(writer->Write(big.data(), static_cast<ULONG>(big.size()), written), full);
  writer.reset();

  EXPECT_EQ(EntriesOf(small), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ReadFile(small / "keep.txt"), "precious");
}

TEST_F(FolderDevice_, AnUpdateReplacesDataAtCommitAndKeepsPermissions) {
  const fs::path notes = root_ / "notes.txt";
  // Mode 0640 differs from the 0644 a new file gets under the usual mask, so a replacement that
  // forgot to copy the permissions would be noticed.
  fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::u16string id = ChildNamed(*device_, kStorageText, "notes.txt");
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD buffer = 0;
  PropertySet properties;
  // The same local noon as in the test of dates, 15 June 2021. It lies in the past, so the time of
  // the writing itself cannot pass for it.
  properties.emplace_back(WPD_OBJECT_DATE_MODIFIED, wpd::driver::Date{44362.5});
  ASSERT_EQ(device_->UpdateObject(id, properties, writer, buffer), S_OK);
  ULONG written = 0;
  ASSERT_EQ(writer->Write("new text", 8, written), S_OK);
  // Until the commit a reader still gets the old text, whole.
  EXPECT_EQ(ReadFile(notes), "hello");
  std::u16string after;
  ASSERT_EQ(writer->Commit(after), S_OK);
  // The path did not change, and the identifier is made from the path, so the client may keep the
  // one it has.
  EXPECT_EQ(after, id);
  EXPECT_EQ(ReadFile(notes), "new text");
  EXPECT_EQ(fs::status(notes).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_NEAR(ValueOf<wpd::driver::Date>(Values(*device_, id), WPD_OBJECT_DATE_MODIFIED).value, 44362.5, 1e-6);
}

TEST_F(FolderDevice_, AnUpdateWithANewFileNameRenamesTheFile) {
  const std::u16string id = ChildNamed(*device_, kStorageText, "notes.txt");
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD buffer = 0;
  PropertySet properties;
  properties.emplace_back(WPD_OBJECT_ORIGINAL_FILE_NAME, std::u16string(u"diary.txt"));
  // Two names are given and they disagree; the original file name decides, so the file becomes
  // "diary.txt" and not "diary".
  properties.emplace_back(WPD_OBJECT_NAME, std::u16string(u"diary"));
  ASSERT_EQ(device_->UpdateObject(id, properties, writer, buffer), S_OK);
  ULONG written = 0;
  ASSERT_EQ(writer->Write("dear diary", 10, written), S_OK);
  std::u16string after;
  ASSERT_EQ(writer->Commit(after), S_OK);
  // The commit both replaces the data and renames: the old name is gone, and there is no second
  // copy.
  EXPECT_EQ(EntriesOf(root_), (std::vector<std::string>{"DCIM", "diary.txt"}));
  EXPECT_EQ(NameOf(*device_, after), "diary.txt");
  EXPECT_EQ(NameOf(*device_, id), "diary.txt");  // the old identifier still finds it
}

TEST_F(FolderDevice_, PropertiesOnlyObjectsBecomeFoldersAndFiles) {
  PropertySet contact;
  contact.emplace_back(WPD_OBJECT_PARENT_ID, kStorageText);
  contact.emplace_back(WPD_OBJECT_NAME, std::u16string(u"Paul Vorlage"));
  contact.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_CONTACT);
  contact.emplace_back(WPD_CONTACT_DISPLAY_NAME, std::u16string(u"Paul Vorlage"));
  contact.emplace_back(WPD_CONTACT_PRIMARY_PHONE, std::u16string(u"0123-456789"));
  std::u16string id;
  // No data comes with a contact, so the device writes a vCard from the properties. The object's
  // name has no extension, and ".vcf" is added to it, unlike the names of sent files, which stay
  // as given.
  ASSERT_EQ(device_->CreateObject(contact, id), S_OK);
  const std::string card = ReadFile(root_ / "Paul Vorlage.vcf");
  // vCard lines end with CR and LF. The end of the line is part of the search, so a name with
  // something more behind it would not match.
  EXPECT_NE(card.find("FN:Paul Vorlage\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("TEL;PREF:0123-456789\r\n"), std::string::npos) << card;
  EXPECT_EQ(ValueOf<GUID>(Values(*device_, id), WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_CONTACT);
  // A file name the client chose is kept as it is.
  contact.emplace_back(WPD_OBJECT_ORIGINAL_FILE_NAME, std::u16string(u"paul"));
  ASSERT_EQ(device_->CreateObject(contact, id), S_OK);
  EXPECT_EQ(NameOf(*device_, id), "paul");
  EXPECT_NE(ReadFile(root_ / "paul").find("FN:Paul Vorlage\r\n"), std::string::npos);

  PropertySet folder;
  folder.emplace_back(WPD_OBJECT_PARENT_ID, kStorageText);
  folder.emplace_back(WPD_OBJECT_NAME, std::u16string(u"DCIM"));
  folder.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER);
  // A folder whose name is taken gives "already exists", where a transfer to a taken name gives
  // "file exists".
  EXPECT_EQ(device_->CreateObject(folder, id), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  // Index 1 is the name because it was added second above; a change in that order would overwrite
  // another property.
  folder[1].second = std::u16string(u"Music");
  ASSERT_EQ(device_->CreateObject(folder, id), S_OK);
  EXPECT_TRUE(fs::is_directory(root_ / "Music"));
  // The device object holds storages and not files, so it is refused as a parent although it
  // exists.
  EXPECT_EQ(device_->CreateObject(FileProperties(u"DEVICE", u"x.txt"), id), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------------
// Deleting, moving, renaming

TEST_F(FolderDevice_, DeletingAFolderWithContentNeedsRecursion) {
  const std::u16string dcim = ChildNamed(*device_, kStorageText, "DCIM");
  // The refusal comes before anything is removed: the photo two levels down is still there in the
  // next check.
  EXPECT_EQ(device_->Delete(dcim, false), HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(fs::exists(root_ / "DCIM" / "100CAMERA" / "IMG_0001.JPG"));
  ASSERT_EQ(device_->Delete(dcim, true), S_OK);
  EXPECT_EQ(EntriesOf(root_), std::vector<std::string>{"notes.txt"});
  PropertySet values;
  EXPECT_EQ(device_->GetValues(dcim, nullptr, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The storage stands for the directory itself and cannot be deleted, even with recursion.
  EXPECT_EQ(device_->Delete(kStorageText, true), E_ACCESSDENIED);
}

TEST_F(FolderDevice_, MovesChangeTheTreeButNeverPutAFolderIntoItself) {
  const std::u16string dcim = ChildNamed(*device_, kStorageText, "DCIM");
  const std::u16string camera = ChildNamed(*device_, dcim, "100CAMERA");
  const std::u16string notes = ChildNamed(*device_, kStorageText, "notes.txt");
  EXPECT_EQ(device_->Move(dcim, dcim), E_INVALIDARG);
  // "100CAMERA" lies below "DCIM", so the move would cut the folder off from the tree; it is
  // refused like the move into itself above.
  EXPECT_EQ(device_->Move(dcim, camera), E_INVALIDARG);
  EXPECT_EQ(device_->Move(notes, notes), E_INVALIDARG);  // a file is no folder to move into

  ASSERT_EQ(device_->Move(notes, camera), S_OK);
  EXPECT_EQ(ReadFile(root_ / "DCIM" / "100CAMERA" / "notes.txt"), "hello");
  const std::u16string moved = ChildNamed(*device_, camera, "notes.txt");
  EXPECT_EQ(ValueOf<std::u16string>(Values(*device_, moved), WPD_OBJECT_PARENT_ID), camera);
  // The old identifier is followed to the file's new place, and the object answers with its new
  // identifier, so a client can learn the change from it.
  EXPECT_EQ(ValueOf<std::u16string>(Values(*device_, notes), WPD_OBJECT_ID), moved);

  // A new file takes the path the moved one left. Its identifier is the same text as notes, which
  // a moment ago led to the moved file.
  WriteFile(root_ / "notes.txt", "another");
  EXPECT_EQ(device_->Move(ObjectIdForPath("notes.txt"), camera), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(ReadFile(root_ / "DCIM" / "100CAMERA" / "notes.txt"), "hello");
  // Both files keep their own content: the refused move neither replaced the one in the camera
  // folder nor removed the one in the root.
  EXPECT_EQ(ReadFile(root_ / "notes.txt"), "another");
}

TEST_F(FolderDevice_, WritingTheNameRenamesOnDisk) {
  const std::u16string dcim = ChildNamed(*device_, kStorageText, "DCIM");
  PropertySet attributes;
  ASSERT_EQ(device_->GetPropertyAttributes(dcim, WPD_OBJECT_NAME, attributes), S_OK);
  EXPECT_TRUE(ValueOf<bool>(attributes, WPD_PROPERTY_ATTRIBUTE_CAN_WRITE));
  // A folder has no size, so asking for that property's attributes gives "not found" instead of
  // attributes that say it cannot be written.
  ASSERT_EQ(device_->GetPropertyAttributes(dcim, WPD_OBJECT_SIZE, attributes), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  PropertySet results;
  ASSERT_EQ(device_->SetValues(dcim, {{WPD_OBJECT_NAME, std::u16string(u"Camera")}}, results), S_OK);
  EXPECT_EQ(EntriesOf(root_), (std::vector<std::string>{"Camera", "notes.txt"}));
  // Below the renamed folder too, old identifiers still find their objects in this session.
  EXPECT_EQ(NameOf(*device_, ObjectIdForPath("DCIM/100CAMERA/IMG_0001.JPG")), "IMG_0001.JPG");

  const std::u16string notes = ChildNamed(*device_, kStorageText, "notes.txt");
  // Three values with three outcomes: the first rename works, the size cannot be written, and the
  // second rename meets the folder that has been called "Camera" since the step above. One refused
  // value is enough for S_FALSE.
  ASSERT_EQ(device_->SetValues(notes,
                               {{WPD_OBJECT_ORIGINAL_FILE_NAME, std::u16string(u"todo.txt")},
                                {WPD_OBJECT_SIZE, ULONGLONG{1}},
                                {WPD_OBJECT_NAME, std::u16string(u"Camera")}},
                               results),
            S_FALSE);
  EXPECT_EQ(ValueOf<wpd::driver::ErrorCode>(results, WPD_OBJECT_ORIGINAL_FILE_NAME).value, S_OK);
  EXPECT_EQ(ValueOf<wpd::driver::ErrorCode>(results, WPD_OBJECT_SIZE).value, E_ACCESSDENIED);
  EXPECT_EQ(ValueOf<wpd::driver::ErrorCode>(results, WPD_OBJECT_NAME).value, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(EntriesOf(root_), (std::vector<std::string>{"Camera", "todo.txt"}));
}

}  // namespace
}  // namespace drivers::folder::testing
