// Content objects: classification, names, extensions, paths, caches, children, times and sizes,
// file records and the copy to a local file.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>

#include "devicelib/tests/DeviceTestSupport.h"
#include "fileutils/ExtFileUtils.h"

namespace devicelib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::DeviceTest;
using testing_support::Manifest;
using testing_support::Utf8;

// Opens a manifest device as the catalogue tests do, and adds lookup of objects by identifier and
// a local folder for copies. The objects belong to the manager's device, so references to them end
// with manager_.
class ContentObjectTest : public DeviceTest {
 protected:
  void SetUp() override { DeviceTest::SetUp(); }
  void TearDown() override {
    // The manager goes first, so that the device and its objects are released while the base
    // fixture's environment still stands.
    manager_.reset();
    DeviceTest::TearDown();
  }

  TPortableDeviceContent& Open(const json& manifest) {
    Attach(manifest);
    manager_ = std::make_unique<TPortableDeviceManager>();
    TPortableDevice* device = manager_->GetDevice(0);
    EXPECT_NE(device, nullptr);
    refreshed_ = device->Content()->Refresh();
    return *device->Content();
  }

  // Works only after GetDevice has selected a device. Where an identifier is listed twice, this
  // gives the first entry.
  TPortableDeviceObject& Object(const char16_t* id) {
    TPortableDeviceObject* object = manager_->SelectedDevice()->Content()->GetObjectByID(id);
    EXPECT_NE(object, nullptr) << Utf8(id);
    return *object;
  }

  static std::u16string Wide(const fs::path& path) { return platform::FromUtf8(path.string()); }
  // A file that cannot be opened gives an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<TPortableDeviceManager> manager_;
  bool refreshed_ = false;
  const testsupport::TemporaryFolder folder_;
  // Initialised from folder_, and members are initialised in the order of their declaration, so
  // folder_ has to stay above it.
  const fs::path dir_ = folder_.path();
};

TEST_F(ContentObjectTest, ClassifiesAndNamesObjects) {
  Open(Manifest("catalogue.json"));
  ASSERT_TRUE(refreshed_);
  // Without a name the identifier stands in: nameless-file is shown with the extension data added,
  // nameless-folder without any. The type does not depend on a known format either, as calendar
  // counts as a file although its format is unknown.
  struct Case {
    const char16_t* id;
    TObjectType type;
    const char16_t* displayName;
  } const cases[] = {
      {u"DEVICE", otDevice, u"DEVICE"},
      {u"s1", otRoot, u"Phone"},
      {u"function", otRoot, u"Radio"},
      {u"dcim", otFolder, u"DCIM"},
      {u"img1", otFile, u"IMG_0001.JPG"},      // a file shows its original file name
      {u"named-folder", otFolder, u"Albums"},  // any other object its name
      {u"nameless-file", otFile, u"nameless-file.data"},
      {u"nameless-folder", otFolder, u"nameless-folder"},
      {u"calendar", otFile, u"Birthday"},
      {u"appointment", otUnknown, u"Meeting"},
      {u"unlisted", otUnknown, u"Odd"},
  };
  for (const Case& c : cases) {
    const TPortableDeviceObject& object = Object(c.id);
    EXPECT_EQ(object.ObjectType(), c.type) << Utf8(c.id);
    EXPECT_EQ(object.DisplayName(), c.displayName) << Utf8(c.id);
  }
  EXPECT_EQ(Object(u"s1").ParentID(), u"DEVICE");
  EXPECT_EQ(Object(u"DEVICE").ParentID(), u"");
  EXPECT_EQ(Object(u"img1").ContentType(), WPD_CONTENT_TYPE_IMAGE);
}

