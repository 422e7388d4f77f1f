// The content catalogue: the pre-order walk in batches, recorded failures, lookups by index,
// identifier, type and path.
#include <memory>

#include "devicelib/tests/DeviceTestSupport.h"

namespace devicelib {
namespace {

using nlohmann::json;
using testing_support::DeviceTest;
using testing_support::Manifest;
using testing_support::Utf8;

// Runs the tests against a device built from a JSON manifest. What Open returns belongs to the
// device held through manager_, so a test must not touch it after resetting manager_ or calling
// Open again.
class ContentCatalogueTest : public DeviceTest {
 protected:
  // Opens the device of the manifest and refreshes its catalogue; the refresh's result goes to
  // refreshed_.
  TPortableDeviceContent& Open(const json& manifest, TFindObjects callback = {}) {
    // The device is registered before the manager that looks for it is made; GetDevice(0) then
    // relies on it being the first one listed.
    Attach(manifest);
    manager_ = std::make_unique<TPortableDeviceManager>();
    TPortableDevice* device = manager_->GetDevice(0);
    // A fatal ASSERT_NE would not compile here: gtest's fatal assertions return void, and this
    // method returns a reference.
    EXPECT_NE(device, nullptr);
    refreshed_ = device->Content()->Refresh(std::move(callback));
    return *device->Content();
  }

  static std::vector<std::u16string> Identifiers(const TPortableDeviceContent& content) {
    std::vector<std::u16string> ids;
    for (std::int32_t i = 0; i < content.ObjectCount(); ++i) ids.emplace_back(content.GetObject(i)->ObjectID());
    return ids;
  }

  static std::vector<std::u16string> ChildIdentifiers(const TPortableDeviceObject& object) {
    std::vector<std::u16string> ids;
    // The end is the first null from GetChild. ChildCount is left out on purpose of this loop, as
    // its value is frozen at its first read and could hide children added later.
    for (std::int32_t i = 0; TPortableDeviceObject* child = object.GetChild(i); ++i)
      ids.emplace_back(child->ObjectID());
    return ids;
  }

  std::unique_ptr<TPortableDeviceManager> manager_;
  // Set by Open alone. Tests that call Refresh themselves check its return value directly, since
  // this field still holds the result of the first walk.
  bool refreshed_ = false;
};

TEST_F(ContentCatalogueTest, ListsTheTreeInPreOrderWithParentsLevelsAndChildren) {
  // The identifier arrives as a view and is copied into a string, so the comparison after the walk
  // does not depend on how long the view stays valid.
  std::vector<std::pair<std::int32_t, std::u16string>> calls;
  TPortableDeviceContent& content = Open(
      Manifest("catalogue.json"), [&](std::int32_t index, std::u16string_view id) { calls.emplace_back(index, id); });
  ASSERT_TRUE(refreshed_);
  const std::vector<std::u16string> ids = Identifiers(content);
  // Pre-order puts an object directly before its own subtree: c01 is followed by its children c01a
  // and c01b, and only then comes its sibling c02.
  const std::vector<std::u16string> start = {u"DEVICE",      u"s1",   u"dcim", u"camera", u"img1", u"photos-ru",
                                             u"snapshot-ru", u"many", u"c01",  u"c01a",   u"c01b", u"c02"};
  // Must be fatal: the slice below takes the first twelve entries and would run past the end of a
  // shorter list.
  ASSERT_GE(ids.size(), start.size());
  EXPECT_EQ(std::vector<std::u16string>(ids.begin(), ids.begin() + start.size()), start);
  // The second storage comes last, with the object it lists a second time.
  EXPECT_EQ(std::vector<std::u16string>(ids.end() - 2, ids.end()), (std::vector<std::u16string>{u"s2", u"img1"}));

  ASSERT_EQ(calls.size(), ids.size()) << "one call per entry";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].first, static_cast<std::int32_t>(i));
    EXPECT_EQ(calls[i].second, ids[i]);
  }

  const TPortableDeviceObject* root = content.GetObject(0);
  EXPECT_EQ(root->ParentIndex(), -1);
  EXPECT_EQ(root->Level(), 0);
  // Starts at 1 because the root's parent index is -1, for which GetObject returns null. The check
  // that a parent's index is below its child's is what lets a single forward pass meet parents
  // first.
  for (std::int32_t i = 1; i < content.ObjectCount(); ++i) {
    const TPortableDeviceObject* object = content.GetObject(i);
    const TPortableDeviceObject* parent = content.GetObject(object->ParentIndex());
    ASSERT_NE(parent, nullptr) << i;
    EXPECT_EQ(object->Index(), i);
    EXPECT_LT(object->ParentIndex(), i);
    EXPECT_EQ(object->Level(), parent->Level() + 1);
  }
  // The levels count from the device: DEVICE 0, s1 1, many 2, c01 3, c01b 4.
  EXPECT_EQ(content.GetObjectByID(u"c01b")->Level(), 4);
}

