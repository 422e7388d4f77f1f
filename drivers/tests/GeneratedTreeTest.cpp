/*
 * Tests the part of a virtual device's tree that is generated from counts in the manifest instead
 * of being written out object by object. TreeManifest describes one storage with a stored folder
 * and a generated block beside it, and Walk visits everything below an identifier and counts it.
 * The tests compare those counts and the number of stored objects before and after changes, so
 * they show both the shape of the tree and what a change costs in storage.
 */
#include "drivers/tests/VirtualDeviceTestSupport.h"
#include "drivers/virtual/VirtualDevice.h"

namespace virtual_tests {
namespace {

// The {n} in the file name stands for the file's number within its folder, so file 4 of any folder
// is IMG_4.JPG.
json TreeManifest(unsigned folders, unsigned files) {
  return {{"objects",
           {{{"id", "s"},
             {"name", "S"},
             {"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"},
             {"children", {{{"id", "fixed"}, {"name", "Fixed"}, {"children", json::array()}}}}}}},
          {"generate",
           {{"folders", folders},
            {"filesPerFolder", files},
            {"fileSize", 10},
            {"fileName", "IMG_{n}.JPG"},
            {"date", "2024-01-02T03:04:05"}}}};
}

// Walks the whole tree depth first, reading every object's name, as the programs do.
std::size_t Walk(DeviceDriver& device, const std::u16string& id) {
  // Starts at one for the object itself, so a leaf returns 1 and a folder with four files returns
  // 5.
  std::size_t count = 1;
  PropertySet values;
  wpd::driver::KeyList keys{WPD_OBJECT_NAME};
  EXPECT_EQ(device.GetValues(id, &keys, values), S_OK);
  EXPECT_EQ(values.size(), 1u);
  for (const auto& child : ChildrenOf(device, id)) count += Walk(device, child);
  return count;
}

TEST(GeneratedTree, HasTheAskedShapeBesideTheStoredObjects) {
  auto device = Make(TreeManifest(3, 4));
  const auto top = ChildrenOf(*device, u"s");
  // Stored children come before generated ones, and generated numbers start at 1.
  EXPECT_EQ(top, (std::vector<std::u16string>{u"fixed", u"gen0:1", u"gen0:2", u"gen0:3"}));
  EXPECT_EQ(ChildrenOf(*device, u"gen0:2"),
            (std::vector<std::u16string>{u"gen0:2/1", u"gen0:2/2", u"gen0:2/3", u"gen0:2/4"}));
  // The device, the storage, the fixed folder, three generated folders and twelve files make 18.
  EXPECT_EQ(Walk(*device, u"DEVICE"), 1 + 1 + 1 + 3 + 3 * 4);
  EXPECT_EQ(Get<std::u16string>(*device, u"gen0:3", WPD_OBJECT_NAME), u"Folder 3");
  EXPECT_EQ(Get<std::u16string>(*device, u"gen0:3/4", WPD_OBJECT_NAME), u"IMG_4.JPG");
  EXPECT_EQ(Get<std::u16string>(*device, u"gen0:3/4", WPD_OBJECT_PARENT_ID), u"gen0:3");
  EXPECT_EQ(Get<GUID>(*device, u"gen0:3/4", WPD_OBJECT_FORMAT), WPD_OBJECT_FORMAT_EXIF);
  EXPECT_EQ(Get<ULONGLONG>(*device, u"gen0:3/4", WPD_OBJECT_SIZE), 10u);
  EXPECT_EQ(ReadAll(*device, u"gen0:3/4").size(), 10u);
  std::u16string found;
  EXPECT_EQ(device->ObjectIdFromPersistentId(Get<std::u16string>(*device, u"gen0:1/1", WPD_OBJECT_PERSISTENT_UNIQUE_ID),
                                             found),
            S_OK);
  EXPECT_EQ(found, u"gen0:1/1");

  // Identifiers outside the ranges, or written another way, name nothing.
  PropertySet values;
  // With three folders of four files, 4 and 0 miss the folder range and 1/5 the file range. The
  // form 01 must fail too, or one object would answer to two identifiers.
  for (const char16_t* id : {u"gen0:4", u"gen0:0", u"gen0:01", u"gen0:1/5", u"gen0:1/", u"gen0:", u"gen1:1"})
    EXPECT_EQ(device->GetValues(id, nullptr, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << platform::ToUtf8(id);
}

TEST(GeneratedTree, ReadingStoresNothingAndChangesStoreOnlyTheChangedObjects) {
  auto device = Make(TreeManifest(100, 100));
  auto& virtualDevice = dynamic_cast<drivers::virt::VirtualDevice&>(*device);
  const std::size_t stored = virtualDevice.StoredObjectCount();
  EXPECT_EQ(Walk(*device, u"DEVICE"), 3 + 100 + 100 * 100);
  EXPECT_EQ(virtualDevice.StoredObjectCount(), stored);

  PropertySet results;
  ASSERT_EQ(device->SetValues(u"gen0:5/5", {{WPD_OBJECT_NAME, Value(std::u16string(u"renamed"))}}, results), S_OK);
  ASSERT_EQ(device->Delete(u"gen0:7", true), S_OK);
  ASSERT_EQ(device->Move(u"gen0:9/1", u"fixed"), S_OK);
  // The deleted folder adds one stored object, not one for each of its hundred files. The moved
  // file accounts for two.
  EXPECT_EQ(virtualDevice.StoredObjectCount(), stored + 4) << "renamed, deleted, moved (stored and left behind)";

  EXPECT_EQ(Get<std::u16string>(*device, u"gen0:5/5", WPD_OBJECT_NAME), u"renamed");
  EXPECT_EQ(ChildrenOf(*device, u"gen0:5")[4], u"gen0:5/5") << "keeps its place";
  PropertySet values;
  EXPECT_EQ(device->GetValues(u"gen0:7/3", nullptr, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
      << "gone with its folder";
  EXPECT_EQ(ChildrenOf(*device, u"fixed"), std::vector<std::u16string>{u"gen0:9/1"});
  EXPECT_EQ(ChildrenOf(*device, u"gen0:9").size(), 99u);
  EXPECT_EQ(Get<std::u16string>(*device, u"gen0:9/1", WPD_OBJECT_PARENT_ID), u"fixed");
  // Folder 7 took itself and 100 files away, 101 of the 10103 objects. The moved file still counts
  // once, now under fixed, which leaves 10002.
  EXPECT_EQ(Walk(*device, u"DEVICE"), 3 + 99 + 99 * 100);
}

TEST(GeneratedTree, NewObjectsGoIntoGeneratedFolders) {
  auto device = Make(TreeManifest(2, 2));
  std::u16string id;
  ASSERT_EQ(device->CreateObject({{WPD_OBJECT_PARENT_ID, Value(std::u16string(u"gen0:1"))},
                                  {WPD_OBJECT_NAME, Value(std::u16string(u"extra"))}},
                                 id),
            S_OK);
  // In a generated folder the new object follows the generated files, whereas the storage lists
  // its stored child first.
  EXPECT_EQ(ChildrenOf(*device, u"gen0:1"), (std::vector<std::u16string>{u"gen0:1/1", u"gen0:1/2", id}));
}

}  // namespace
}  // namespace virtual_tests