TEST_F(ContentObjectTest, AddsTheFormatsExtensionToANameWithoutOne) {
  Open(Manifest("catalogue.json"));
  const TPortableDeviceObject& exif = Object(u"img1");
  const TPortableDeviceObject& unknownFormat = Object(u"calendar");
  EXPECT_EQ(exif.ObjectFormat(), ofExif);
  EXPECT_EQ(exif.ObjectExtension(), u"jpg");
  EXPECT_EQ(unknownFormat.ObjectFormat(), ofUnknown);
  // Only a dot after the last slash counts. In dir.d/photo the dot belongs to the folder, so jpg
  // is added; in a.b:photo the colon separates nothing, so b:photo already is the extension. A dot
  // at the very end counts as an extension too, and an unknown format adds nothing.
  struct Case {
    const TPortableDeviceObject* object;
    const char16_t* name;
    const char16_t* expected;
  } const cases[] = {
      {&exif, u"photo", u"photo.jpg"},
      {&exif, u"photo.jpeg", u"photo.jpeg"},
      {&exif, u"photo.", u"photo."},
      {&exif, u"dir.d/photo", u"dir.d/photo.jpg"},
      // A backslash or a colon is part of the name, not a separator.
      {&exif, u"Call 11:30", u"Call 11:30.jpg"},
      {&exif, u"a.b:photo", u"a.b:photo"},
      {&exif, u"dir\\photo", u"dir\\photo.jpg"},
      {&unknownFormat, u"photo", u"photo"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.object->AddNameExtension(c.name), c.expected) << Utf8(c.name);
}

TEST_F(ContentObjectTest, PathsRunFromTheStorageDownAndStopAtAMissingAncestor) {
  Open(Manifest("catalogue.json"));
  // The components are display names, hence the original file name at the end. The device itself
  // is left out of the path, although asked for its own path it gives its name.
  EXPECT_EQ(Object(u"img1").Path(), u"Phone\\DCIM\\Camera\\IMG_0001.JPG");
  EXPECT_EQ(Object(u"s1").Path(), u"Phone");
  EXPECT_EQ(Object(u"DEVICE").Path(), u"DEVICE");
  EXPECT_EQ(Object(u"snapshot-ru").Path(), u"Phone\\Фото\\Снимок.jpg");
  // Makes room for a second device at index 0: first the manager is released, then the registry is
  // emptied.
  manager_.reset();
  wpd::service::ServiceContext::Current().Registry().Clear();

  // Without DCIM's children the second listing of the picture has no parent in the catalogue.
  Open(WithFault(Manifest("catalogue.json"), "IPortableDeviceContent.EnumObjects", "dcim", "E_FAIL"));
  TPortableDeviceContent& content = *manager_->SelectedDevice()->Content();
  EXPECT_EQ(content.GetObjectByID(u"camera"), nullptr);
  // Path climbs by the parent that the object reports, camera, and not by the entry it was listed
  // under. The storage s2 is in the catalogue, yet its name does not appear.
  EXPECT_EQ(Object(u"img1").Path(), u"IMG_0001.JPG");
}

TEST_F(ContentObjectTest, ChildCountIsFrozenAtItsFirstRead) {
  TPortableDeviceContent& content = Open(Manifest("catalogue.json"));
  // Made by hand and never entered in the catalogue, so that the test decides when children are
  // added. AddChild takes the catalogue index of the child, not a pointer.
  TPortableDeviceObject orphan(&content, u"orphan", 0, 1);
  // This read is what fixes the count at 0. Code that builds a tree must add the children before
  // anything asks for ChildCount.
  EXPECT_EQ(orphan.ChildCount(), 0);
  orphan.AddChild(content.GetObjectByID(u"dcim")->Index());
  EXPECT_EQ(orphan.ChildCount(), 0);
  EXPECT_EQ(orphan.GetChild(0), content.GetObjectByID(u"dcim")) << "the children themselves are there";
  EXPECT_EQ(orphan.GetChildByName(u"DCIM"), nullptr) << "the name lookup covers ChildCount children";
  EXPECT_EQ(orphan.GetChild(1), nullptr);
  EXPECT_EQ(orphan.GetChild(-1), nullptr);
}

TEST_F(ContentObjectTest, FindsChildrenByNameOrOriginalNameIgnoringCase) {
  Open(Manifest("catalogue.json"));
  const TPortableDeviceObject& photos = Object(u"photos-ru");
  // Ignoring case has to work beyond ASCII: the capital Cyrillic letters match the mixed-case name
  // on the device.
  EXPECT_EQ(photos.GetChildByName(u"СНИМОК.JPG"), &Object(u"snapshot-ru"));
  EXPECT_EQ(photos.GetChildByOriginalName(u"снимок.JPG"), &Object(u"snapshot-ru"));
  const TPortableDeviceObject& kinds = Object(u"kinds");
  // This object is named Holiday, while its original file name is DSC_0042.JPG. The two lookups
  // stay apart: neither falls back to the other property.
  EXPECT_EQ(kinds.GetChildByName(u"holiday"), &Object(u"renamed"));
  EXPECT_EQ(kinds.GetChildByOriginalName(u"dsc_0042.jpg"), &Object(u"renamed"));
  EXPECT_EQ(kinds.GetChildByName(u"DSC_0042.JPG"), nullptr);
}

TEST_F(ContentObjectTest, TimesAndSizeAreReadFromTheDeviceOrDefaulted) {
  Open(Manifest("catalogue.json"));
  const TPortableDeviceObject& picture = Object(u"img1");
  // Times are counted in days, with the hour as a fraction: day 43891 is 2020-03-01, and 10:00
  // adds 10/24.
  EXPECT_DOUBLE_EQ(picture.CreationTime(), 43891.0 + 10.0 / 24);   // 2020-03-01 10:00
  EXPECT_DOUBLE_EQ(picture.LastWriteTime(), 43892.0 + 12.5 / 24);  // 2020-03-02 12:30
  EXPECT_EQ(picture.Size(), 12);

  // An object without dates reports the current local time, without size 0.
  const TPortableDeviceObject& unsized = Object(u"unsized");
  EXPECT_EQ(unsized.Size(), 0);
  const auto now = [] {
    // The clock the library reads: time() follows the kernel's tick and may still give the
    // second before one that clock has already entered.
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    std::tm local{};
    localtime_r(&t.tv_sec, &local);
    // Treating the local clock fields as if they were UTC yields local days instead of UTC days;
    // 25569 is the day number of 1970-01-01 in this count.
    return static_cast<double>(timegm(&local)) / 86400.0 + 25569.0;
  };
  const double before = now();
  const double modified = unsized.LastWriteTime();
  const TPortableDeviceObject::TDetails details = unsized.Details();
  // The helper drops the fraction of a second, so a time read at 10:00:00.7 would lie above a
  // limit of 10:00:00. The extra second covers that.
  const double after = now() + 1.0 / 86400;
  EXPECT_GE(modified, before);
  EXPECT_LE(modified, after);
  // Read together, the same fallbacks.
  EXPECT_EQ(details.Size, 0);
  EXPECT_GE(details.Modified, before);
  EXPECT_LE(details.Modified, after);
  EXPECT_GE(details.Created, before);
  EXPECT_LE(details.Created, after);
}

TEST_F(ContentObjectTest, TimesAndSizeTogetherComeFromOneRead) {
  // Every property read of the picture after its first fails.
  Open(WithFault(Manifest("catalogue.json"), "IPortableDeviceProperties.GetValues", "img1", "E_FAIL", 1));
  // The one good read must still be unused here: neither the refresh in Open nor the lookup by
  // identifier may read the picture's properties, or this call would get the defaults.
  const TPortableDeviceObject::TDetails details = Object(u"img1").Details();
  EXPECT_DOUBLE_EQ(details.Created, 43891.0 + 10.0 / 24);
  EXPECT_DOUBLE_EQ(details.Modified, 43892.0 + 12.5 / 24);
  EXPECT_EQ(details.Size, 12);
  // The failed read of the next request falls back as a single read does.
  EXPECT_EQ(Object(u"img1").Details().Size, 0);
}

TEST_F(ContentObjectTest, TheFileListReadBringsTheTypeAndOriginalNameAlong) {
  // Every property read of the picture after its first fails.
  Open(WithFault(Manifest("catalogue.json"), "IPortableDeviceProperties.GetValues", "img1", "E_FAIL", 1));
  const TPortableDeviceObject& picture = Object(u"img1");
  // This read asks for less than Details does. It fills the cached type and original name but not
  // the object name, whereas Details brings all the cached properties along.
  const TPortableDeviceObject::TListedDetails listed = picture.ListedDetails();
  EXPECT_DOUBLE_EQ(listed.Modified, 43892.0 + 12.5 / 24);
  EXPECT_EQ(listed.Size, 12);
  EXPECT_EQ(picture.ObjectType(), otFile);
  EXPECT_EQ(picture.OriginalName(), u"IMG_0001.JPG");
  // The other cached properties were not asked for; their own reads now fail.
  EXPECT_EQ(picture.ObjectName(), u"");
  // The next list's read falls back as a single read does.
  EXPECT_EQ(picture.ListedDetails().Size, 0);
}

TEST_F(ContentObjectTest, CachesNamesAndTypesButRetriesAFailedContentTypeRead) {
  // The first two property reads of the picture fail: its content type, then its format.
  json manifest = WithFault(Manifest("catalogue.json"), "IPortableDeviceProperties.GetValues", "img1", "E_FAIL", 0, 2);
  Open(manifest);
  const TPortableDeviceObject& picture = Object(u"img1");
  // The order of these calls matters, because each of the first two uses up one failing read. The
  // third is the first to reach the device successfully.
  EXPECT_EQ(picture.ContentType(), WPD_CONTENT_TYPE_UNSPECIFIED);
  EXPECT_EQ(picture.ObjectFormat(), ofUnknown);
  EXPECT_EQ(picture.ContentType(), WPD_CONTENT_TYPE_IMAGE) << "a failed content-type read is tried again";
  // Reads succeed again by now, but the format was settled by its failed read and is not replaced.
  EXPECT_EQ(picture.ObjectFormat(), ofUnknown) << "a failed format read stays unspecified";
  EXPECT_EQ(picture.ObjectName(), u"IMG_0001");

  // A name changed on the device afterwards is not seen by the existing object.
  ComPtr<IPortableDeviceContent> content;
  // The new name is written through the connection's own property interface, past the picture
  // object, which therefore gets no sign of the change.
  ASSERT_EQ(manager_->SelectedDevice()->Connection()->Content(content.put()), S_OK);
  ComPtr<IPortableDeviceProperties> properties;
  ASSERT_EQ(content->Properties(properties.put()), S_OK);
  ComPtr<IPortableDeviceValues> values;
  ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(values.put())),
            S_OK);
  ASSERT_EQ(values->SetStringValue(WPD_OBJECT_NAME, u"Renamed"), S_OK);
  ComPtr<IPortableDeviceValues> results;
  ASSERT_TRUE(SUCCEEDED(properties->SetValues(u"img1", values.get(), results.put())));
  EXPECT_EQ(picture.ObjectName(), u"IMG_0001");
}