TEST_F(ContentCatalogueTest, TwentyFiveChildrenArriveInBatchesOfTen) {
  // Failing the n-th Next of the folder shows how many children the earlier batches brought.
  struct Case {
    const char* name;
    int successfulNexts;  // -1: no fault
    // The 25 children come as 10 + 10 + 5. With two successful calls the third Next fails, and the
    // 20 children already received stay in the catalogue.
    std::size_t children;
  } const cases[] = {
      {"all batches", -1, 25}, {"first Next fails", 0, 0}, {"after one batch", 1, 10}, {"after two batches", 2, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = Manifest("catalogue.json");
    // The last argument is the number of calls that succeed before the fault begins, so 0 breaks
    // the very first Next. The case with -1 leaves the manifest as it is.
    if (c.successfulNexts >= 0)
      manifest = WithFault(manifest, "IEnumPortableDeviceObjectIDs.Next", "many", "E_FAIL", c.successfulNexts);
    TPortableDeviceContent& content = Open(manifest);
    EXPECT_TRUE(refreshed_) << "a failed Next is not an enumeration failure";
    // Unlike a failed EnumObjects, which makes Refresh return false and is recorded in LastError,
    // a failed Next merely ends the list of children and leaves no trace there.
    EXPECT_EQ(content.LastError().ErrorCode, 0);
    const TPortableDeviceObject* many = content.GetObjectByID(u"many");
    ASSERT_NE(many, nullptr);
    const std::vector<std::u16string> children = ChildIdentifiers(*many);
    ASSERT_EQ(children.size(), c.children);
    // The numbers are padded to two digits: i = 8 gives c09 and i = 9 gives c10. A match therefore
    // also shows that the batches were joined in order, with nothing lost or repeated.
    for (std::size_t i = 0; i < children.size(); ++i)
      EXPECT_EQ(Utf8(children[i]), (i < 9 ? "c0" : "c") + std::to_string(i + 1));
    // The manager lets go of the device before the registry is emptied. Without the clearing,
    // GetDevice(0) in the next round could still find this round's device with its fault.
    manager_.reset();
    wpd::service::ServiceContext::Current().Registry().Clear();
  }
}

// Thousands of objects with long identifiers: every object stays where it was made, with its
// identifier, while the catalogue grows, and a second refresh gives the same catalogue.
TEST_F(ContentCatalogueTest, AThousandsOfObjectsCatalogueKeepsEveryObjectInPlaceWithItsIdentifier) {
  // Forty more characters make the identifiers too long for the small-string buffers of the common
  // standard libraries, so their text lies in separately allocated memory.
  const std::string padding(40, 'x');
  // Widens byte by byte, which is right only for ASCII; the identifiers made here contain nothing
  // else.
  auto text = [](const std::string& id) { return std::u16string(id.begin(), id.end()); };
  json folders = json::array();
  // Filled in walk order while the manifest is built: a folder, then at once its files. It ends
  // with 2 + 50 * 51 = 2552 entries.
  std::vector<std::u16string> expected = {u"DEVICE", u"s1"};
  std::vector<std::vector<std::u16string>> folderFiles;
  for (int f = 0; f < 50; ++f) {
    const std::string folderId = "folder-" + std::to_string(f) + "-" + padding;
    expected.push_back(text(folderId));
    json files = json::array();
    folderFiles.emplace_back();
    for (int i = 0; i < 50; ++i) {
      const std::string fileId = "file-" + std::to_string(f) + "-" + std::to_string(i) + "-" + padding;
      files.push_back({{"id", fileId}, {"name", fileId + ".txt"}, {"text", "x"}});
      expected.push_back(text(fileId));
      folderFiles.back().push_back(text(fileId));
    }
    folders.push_back({{"id", folderId}, {"name", folderId}, {"children", files}});
  }
  const json manifest = {
      {"id", "virtual:thousands"},
      {"friendlyName", "Thousands"},
      {"objects",
       {{{"id", "s1"}, {"name", "Card"}, {"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"}, {"children", folders}}}}};
  TPortableDeviceContent& content = Open(manifest);
  ASSERT_TRUE(refreshed_);
  ASSERT_EQ(Identifiers(content), expected);

  // The second refresh, watched: objects taken as the walk adds them are found at the same
  // place once it has ended.
  std::vector<std::pair<std::int32_t, const TPortableDeviceObject*>> taken;
  ASSERT_TRUE(content.Refresh([&](std::int32_t index, std::u16string_view id) {
    // The at() call raises an exception if the walk reports more entries than expected, instead of
    // reading past the end of the list.
    EXPECT_EQ(id, expected.at(static_cast<std::size_t>(index)));
    // The entry must already be reachable by index when its callback runs, while the walk is still
    // going on.
    if (index % 500 == 0) taken.emplace_back(index, content.GetObject(index));
  }));
  ASSERT_EQ(Identifiers(content), expected);
  // Of the indexes 0 to 2551, the multiples of 500 are 0, 500, 1000, 1500, 2000 and 2500.
  ASSERT_EQ(taken.size(), 6u);
  // Compares addresses, not contents. Objects stored by value in one growing array would have
  // moved, leaving the pointers taken earlier dangling.
  for (const auto& [index, object] : taken) EXPECT_EQ(content.GetObject(index), object);
  for (std::size_t f = 0; f < folderFiles.size(); ++f) {
    // Two entries come before the folders, and a folder takes 51 places with its 50 files: folder
    // 0 is at 2, folder 1 at 53.
    const TPortableDeviceObject* folder = content.GetObjectByID(expected[2 + f * 51]);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(ChildIdentifiers(*folder), folderFiles[f]);
  }
}

TEST_F(ContentCatalogueTest, AFailedEnumerationOfTheRootLeavesOnlyTheRoot) {
  TPortableDeviceContent& content =
      Open(WithFault(Manifest("catalogue.json"), "IPortableDeviceContent.EnumObjects", "DEVICE", "E_ACCESSDENIED"));
  EXPECT_FALSE(refreshed_);
  // The root is entered before its children are asked for, so it survives the failure of its own
  // enumeration.
  EXPECT_EQ(Identifiers(content), std::vector<std::u16string>{u"DEVICE"});
  EXPECT_EQ(content.LastError().ErrorCode, E_ACCESSDENIED);
  EXPECT_EQ(content.LastError().ErrorId, u"DEVICE");
}

TEST_F(ContentCatalogueTest, AFailedFolderLosesItsSubtreeAndLaterSuccessKeepsTheError) {
  // The two closing numbers mean that no call succeeds first and that one call fails, so the fault
  // is used up by the first refresh.
  json manifest = WithFault(Manifest("catalogue.json"), "IPortableDeviceContent.EnumObjects", "dcim", "E_FAIL", 0, 1);
  TPortableDeviceContent& content = Open(manifest);
  EXPECT_FALSE(refreshed_);
  EXPECT_NE(content.GetObjectByID(u"dcim"), nullptr);
  EXPECT_EQ(content.GetObjectByID(u"camera"), nullptr);
  EXPECT_NE(content.GetObjectByID(u"c25"), nullptr) << "the rest of the tree is there";
  EXPECT_EQ(content.LastError().ErrorId, u"dcim");

  // The fault happened once: the next refresh succeeds and still shows the earlier failure.
  EXPECT_TRUE(content.Refresh());
  EXPECT_NE(content.GetObjectByID(u"camera"), nullptr);
  // A successful refresh does not clear LastError. Whether the latest walk was complete can be
  // told only from the value Refresh returned.
  EXPECT_EQ(content.LastError().ErrorCode, E_FAIL);
  EXPECT_EQ(content.LastError().ErrorId, u"dcim");
}

// A broken device may list an object below itself: the walk ends, leaves the looping entry out
// and keeps everything else. An object listed under two parents is no loop: it appears twice.
TEST_F(ContentCatalogueTest, AnObjectListedBelowItselfIsNotWalkedAgain) {
  // The folder loop refers to its parent s and to itself, so there are two loops of different
  // length. The song below other is a plain second listing.
  const json manifest = json::parse(R"({
    "id": "virtual:catalogue-loop",
    "friendlyName": "Looping Player",
    "objects": [
      {"id": "s", "name": "Card", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE", "children": [
        {"id": "loop", "name": "Loop", "children": [
          {"ref": "s"}, {"id": "song", "name": "song.mp3", "text": "x"}, {"ref": "loop"}]},
        {"id": "other", "name": "Other", "children": [{"ref": "song"}]}
      ]}
    ]
  })");
  TPortableDeviceContent& content = Open(manifest);
  EXPECT_TRUE(refreshed_);
  EXPECT_EQ(Identifiers(content), (std::vector<std::u16string>{u"DEVICE", u"s", u"loop", u"song", u"other", u"song"}));
  // The entries left out are missing from the child list as well, and they leave no gap: song
  // moves up to position 0.
  EXPECT_EQ(ChildIdentifiers(*content.GetObjectByID(u"loop")), std::vector<std::u16string>{u"song"});
}

