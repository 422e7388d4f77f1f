// Changing a device's content: objects and updates exist only after Commit, Delete with and
// without recursion, Move, and persistent identifiers.
#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Changes content through the COM interfaces and then reads the device back to see what really
// happened, on each device kind the suite is instantiated with; the photo test at the end uses a
// virtual device alone. Tests find objects by path with ObjectAt, apply the change, and verify
// with Children, ReadData or a second lookup. For data the order is fixed: ask for a stream with
// the properties, write through WriteAll, then Commit, and the device must show its former state
// until that last step.
class ContentChangesTest : public SharedServiceTest {
 protected:
  // Builds the properties of a text document. The size is declared before any data is written, so
  // callers pass the exact number of bytes they are going to write. The name also serves as the
  // original file name.
  static ComPtr<IPortableDeviceValues> NewFileProperties(const std::u16string& parent, const std::u16string& name,
                                                         ULONGLONG size) {
    auto values = NewValues();
    values->SetStringValue(WPD_OBJECT_PARENT_ID, parent.c_str());
    values->SetStringValue(WPD_OBJECT_NAME, name.c_str());
    values->SetStringValue(WPD_OBJECT_ORIGINAL_FILE_NAME, name.c_str());
    values->SetGuidValue(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_DOCUMENT);
    values->SetGuidValue(WPD_OBJECT_FORMAT, WPD_OBJECT_FORMAT_TEXT);
    values->SetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, size);
    return values;
  }
  // Asks the content object for its newer interface, which has the update call. The check is not
  // fatal, since the function has to return a value.
  static ComPtr<IPortableDeviceContent2> Content2Of(IPortableDevice* device) {
    ComPtr<IPortableDeviceContent2> content;
    EXPECT_EQ(ContentOf(device).As(&content), S_OK);
    return content;
  }
  // Writes the data in pieces of at most chunk bytes, and expects each write to take its whole
  // piece. Nine bytes with a chunk of 4 go out as 4, 4 and 1. The chunk must be above zero,
  // because the position advances by it.
  static void WriteAll(IStream* stream, std::string_view data, DWORD chunk) {
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const ULONG size = static_cast<ULONG>(std::min<std::size_t>(chunk, data.size() - at));
      ULONG written = 0;
      ASSERT_EQ(stream->Write(data.data() + at, size, &written), S_OK);
      ASSERT_EQ(written, size);
    }
  }
};

TEST_P(ContentChangesTest, NewObjectExistsOnlyAfterCommitAndIsNamedByTheStream) {
  auto device = OpenWithEntries({{"Docs", std::nullopt}});
  ASSERT_TRUE(device);
  const std::u16string folder = ObjectAt(device.get(), "Storage/Docs");
  const std::string data(70000, 'q');
  ComPtr<IStream> stream;
  DWORD optimal = 0;
  ASSERT_EQ(ContentOf(device.get())
                ->CreateObjectWithPropertiesAndData(NewFileProperties(folder, u"note.txt", data.size()).get(),
                                                    stream.put(), &optimal, nullptr),
            S_OK);
  EXPECT_GT(optimal, 0u);
  WriteAll(stream.get(), data, optimal);
  // All 70000 bytes are written by now, yet the folder must still look empty.
  EXPECT_TRUE(Children(device.get(), folder).empty());
  // New data is written front to back: asking where the stream stands is all a seek may do.
  ULARGE_INTEGER position{};
  // Even a seek to the start is refused once it is absolute, while a relative seek by zero reports
  // the position, here 70000.
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, &position), STG_E_INVALIDFUNCTION);
  ASSERT_EQ(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_CUR, &position), S_OK);
  EXPECT_EQ(position.QuadPart, data.size());

  ComPtr<IPortableDeviceDataStream> dataStream;
  ASSERT_EQ(stream.As(&dataStream), S_OK);
  LPWSTR newId = nullptr;
  // The new object has no identifier to give until the commit; the same call succeeds right after
  // it.
  EXPECT_EQ(dataStream->GetObjectID(&newId), E_WPD_OBJECT_NOT_COMMITED);
  ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
  ASSERT_EQ(dataStream->GetObjectID(&newId), S_OK);
  // The returned string belongs to the caller, so it is copied and then freed with the COM
  // allocator.
  const std::u16string created = newId;
  CoTaskMemFree(newId);

  EXPECT_EQ(Children(device.get(), folder), std::vector<std::u16string>{created});
  EXPECT_EQ(StringProperty(device.get(), created, WPD_OBJECT_NAME), u"note.txt");
  EXPECT_EQ(ReadData(device.get(), created), data);
}

TEST_P(ContentChangesTest, StreamReleasedWithoutCommitLeavesNothing) {
  auto device = OpenWithEntries({{"Docs", std::nullopt}});
  ASSERT_TRUE(device);
  const std::u16string folder = ObjectAt(device.get(), "Storage/Docs");
  {
    // The stream lives only in this block. Its release at the closing brace, without Commit, is
    // what the test is about.
    ComPtr<IStream> stream;
    DWORD optimal = 0;
    ASSERT_EQ(ContentOf(device.get())
                  ->CreateObjectWithPropertiesAndData(NewFileProperties(folder, u"lost.txt", 4).get(), stream.put(),
                                                      &optimal, nullptr),
              S_OK);
    // The full declared size is written, so only the missing commit can keep the file from
    // appearing.
    WriteAll(stream.get(), "lost", 4);
  }
  EXPECT_TRUE(Children(device.get(), folder).empty());
}