TEST_F(ContentObjectTest, TheCachedPropertiesComeFromOneRead) {
  // The first read is a cached property's, or the times and size read together, which bring
  // the cached properties along.
  const struct {
    // The cache must fill in the same way whichever call comes first, so the same checks run after
    // both starting points.
    const char* name;
    std::function<void(const TPortableDeviceObject&)> firstRead;
  } cases[] = {
      {"the name first", [](const TPortableDeviceObject& picture) { EXPECT_EQ(picture.ObjectName(), u"IMG_0001"); }},
      {"times and size first", [](const TPortableDeviceObject& picture) { EXPECT_EQ(picture.Details().Size, 12); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every property read of the picture after the first fails: names, parent, type and format
    // must all come from that first one.
    Open(WithFault(Manifest("catalogue.json"), "IPortableDeviceProperties.GetValues", "img1", "E_FAIL", 1));
    const TPortableDeviceObject& picture = Object(u"img1");
    // Uses up the only read that succeeds. Up to the size checks, a property that went back to the
    // device would come out empty, unspecified or unknown.
    c.firstRead(picture);
    EXPECT_EQ(picture.ObjectName(), u"IMG_0001");
    EXPECT_EQ(picture.ContentType(), WPD_CONTENT_TYPE_IMAGE);
    EXPECT_EQ(picture.ObjectFormat(), ofExif);
    EXPECT_EQ(picture.OriginalName(), u"IMG_0001.JPG");
    EXPECT_EQ(picture.ParentID(), u"camera");
    EXPECT_EQ(picture.ObjectType(), otFile);
    // Uncached properties are read anew, and that read now fails.
    EXPECT_EQ(picture.Size(), 0);
    EXPECT_EQ(picture.Details().Size, 0);
    // The next case needs a fresh device whose fault count starts again, and it has to be the
    // first one in the registry.
    manager_.reset();
    wpd::service::ServiceContext::Current().Registry().Clear();
  }
}

TEST_F(ContentObjectTest, FileDataOfAFolderHasTheDirectoryAttributeAndNoStream) {
  Open(Manifest("catalogue.json"));
  fileutils::TFileData data;
  // An old value in the record shows that GetFileData replaces what a reused record held.
  data.FileName = u"left over";
  // The second argument asks for a stream. A folder has none, and that is no error: the call
  // succeeds and leaves the stream empty.
  ASSERT_EQ(Object(u"camera").GetFileData(data, true), S_OK);
  EXPECT_EQ(data.FileName, u"Camera");
  EXPECT_EQ(data.FileAttr, fileutils::faDirectory);
  EXPECT_FALSE(data.StreamData.FileStream);
  EXPECT_TRUE(data.TimeStamps.Valid);
}

TEST_F(ContentObjectTest, FileDataOfAFileCarriesItsStreamAndCopiesWithItsTimes) {
  json manifest = Manifest("catalogue.json");
  // The device's preferred transfer size becomes the BufferSize of the stream. At 4 bytes it is a
  // third of the 12 bytes of picture data.
  manifest["optimalTransferSize"] = 4;
  Open(manifest);
  fileutils::TFileData data;
  ASSERT_EQ(Object(u"img1").GetFileData(data, true), S_OK);
  EXPECT_EQ(data.FileName, u"IMG_0001.JPG");
  EXPECT_EQ(data.FileSize, 12);
  EXPECT_EQ(data.FileAttr, fileutils::faNormal);
  EXPECT_EQ(data.FullPath, u"");
  ASSERT_TRUE(data.StreamData.FileStream);
  EXPECT_EQ(data.StreamData.BufferSize, 4u);
  // The record's access time is the same as its modification time.
  EXPECT_EQ(platform::FileTimeToUInt64(data.TimeStamps.LastAccessTime),
            platform::FileTimeToUInt64(data.TimeStamps.LastWriteTime));

  const fs::path target = dir_ / "IMG_0001.JPG";
  fileutils::CopyStreamToFile(data, Wide(target));
  EXPECT_EQ(ReadFile(target), "picture data");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The device's time is local and has to be turned into UTC before it can be compared with the
  // time stored for the file.
  const FILETIME written = fileutils::LocalDateTimeToUtcFileTime(Object(u"img1").LastWriteTime());
  // A FILETIME counts steps of 100 nanoseconds from 1601. Subtracting the steps up to 1970 and
  // dividing by ten million gives the seconds that stat reports.
  EXPECT_EQ(static_cast<ULONGLONG>(st.st_mtim.tv_sec),
            (platform::FileTimeToUInt64(written) - 116444736000000000ull) / 10'000'000);

  // Without the stream the record is filled all the same.
  ASSERT_EQ(Object(u"img1").GetFileData(data, false), S_OK);
  EXPECT_FALSE(data.StreamData.FileStream);
  EXPECT_EQ(data.FileAttr, fileutils::faNormal);
}

TEST_F(ContentObjectTest, AFileOfAFolderDeviceCopiesWithItsModificationTime) {
  // The device here is a real local folder served by the folder driver, so the test builds its
  // manager itself instead of going through Open.
  const fs::path device = dir_ / "card";
  fs::create_directories(device / "DCIM");
  const std::string picture(300000, 'p');
  std::ofstream(device / "DCIM" / "Фото 1.jpg", std::ios::binary) << picture;
  // The system call takes the access time first and the modification time second. As the two
  // differ, a copy that carried over the wrong one would fail the last check.
  const timespec times[2] = {{1583056800, 0}, {1583152200, 0}};  // 2020-03-01 10:00, 2020-03-02 12:30 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, (device / "DCIM" / "Фото 1.jpg").c_str(), times, 0), 0);
  wpd::service::ServiceContext::Current().Registry().Attach(drivers::MakeFolderDevice(device));
  manager_ = std::make_unique<TPortableDeviceManager>();
  TPortableDevice* opened = manager_->GetDevice(0);
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(opened->Content()->Refresh());

  // FindNextObject begins at this index; the folder holds a single file, so the first hit is the
  // one wanted.
  std::int32_t index = 0;
  TPortableDeviceObject* file = opened->Content()->FindNextObject(otFile, index);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->DisplayName(), u"Фото 1.jpg");
  // The file holds nothing but the letter p, so the format cannot have been found by looking at
  // its contents.
  EXPECT_EQ(file->ObjectFormat(), ofExif);
  fileutils::TFileData data;
  ASSERT_EQ(file->GetFileData(data, true), S_OK);
  EXPECT_EQ(data.FileSize, 300000);
  fs::create_directories(dir_ / "copies");
  const fs::path target = dir_ / "copies" / "Фото 1.jpg";
  fileutils::CopyStreamToFile(data, Wide(target));
  EXPECT_EQ(ReadFile(target), picture);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The time goes from UTC to the device's local time and back to UTC. The two conversions must
  // cancel out to the second.
  EXPECT_EQ(st.st_mtim.tv_sec, 1583152200);
}

TEST_F(ContentObjectTest, FileDataReportsAFailedTransferWithTheRecordReset) {
  Open(WithFault(Manifest("catalogue.json"), "IPortableDeviceContent.Transfer", "", "E_ACCESSDENIED"));
  fileutils::TFileData data;
  data.FileName = u"left over";
  // The failure comes back as a code, without an exception. The caller does not get a half-filled
  // record: the name set above is gone and the times are marked invalid.
  EXPECT_EQ(Object(u"img1").GetFileData(data, true), E_ACCESSDENIED);
  EXPECT_EQ(data.FileName, u"");
  EXPECT_FALSE(data.TimeStamps.Valid);
  fileutils::TFileStreamData stream;
  EXPECT_EQ(Object(u"img1").GetFileStream(stream), E_ACCESSDENIED);
  EXPECT_FALSE(stream.FileStream);
}

TEST_F(ContentObjectTest, CopyToFileCopiesAllDataEvenWithoutARecommendedBufferSize) {
  json manifest = Manifest("catalogue.json");
  // With no recommended size the copy has to choose a buffer length itself, since a buffer of 0
  // bytes would never move any data.
  manifest["optimalTransferSize"] = 0;
  // Only a size is given and no text, so what the object contains is up to the device; the test
  // reads it separately below to have something to compare with.
  manifest["objects"][0]["children"].push_back({{"id", "big"}, {"name", "big.bin"}, {"size", 600000}});
  Open(manifest);
  const fs::path target = dir_ / "big.bin";
  // The target already exists, so the copy has to replace it. Bytes left from the old text would
  // show up in the comparison.
  std::ofstream(target) << "earlier";
  EXPECT_EQ(Object(u"big").CopyToFile(Wide(target)), S_OK);
  EXPECT_EQ(fs::file_size(target), 600000u);

  fileutils::TFileStreamData stream;
  ASSERT_EQ(Object(u"big").GetFileStream(stream), S_OK);
  std::string expected(600000, '\0');
  ULONG read = 0;
  // A single Read is asked for the whole object. SUCCEEDED also accepts success codes other than
  // S_OK, so the count is checked as well.
  ASSERT_TRUE(SUCCEEDED(stream.FileStream->Read(expected.data(), 600000, &read)));
  EXPECT_EQ(read, 600000u);
  EXPECT_EQ(ReadFile(target), expected);
}

TEST_F(ContentObjectTest, CopyToFileRaisesForTheDeviceAndReturnsCodesForTheCopy) {
  json manifest = Manifest("catalogue.json");
  // Both faults strike once, one after the other. The first copy fails on getting the stream and
  // never reads, so the read fault is left for the second copy.
  manifest = WithFault(manifest, "IPortableDeviceResources.GetStream", "img1", "E_ACCESSDENIED", 0, 1);
  manifest = WithFault(manifest, "IStream.Read", "img1", "E_FAIL", 0, 1);
  Open(manifest);
  const fs::path target = dir_ / "IMG_0001.JPG";
  std::ofstream(target) << "earlier";
  try {
    Object(u"img1").CopyToFile(Wide(target));
    // Reached only if CopyToFile returns normally; without it a missing exception would pass
    // unnoticed.
    FAIL() << "no error raised";
  } catch (const EDeviceError& error) {
    // The whole text is compared: the name of the failing step, the system's message and the code
    // in hexadecimal. Rewording any of them changes what users of Message() see.
    EXPECT_EQ(error.Message(),
              u"Error calling: TPortableDeviceObject.GetProperty:IPortableDeviceResources.GetStream : Access is denied "
              u"(0x80070005)");
  }
  // A failing read is returned, and the earlier file stays as it was with nothing beside it.
  EXPECT_EQ(Object(u"img1").CopyToFile(Wide(target)), E_FAIL);
  EXPECT_EQ(ReadFile(target), "earlier");
  // Counts the entries of the folder. Just the earlier file may be there, so a partly written copy
  // must not be left behind under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A folder that does not exist is a returned code, not an error.
  EXPECT_TRUE(FAILED(Object(u"img1").CopyToFile(Wide(dir_ / "missing" / "x.jpg"))));
  // Both faults are used up by now, so the same call succeeds and replaces the earlier file.
  EXPECT_EQ(Object(u"img1").CopyToFile(Wide(target)), S_OK);
  EXPECT_EQ(ReadFile(target), "picture data");
}

TEST_F(ContentObjectTest, CanWritePropertyAsksTheAttributes) {
  json manifest = Manifest("catalogue.json");
  // The new object goes below the manifest's first top-level object, with its modification date
  // declared read-only.
  manifest["objects"][0]["children"].push_back(
      {{"id", "fixed"}, {"name", "fixed.txt"}, {"text", "x"}, {"readOnlyProperties", {"WPD_OBJECT_DATE_MODIFIED"}}});
  manifest = WithFault(manifest, "IPortableDeviceProperties.GetPropertyAttributes", "calendar", "E_FAIL");
  Open(manifest);
  EXPECT_FALSE(Object(u"fixed").CanWriteProperty(opLastWriteTime));
  EXPECT_FALSE(Object(u"calendar").CanWriteProperty(opLastWriteTime)) << "a failure reads as not writable";
  // Since fixed has just read as false, a different answer means that the picture's time can be
  // written. This rules out a method that simply refuses everything.
  EXPECT_NE(Object(u"img1").CanWriteProperty(opLastWriteTime), Object(u"fixed").CanWriteProperty(opLastWriteTime));
}

}  // namespace
}  // namespace devicelib