TEST_F(ContentCatalogueTest, FindsObjectsByIdentifierInAnyCaseAndTheFirstOfTwoEntries) {
  TPortableDeviceContent& content = Open(Manifest("catalogue.json"));
  ASSERT_TRUE(refreshed_);
  EXPECT_EQ(content.GetObjectByID(u"DCIM"), content.GetObjectByID(u"dcim"));
  EXPECT_NE(content.GetObjectByID(u"Photos-RU"), nullptr);
  EXPECT_EQ(content.GetObjectByID(u"absent"), nullptr);
  // img1 is listed under two parents: two entries, the lookup finds the first.
  TPortableDeviceObject* first = content.GetObjectByID(u"IMG1");
  ASSERT_NE(first, nullptr);
  // The entry below Camera wins, as the walk reaches it first: DEVICE 0, s1 1, dcim 2, camera 3,
  // img1 4.
  EXPECT_EQ(first->Index(), 4);
  EXPECT_EQ(content.GetObject(content.ObjectCount() - 1)->ObjectID(), u"img1");
}

TEST_F(ContentCatalogueTest, FindsObjectsByTypeAndCountsThem) {
  TPortableDeviceContent& content = Open(Manifest("catalogue.json"));
  ASSERT_TRUE(refreshed_);
  EXPECT_EQ(content.DeviceObject(), content.GetObject(0));
  // Two storages and the rendering function below Kinds.
  EXPECT_EQ(content.RootCount(), 3);
  EXPECT_EQ(content.GetRootObject(0)->ObjectID(), u"s1");
  EXPECT_EQ(content.GetRootObject(1)->ObjectID(), u"function");
  EXPECT_EQ(content.GetRootObject(2)->ObjectID(), u"s2");
  EXPECT_EQ(content.GetRootObject(3), nullptr);
  EXPECT_EQ(content.GetRootObject(-1), nullptr);
  // DCIM, Camera, Фото, Many, its 25 children and 2 grandchildren, Kinds, two empty folders.
  EXPECT_EQ(content.FolderCount(), 34);

  // The index is both input and output: the search begins at it, and a hit stores its own position
  // there. A loop over several hits must add one itself before searching on; a search without a
  // hit leaves the index alone.
  std::int32_t index = 0;
  TPortableDeviceObject* found = content.FindNextObject(otFile, index);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ObjectID(), u"img1");
  EXPECT_EQ(index, 4);
  EXPECT_EQ(content.FindNextObject(otFile, index), found) << "the found entry is not stepped over";
  index = content.ObjectCount();
  EXPECT_EQ(content.FindNextObject(otFolder, index), nullptr);
  EXPECT_EQ(index, content.ObjectCount());
  EXPECT_EQ(content.GetObject(-1), nullptr);
  EXPECT_EQ(content.GetObject(content.ObjectCount()), nullptr);
}