TEST_P(ContentChangesTest, FolderCreatedWithPropertiesOnly) {
  auto device = OpenWithEntries({{"Docs", std::nullopt}});
  ASSERT_TRUE(device);
  const std::u16string docs = ObjectAt(device.get(), "Storage/Docs");
  auto values = NewValues();
  values->SetStringValue(WPD_OBJECT_PARENT_ID, docs.c_str());
  values->SetStringValue(WPD_OBJECT_NAME, u"Sub");
  values->SetGuidValue(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER);
  LPWSTR id = nullptr;
  // A folder has no data, so there is no stream and no commit: the object exists when the call
  // returns.
  ASSERT_EQ(ContentOf(device.get())->CreateObjectWithPropertiesOnly(values.get(), &id), S_OK);
  const std::u16string created = id;
  CoTaskMemFree(id);
  // Looking the folder up by path must lead to the same identifier the call returned.
  EXPECT_EQ(ObjectAt(device.get(), "Storage/Docs/Sub"), created);
}

// Without recursion a folder with children stays and the call answers S_FALSE with the
// object's code; with recursion it goes with everything below it.
TEST_P(ContentChangesTest, DeleteWithAndWithoutRecursion) {
  auto device = OpenWithEntries({{"Docs/a.txt", "a"}, {"lone.txt", "b"}});
  ASSERT_TRUE(device);
  const std::u16string docs = ObjectAt(device.get(), "Storage/Docs");
  const std::u16string lone = ObjectAt(device.get(), "Storage/lone.txt");
  auto content = ContentOf(device.get());

  ComPtr<IPortableDevicePropVariantCollection> results;
  // S_FALSE still counts as success for SUCCEEDED, so a caller has to compare the code or read the
  // results to notice the refusal.
  ASSERT_EQ(content->Delete(PORTABLE_DEVICE_DELETE_NO_RECURSION, IdCollection({docs}).get(), results.put()), S_FALSE);
  platform::PropVariantHolder result;
  ASSERT_EQ(results->GetAt(0, result.put()), S_OK);
  EXPECT_EQ(result->vt, VT_ERROR);
  EXPECT_EQ(result->scode, HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY));
  // The refusal must leave the child in place too, not just the folder.
  EXPECT_FALSE(ObjectAt(device.get(), "Storage/Docs/a.txt").empty());

  // An object without children needs no recursion.
  ASSERT_EQ(content->Delete(PORTABLE_DEVICE_DELETE_NO_RECURSION, IdCollection({lone}).get(), results.put()), S_OK);
  // The results collection is optional; null is accepted for it.
  ASSERT_EQ(content->Delete(PORTABLE_DEVICE_DELETE_WITH_RECURSION, IdCollection({docs}).get(), nullptr), S_OK);
  EXPECT_TRUE(Children(device.get(), ObjectAt(device.get(), "Storage")).empty());

  // 7 is neither of the two delete options. The folder is already gone, so the answer must come
  // from checking the option and not from looking up the object.
  EXPECT_EQ(content->Delete(7, IdCollection({docs}).get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(content->Delete(PORTABLE_DEVICE_DELETE_NO_RECURSION, nullptr, nullptr), E_POINTER);
}

TEST_P(ContentChangesTest, MoveReparentsTheObject) {
  auto device = OpenWithEntries({{"From/a.txt", "moved data"}, {"To", std::nullopt}});
  ASSERT_TRUE(device);
  const std::u16string file = ObjectAt(device.get(), "Storage/From/a.txt");
  const std::u16string to = ObjectAt(device.get(), "Storage/To");
  ComPtr<IPortableDevicePropVariantCollection> results;
  ASSERT_EQ(ContentOf(device.get())->Move(IdCollection({file}).get(), to.c_str(), results.put()), S_OK);
  EXPECT_TRUE(ObjectAt(device.get(), "Storage/From/a.txt").empty());
  // The file is looked up again by path, so the test does not depend on the identifier staying the
  // same after a move.
  const std::u16string moved = ObjectAt(device.get(), "Storage/To/a.txt");
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(ReadData(device.get(), moved), "moved data");
}

TEST_P(ContentChangesTest, UpdateReplacesDataOnlyAtCommit) {
  auto device = OpenWithEntries({{"a.txt", "old"}});
  ASSERT_TRUE(device);
  const std::u16string file = ObjectAt(device.get(), "Storage/a.txt");
  ComPtr<IStream> stream;
  DWORD optimal = 0;
  ASSERT_EQ(Content2Of(device.get())
                ->UpdateObjectWithPropertiesAndData(file.c_str(), NewFileProperties(u"", u"a.txt", 9).get(),
                                                    stream.put(), &optimal),
            S_OK);
  WriteAll(stream.get(), "new bytes", 4);
  // The nine new bytes are written but not committed, so a reader still gets the old data.
  EXPECT_EQ(ReadData(device.get(), file), "old");
  ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
  // Looked up again by path, so the update is free to give the file another identifier.
  EXPECT_EQ(ReadData(device.get(), ObjectAt(device.get(), "Storage/a.txt")), "new bytes");
}

TEST_P(ContentChangesTest, PersistentIdentifiersResolveAndUnknownOnesGiveEmptyText) {
  auto device = OpenWithEntries({{"a.txt", "a"}});
  ASSERT_TRUE(device);
  const std::u16string file = ObjectAt(device.get(), "Storage/a.txt");
  const std::u16string puid = StringProperty(device.get(), file, WPD_OBJECT_PERSISTENT_UNIQUE_ID);
  ASSERT_FALSE(puid.empty());
  ComPtr<IPortableDevicePropVariantCollection> ids;
  // One known and one unknown identifier go in together. The call still succeeds, and the answers
  // keep the order of the questions, so the caller can match them by index.
  ASSERT_EQ(ContentOf(device.get())
                ->GetObjectIDsFromPersistentUniqueIDs(IdCollection({puid, u"no-such-puid"}).get(), ids.put()),
            S_OK);
  DWORD count = 0;
  ASSERT_EQ(ids->GetCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  platform::PropVariantHolder first, second;
  ASSERT_EQ(ids->GetAt(0, first.put()), S_OK);
  ASSERT_EQ(ids->GetAt(1, second.put()), S_OK);
  ASSERT_EQ(first->vt, VT_LPWSTR);
  EXPECT_EQ(std::u16string(first->pwszVal), file);
  ASSERT_EQ(second->vt, VT_LPWSTR);
  EXPECT_EQ(std::u16string(second->pwszVal), u"");
}

// Runs each TEST_P above once per device kind, with KindName supplying the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Devices, ContentChangesTest, ::testing::ValuesIn(SharedDeviceKinds()), KindName);

// Resources beyond the default one are the virtual device's: a contact's photo exists only
// once its stream is committed.
class ResourceCreationTest : public ServiceTest {};

TEST_F(ResourceCreationTest, ContactPhotoExistsOnlyAfterCommit) {
  auto manifest = ManifestWithEntries({});
  // Replaces the children of the storage object with a single contact whose id is fixed, so the
  // test can address it directly.
  manifest["objects"][0]["children"] = {{{"id", "contact"},
                                         {"name", "Ada"},
                                         {"contentType", "WPD_CONTENT_TYPE_CONTACT"},
                                         {"format", "WPD_OBJECT_FORMAT_VCARD3"},
                                         {"text", "BEGIN:VCARD\r\nEND:VCARD\r\n"}}};
  auto device = OpenDevice(AttachManifest(manifest));
  ASSERT_TRUE(device);
  auto resources = ResourcesOf(device.get());
  // Looks for the photo key among the contact's resources. It asks the device anew on each call,
  // so it can be used before and after the commit.
  auto hasPhoto = [&] {
    ComPtr<IPortableDeviceKeyCollection> keys;
    EXPECT_EQ(resources->GetSupportedResources(u"contact", keys.put()), S_OK);
    DWORD count = 0;
    EXPECT_EQ(keys->GetCount(&count), S_OK);
    for (DWORD i = 0; i < count; ++i) {
      PROPERTYKEY key{};
      EXPECT_EQ(keys->GetAt(i, &key), S_OK);
      if (key == WPD_RESOURCE_CONTACT_PHOTO) return true;
    }
    return false;
  };
  auto attributes = NewValues();
  // The attributes tell both which object gets the resource and which resource it is; the size
  // matches the five bytes written below.
  attributes->SetStringValue(WPD_OBJECT_ID, u"contact");
  attributes->SetKeyValue(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_CONTACT_PHOTO);
  attributes->SetUnsignedLargeIntegerValue(WPD_RESOURCE_ATTRIBUTE_TOTAL_SIZE, 5);
  attributes->SetGuidValue(WPD_RESOURCE_ATTRIBUTE_FORMAT, WPD_OBJECT_FORMAT_EXIF);
  ComPtr<IStream> stream;
  DWORD optimal = 0;
  ASSERT_EQ(resources->CreateResource(attributes.get(), stream.put(), &optimal, nullptr), S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("photo", 5, &written), S_OK);
  EXPECT_FALSE(hasPhoto());
  ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
  EXPECT_TRUE(hasPhoto());

  ComPtr<IStream> photo;
  ASSERT_EQ(resources->GetStream(u"contact", WPD_RESOURCE_CONTACT_PHOTO, STGM_READ, &optimal, photo.put()), S_OK);
  char buffer[16] = {};
  ULONG read = 0;
  ASSERT_EQ(photo->Read(buffer, sizeof buffer, &read), S_OK);
  // The buffer is larger than the photo, so the length comes from the count that Read returned and
  // not from the buffer.
  EXPECT_EQ(std::string(buffer, read), "photo");
}

}  // namespace
}  // namespace service_tests