TEST_F(ContentCatalogueTest, LooksUpPaths) {
  TPortableDeviceContent& content = Open(Manifest("catalogue.json"));
  ASSERT_TRUE(refreshed_);
  // A path begins with a storage's name, is compared without regard to case and may end in one
  // backslash; a leading or doubled backslash finds nothing. Because components are names, the
  // text that Path() gives for img1, ending in IMG_0001.JPG, does not lead back to it here.
  struct Case {
    const char16_t* path;
    const char16_t* expected;  // nullptr: nothing found
  } const cases[] = {
      {u"Phone", u"s1"},
      {u"phone\\", u"s1"},
      {u"Phone\\DCIM\\Camera\\IMG_0001", u"img1"},
      {u"PHONE\\dcim\\camera\\img_0001\\", u"img1"},
      {u"Phone\\фото\\СНИМОК.JPG", u"snapshot-ru"},
      // Later components are object names, not display names.
      {u"Phone\\Kinds\\Holiday", u"renamed"},
      {u"Phone\\Kinds\\DSC_0042.JPG", nullptr},
      {u"Phone\\DCIM\\Camera\\IMG_0001.JPG", nullptr},
      {u"\\Phone", nullptr},
      {u"Phone\\\\DCIM", nullptr},
      {u"Phone\\DCIM:", nullptr},
      {u"C:Phone", nullptr},
      {u"Phone\\Nothing", nullptr},
      {u"DCIM", nullptr},
      {u"", nullptr},
      {u"Card\\IMG_0001", u"img1"},
  };
  for (const Case& c : cases) {
    const TPortableDeviceObject* found = content.GetObjectByPath(c.path);
    const std::int32_t index = content.GetObjectIndexByPath(c.path);
    if (c.expected) {
      ASSERT_NE(found, nullptr) << Utf8(c.path);
      EXPECT_EQ(found->ObjectID(), c.expected) << Utf8(c.path);
      EXPECT_EQ(index, found->Index());
    } else {
      EXPECT_EQ(found, nullptr) << Utf8(c.path);
      EXPECT_EQ(index, -1) << Utf8(c.path);
    }
  }
  // The entry under Card is the catalogue's second img1.
  EXPECT_EQ(content.GetObjectIndexByPath(u"Card\\IMG_0001"), content.ObjectCount() - 1);
}

TEST_F(ContentCatalogueTest, RefusesARefreshOrAnotherSelectionFromInsideItsCallback) {
  TPortableDeviceContent* content = nullptr;
  int nestedRefusals = 0;
  int selectionRefusals = 0;
  // Open is not used here: the callback needs the content pointer and the manager while the first
  // refresh is still running, before Open would have returned.
  Attach(Manifest("catalogue.json"));
  manager_ = std::make_unique<TPortableDeviceManager>();
  content = manager_->GetDevice(0)->Content();
  const bool result = content->Refresh([&](std::int32_t index, std::u16string_view) {
    // Acting at a single index makes the counts below exact, and entries lie both before and after
    // it.
    if (index != 3) return;
    try {
      // Both refusals are caught inside the callback, so no exception passes through the outer
      // walk.
      content->Refresh();
    } catch (const EDeviceError& error) {
      EXPECT_EQ(error.ErrorCode(), HRESULT_FROM_WIN32(ERROR_BUSY));
      ++nestedRefusals;
    }
    try {
      // Refused even though it asks for the device that is already selected.
      manager_->GetDevice(0);
    } catch (const EDeviceError&) {
      ++selectionRefusals;
    }
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(nestedRefusals, 1);
  EXPECT_EQ(selectionRefusals, 1);
  // The mark that blocks nested calls must be gone once the walk has ended, or later refreshes
  // would be refused too.
  EXPECT_FALSE(content->Refreshing());
  EXPECT_NE(content->GetObjectByID(u"s2"), nullptr) << "the walk went on to the end";
}

}  // namespace
}  // namespace devicelib
