/*
 * Tests a virtual device built from a JSON manifest through the same driver interface for
 * everything it does. The tests follow the manifest's parts: manager strings, the object tree and
 * its properties, object data, capabilities, injected faults, and finally writes with the events
 * they raise. Most build a small manifest in place, load it with Make and read the result back
 * through the helpers Get, Values, ChildrenOf and ReadAll. The Writes fixture gives its tests a
 * common tree and records events; new data passes through a writer and takes effect only at its
 * commit.
 */
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "drivers/tests/VirtualDeviceTestSupport.h"
#include "drivers/virtual/ManifestValues.h"

namespace virtual_tests {
namespace {

using wpd::driver::Date;
using wpd::driver::ManagerString;
using wpd::driver::PropertySetList;
using wpd::driver::ValueList;

// --- manager strings and access

struct ManagerCase {
  // Ends up in the test's name, so it must be unique and limited to letters, digits and
  // underscores.
  std::string name;
  json value;
  HRESULT expectedResult;
  // Compared only when expectedResult is a success, so the failing cases leave it empty.
  std::u16string expectedText;
};

class ManagerStrings : public ::testing::TestWithParam<ManagerCase> {};

// Puts the same manifest value under each of the three members in turn, on a fresh device, so the
// three strings must follow the same rules.
TEST_P(ManagerStrings, AnswerAsTheManifestSays) {
  const auto& c = GetParam();
  for (const auto& [member, which] :
       {std::pair{"friendlyName", ManagerString::FriendlyName}, std::pair{"manufacturer", ManagerString::Manufacturer},
        std::pair{"description", ManagerString::Description}}) {
    auto device = Make({{"id", "virtual:t"}, {member, c.value}});
    // Starts from text that no case expects. A call that reports success without writing the
    // string would leave it behind and fail.
    std::u16string text = u"unchanged";
    EXPECT_EQ(device->GetManagerString(which, text), c.expectedResult) << member;
    if (SUCCEEDED(c.expectedResult)) {
      EXPECT_EQ(text, c.expectedText) << member;
    }
  }
}

// A failure may be given as an HRESULT name, as a Win32 error name, which is turned into its
// HRESULT, or as a hexadecimal number. A length of 0 is no failure: the call succeeds with empty
// text.
INSTANTIATE_TEST_SUITE_P(
    Forms, ManagerStrings,
    ::testing::Values(ManagerCase{"Text", "Фото phone", S_OK, u"Фото phone"},
                      ManagerCase{"Failure", {{"fail", "E_FAIL"}}, E_FAIL, u""},
                      ManagerCase{
                          "Win32Failure", {{"fail", "ERROR_NOT_READY"}}, HRESULT_FROM_WIN32(ERROR_NOT_READY), u""},
                      ManagerCase{"HexFailure", {{"fail", "0x802A0006"}}, E_WPD_DEVICE_IS_HUNG, u""},
                      ManagerCase{"ZeroLength", {{"length", 0}}, S_OK, u""}),
    [](const auto& info) { return info.param.name; });

TEST(VirtualDevice, IdentifierDefaultsToTheManifestStem) {
  // An empty manifest is valid. With neither identifier nor friendly name given, both come from
  // the manifest's file name without folder and extension.
  auto device = drivers::MakeVirtualDevice("{}", ".", "some/dir/my-phone.json");
  EXPECT_EQ(device->DeviceId(), u"virtual:my-phone");
  std::u16string name;
  EXPECT_EQ(device->GetManagerString(ManagerString::FriendlyName, name), S_OK);
  EXPECT_EQ(name, u"my-phone");
}

TEST(VirtualDevice, ReadOnlyDeviceRefusesReadWriteOpenAndEveryWrite) {
  auto device = Make({{"readOnly", true}, {"objects", {{{"id", "f"}, {"name", "a.txt"}, {"text", "x"}}}}});
  // Opening for writing is refused while opening for reading succeeds, and the calls that follow
  // show that writes are turned down one by one as well.
  EXPECT_EQ(device->Open(true), E_ACCESSDENIED);
  EXPECT_EQ(device->Open(false), S_OK);
  std::u16string id;
  EXPECT_EQ(device->CreateObject({{WPD_OBJECT_PARENT_ID, Value(std::u16string(u"DEVICE"))}}, id), E_ACCESSDENIED);
  EXPECT_EQ(device->Delete(u"f", false), E_ACCESSDENIED);
  PropertySet results;
  // Refusal takes another form here than in the calls above: the call as a whole answers S_FALSE
  // and the error stands beside its key in the results. Code that tests only with FAILED would
  // miss it.
  EXPECT_EQ(device->SetValues(u"f", {{WPD_OBJECT_NAME, Value(std::u16string(u"b"))}}, results), S_FALSE);
  EXPECT_EQ(wpd::driver::FindValue(results, WPD_OBJECT_NAME)->get<wpd::driver::ErrorCode>()->value, E_ACCESSDENIED);
  EXPECT_EQ(Get<std::u16string>(*device, u"f", WPD_OBJECT_NAME), u"a.txt");
}

// --- the object tree

TEST(VirtualDevice, TreeKeepsOrderDerivesIdentifiersAndTypes) {
  // Only the storage has an identifier of its own. The others are derived from the parent's
  // identifier and the name, and the second DCIM shows what happens when two siblings share a
  // name.
  auto device = Make(
      {{"objects",
        {{{"id", "s"},
          {"name", "Storage"},
          {"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"},
          {"children",
           {{{"name", "DCIM"}, {"children", {{{"name", "b.JPG"}, {"size", 10}}, {{"name", "a.mp3"}, {"size", 3}}}}},
            {{"name", "notes.txt"}, {"text", "hello"}},
            {{"name", "DCIM"}, {"children", json::array()}}}}}}}});
  EXPECT_EQ(ChildrenOf(*device, u"DEVICE"), std::vector<std::u16string>{u"s"});
  // Children keep the order of the manifest, they are not sorted. The repeated name gets ~2 added,
  // which keeps identifiers unique though both folders are still called DCIM.
  EXPECT_EQ(ChildrenOf(*device, u"s"), (std::vector<std::u16string>{u"s/DCIM", u"s/notes.txt", u"s/DCIM~2"}));
  EXPECT_EQ(ChildrenOf(*device, u"s/DCIM"), (std::vector<std::u16string>{u"s/DCIM/b.JPG", u"s/DCIM/a.mp3"}));
  EXPECT_TRUE(ChildrenOf(*device, u"s/notes.txt").empty());

  EXPECT_EQ(Get<GUID>(*device, u"s", WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
  EXPECT_EQ(Get<GUID>(*device, u"s", WPD_FUNCTIONAL_OBJECT_CATEGORY), WPD_FUNCTIONAL_CATEGORY_STORAGE);
  // The manifest gives no capacity, so a storage must bring a default above zero.
  EXPECT_GT(Get<ULONGLONG>(*device, u"s", WPD_STORAGE_CAPACITY), 0u);
  EXPECT_EQ(Get<GUID>(*device, u"s/DCIM", WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_FOLDER);
  EXPECT_EQ(Get<GUID>(*device, u"s/DCIM/b.JPG", WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_IMAGE);
  EXPECT_EQ(Get<GUID>(*device, u"s/DCIM/b.JPG", WPD_OBJECT_FORMAT), WPD_OBJECT_FORMAT_EXIF);
  EXPECT_EQ(Get<GUID>(*device, u"s/DCIM/a.mp3", WPD_OBJECT_FORMAT), WPD_OBJECT_FORMAT_MP3);
  EXPECT_EQ(Get<std::u16string>(*device, u"s/DCIM/a.mp3", WPD_OBJECT_PARENT_ID), u"s/DCIM");
  EXPECT_EQ(Get<std::u16string>(*device, u"s/notes.txt", WPD_OBJECT_ORIGINAL_FILE_NAME), u"notes.txt");
  // The size is taken from the text, five bytes for hello, without the manifest stating it.
  EXPECT_EQ(Get<ULONGLONG>(*device, u"s/notes.txt", WPD_OBJECT_SIZE), 5u);
  EXPECT_EQ(Get<std::u16string>(*device, u"DEVICE", WPD_OBJECT_PARENT_ID), u"");

  std::vector<std::u16string> none;
  EXPECT_EQ(device->EnumChildren(u"missing", none), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  PropertySet values;
  EXPECT_EQ(device->GetValues(u"missing", nullptr, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST(VirtualDevice, PropertiesTakeEveryValueForm) {
  // Covers the ways to write a value: plain JSON read according to the key, null, a GUID as a name
  // or in registry form, a date as text, an object with vt and value that forces a type, and
  // nested sets and lists of sets.
  auto device =
      Make({{"properties", {{"WPD_DEVICE_POWER_LEVEL", 80}, {"WPD_DEVICE_POWER_SOURCE", nullptr}}},
            {"objects",
             {{{"id", "o"},
               {"name", "x"},
               {"contentType", "{EABA8313-4525-4707-9F0E-87C6808E9435}"},
               {"format", "WPD_OBJECT_FORMAT_VCARD3"},
               {"properties",
                {{"WPD_OBJECT_DATE_MODIFIED", "2024-05-01T12:30:00"},
                 {"WPD_OBJECT_SIZE", 12345678901},
                 {"WPD_OBJECT_ISHIDDEN", true},
                 {"WPD_MEDIA_TITLE", "写真 😀"},
                 {"WPD_OBJECT_KEYWORDS", {{"vt", "VT_UI4"}, {"value", 7}}},
                 {"WPD_RENDERING_INFORMATION_PROFILES",
                  {{{"WPD_MEDIA_TOTAL_BITRATE",
                     {{"WPD_PROPERTY_ATTRIBUTE_FORM", 1}, {"WPD_PROPERTY_ATTRIBUTE_RANGE_MIN", 32000}}}},
                   {{"WPD_MEDIA_TOTAL_BITRATE", 128000}, {"WPD_OBJECT_FORMAT", "WPD_OBJECT_FORMAT_WMA"}}}}}}}}}});
  EXPECT_EQ(Get<ULONG>(*device, u"DEVICE", WPD_DEVICE_POWER_LEVEL), 80u);
  PropertySet deviceValues = Values(*device, u"DEVICE");
  EXPECT_EQ(wpd::driver::FindValue(deviceValues, WPD_DEVICE_POWER_SOURCE), nullptr) << "null removes a default";

  EXPECT_EQ(Get<GUID>(*device, u"o", WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_CONTACT);
  EXPECT_EQ(Get<GUID>(*device, u"o", WPD_OBJECT_FORMAT), WPD_OBJECT_FORMAT_VCARD3);
  // 2024-05-01 is day 45413 after 1899-12-30; 12:30 is 0.520833... of a day.
  EXPECT_DOUBLE_EQ(Get<Date>(*device, u"o", WPD_OBJECT_DATE_MODIFIED).value, 45413.0 + 12.5 / 24);
  // The number does not fit into 32 bits, so a narrower step anywhere on the way would change it.
  EXPECT_EQ(Get<ULONGLONG>(*device, u"o", WPD_OBJECT_SIZE), 12345678901u);
  EXPECT_TRUE(Get<bool>(*device, u"o", WPD_OBJECT_ISHIDDEN));
  EXPECT_EQ(Get<std::u16string>(*device, u"o", WPD_MEDIA_TITLE), U("写真 😀"));
  EXPECT_EQ(Get<ULONG>(*device, u"o", WPD_OBJECT_KEYWORDS), 7u) << "a forced type wins over the key's";

  auto profiles = Get<PropertySetList>(*device, u"o", WPD_RENDERING_INFORMATION_PROFILES);
  ASSERT_EQ(profiles.size(), 2u);
  const Value* range = wpd::driver::FindValue(profiles[0], WPD_MEDIA_TOTAL_BITRATE);
  // The same key holds a property set in the first profile and a plain number in the second. The
  // type therefore has to be tested before the value is used: get returns a null pointer for a
  // type the value does not hold.
  ASSERT_TRUE(range && range->get<PropertySet>());
  EXPECT_EQ(*wpd::driver::FindValue(*range->get<PropertySet>(), WPD_PROPERTY_ATTRIBUTE_FORM)->get<ULONG>(),
            WPD_PROPERTY_ATTRIBUTE_FORM_RANGE);
  EXPECT_EQ(*wpd::driver::FindValue(profiles[1], WPD_MEDIA_TOTAL_BITRATE)->get<ULONG>(), 128000u);
  EXPECT_EQ(*wpd::driver::FindValue(profiles[1], WPD_OBJECT_FORMAT)->get<GUID>(), WPD_OBJECT_FORMAT_WMA);
}

TEST(VirtualDevice, ObjectWithoutNameHasNoNameProperty) {
  auto device =
      Make({{"objects", {{{"id", "anon"}, {"size", 4}, {"properties", {{"WPD_OBJECT_ORIGINAL_FILE_NAME", ""}}}}}}});
  // Tells absent from empty: a name that is not given must not appear at all, while a file name
  // given as empty text must be kept as such.
  PropertySet values = Values(*device, u"anon");
  EXPECT_EQ(wpd::driver::FindValue(values, WPD_OBJECT_NAME), nullptr);
  EXPECT_EQ(*wpd::driver::FindValue(values, WPD_OBJECT_ORIGINAL_FILE_NAME)->get<std::u16string>(), u"");
}

// A reference takes its place among the children, also when it names an object defined further
// on; an unnamed object after it keeps the identifier it has without the reference.
TEST(VirtualDevice, ReferenceListsAnObjectUnderTwoParentsInManifestOrder) {
  // Object a refers to own, which is defined only later under b, so references cannot be resolved
  // while the objects are first being read in order.
  auto device = Make(
      {{"objects",
        {{{"id", "a"},
          {"name", "A"},
          {"children", {{{"ref", "own"}}, {{"id", "shared"}, {"name", "s.txt"}, {"text", "s"}}}}},
         {{"id", "b"},
          {"name", "B"},
          {"children", {{{"ref", "shared"}}, {{"id", "own"}, {"name", "o.txt"}, {"text", "o"}}, {{"size", 1}}}}}}}});
  EXPECT_EQ(ChildrenOf(*device, u"a"), (std::vector<std::u16string>{u"own", u"shared"}));
  EXPECT_EQ(ChildrenOf(*device, u"b"), (std::vector<std::u16string>{u"shared", u"own", u"b/#1"}));
  // Deleting through one identifier must clear both lists; a leftover entry would name an object
  // that no longer exists.
  EXPECT_EQ(device->Delete(u"shared", false), S_OK);
  EXPECT_EQ(ChildrenOf(*device, u"a"), std::vector<std::u16string>{u"own"});
  EXPECT_EQ(ChildrenOf(*device, u"b"), (std::vector<std::u16string>{u"own", u"b/#1"}));
}

// --- data

struct DataCase {
  std::string name;
  // The manifest members that describe the data. The test adds the identifier and the name to a
  // copy of them.
  json dataMembers;
  std::string expected;
};

class ObjectData : public ::testing::TestWithParam<DataCase> {};

TEST_P(ObjectData, ReadsBackWholeInAnyPieceSizeAndFromAnyOffset) {
  const auto& c = GetParam();
  // One folder per process: the cases run side by side and must not rewrite each other's file.
  const auto dir =
      std::filesystem::temp_directory_path() / ("virtual-data-test-" + std::to_string(getpid()) + "-" + c.name);
  // The folder and the file must exist before Make runs, because a manifest that names a missing
  // data file is refused on loading.
  std::filesystem::create_directories(dir / "media");
  // The stream is a temporary that closes at the end of the statement, so the bytes have reached
  // the file before the device is made.
  std::ofstream(dir / "media" / "beside.bin", std::ios::binary) << "file bytes\n";
  json object = c.dataMembers;
  object["id"] = "o";
  object["name"] = "o.bin";
  auto device = Make({{"optimalTransferSize", 0}, {"objects", {object}}}, dir);
  // Pieces of 1 and 3 force many reads, and 3 does not divide the eleven bytes of the file case,
  // so its last read is short. 4096 is more than any case holds and takes everything at once.
  for (ULONG piece : {1u, 3u, 4096u})
    EXPECT_EQ(ReadAll(*device, u"o", WPD_RESOURCE_DEFAULT, piece), c.expected) << piece;
  EXPECT_EQ(Get<ULONGLONG>(*device, u"o", WPD_OBJECT_SIZE), c.expected.size());
  std::unique_ptr<wpd::driver::DataReader> reader;
  // Starts at a value other than the expected 0, so that a call which never sets it is noticed.
  // The read count below starts at 99 for the same reason.
  DWORD optimal = 99;
  ASSERT_EQ(device->OpenResource(u"o", WPD_RESOURCE_DEFAULT, reader, optimal), S_OK);
  EXPECT_EQ(optimal, 0u) << "an optimal size of 0 is passed on as it stands";
  EXPECT_EQ(reader->Size(), c.expected.size());
  // Seeks: past the end reads nothing, back again reads from there.
  char buffer[64];
  ULONG read = 99;
  // Seeking beyond the end is no error by itself; it shows only in the next read, which succeeds
  // with zero bytes.
  ASSERT_EQ(reader->Seek(c.expected.size() + 5), S_OK);
  ASSERT_EQ(reader->Read(buffer, sizeof buffer, read), S_OK);
  EXPECT_EQ(read, 0u);
  // For the empty case the offset must be 0, since substr throws when its start lies beyond the
  // end of the string.
  const std::size_t from = std::min<std::size_t>(1, c.expected.size());
  ASSERT_EQ(reader->Seek(from), S_OK);
  ASSERT_EQ(reader->Read(buffer, sizeof buffer, read), S_OK);
  // The comparison is cut to the buffer, so for the 1000 generated bytes it covers those at
  // offsets 1 to 64.
  EXPECT_EQ(std::string(buffer, read), c.expected.substr(from, sizeof buffer));
  // Releases the reader, then the device, and only then removes the folder that the file case
  // reads from.
  reader.reset();
  device.reset();
  std::filesystem::remove_all(dir);
}

// The bytes expected of an object that states only a size. Each depends on its offset alone, so a
// read can start anywhere: offset 0 gives 7, 1 gives 138, and 2 gives 269, cut to 13. The shifted
// term keeps blocks of 256 bytes from being equal, as offset 256 gives 8 and not 7 again, so a
// read from the wrong block is noticed.
std::string GeneratedBytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 131 + (i >> 8) + 7) & 0xFF);
  return s;
}

// The Base64 case passes its length explicitly, because a string built from the literal alone
// would end at the leading zero byte.
INSTANTIATE_TEST_SUITE_P(Forms, ObjectData,
                         ::testing::Values(DataCase{"Text", {{"text", "Grüße\n"}}, "Grüße\n"},
                                           DataCase{
                                               "Base64", {{"base64", "AAEC/w=="}}, std::string("\x00\x01\x02\xff", 4)},
                                           DataCase{"File", {{"file", "media/beside.bin"}}, "file bytes\n"},
                                           DataCase{"Generated", {{"size", 1000}}, GeneratedBytes(1000)},
                                           DataCase{"Empty", {{"text", ""}}, ""}),
                         [](const auto& info) { return info.param.name; });

TEST(VirtualDevice, FoldersHaveNoDataAndOtherResourcesAreListed) {
  // A children member makes an object a folder even when the list is empty; that is what sets the
  // first object apart from a file without data.
  auto device = Make({{"objects",
                       {{{"id", "folder"}, {"name", "F"}, {"children", json::array()}},
                        {{"id", "card"},
                         {"name", "c.vcf"},
                         {"text", "BEGIN:VCARD"},
                         {"resources", {{"WPD_RESOURCE_CONTACT_PHOTO", {{"base64", "/9j/"}}}}}}}}});
  std::unique_ptr<wpd::driver::DataReader> reader;
  DWORD optimal = 0;
  // Accepts any failure code: only the refusal matters here, not its reason.
  EXPECT_TRUE(FAILED(device->OpenResource(u"folder", WPD_RESOURCE_DEFAULT, reader, optimal)));
  wpd::driver::KeyList resources;
  EXPECT_EQ(device->GetSupportedResources(u"card", resources), S_OK);
  // The default resource comes from the object's text and leads the list, followed by those named
  // under resources.
  EXPECT_EQ(resources, (wpd::driver::KeyList{WPD_RESOURCE_DEFAULT, WPD_RESOURCE_CONTACT_PHOTO}));
  EXPECT_EQ(ReadAll(*device, u"card", WPD_RESOURCE_CONTACT_PHOTO), "\xff\xd8\xff");
}

// --- capabilities

TEST(VirtualDevice, CapabilitiesDefaultFromTheTree) {
  // The manifest says nothing about capabilities, so everything checked below has to be worked out
  // from the objects or come from fixed defaults.
  auto device =
      Make({{"objects",
             {{{"id", "s"},
               {"name", "S"},
               {"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"},
               {"children", {{{"name", "p.jpg"}, {"size", 1}}, {{"name", "m"}, {"children", json::array()}}}}},
              {{"id", "r"}, {"category", "WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION"}}}}});
  const wpd::driver::DeviceCapabilities& capabilities = device->Capabilities();
  // The device category comes first although no object in the manifest declares it; the others
  // follow in the order of the tree.
  EXPECT_EQ(capabilities.Categories(),
            (std::vector<GUID>{WPD_FUNCTIONAL_CATEGORY_DEVICE, WPD_FUNCTIONAL_CATEGORY_STORAGE,
                               WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION}));
  std::vector<std::u16string> objects;
  EXPECT_EQ(device->GetFunctionalObjects(WPD_FUNCTIONAL_CATEGORY_STORAGE, objects), S_OK);
  EXPECT_EQ(objects, std::vector<std::u16string>{u"s"});
  EXPECT_EQ(device->GetFunctionalObjects(WPD_FUNCTIONAL_CATEGORY_ALL, objects), S_OK);
  // Asking for all categories includes the device object itself, not only the objects from the
  // manifest.
  EXPECT_EQ(objects, (std::vector<std::u16string>{u"DEVICE", u"s", u"r"}));
  // Lists only the types found below the storage, in the order of the objects: the image p.jpg
  // comes before the folder m.
  EXPECT_EQ(capabilities.ContentTypes(WPD_FUNCTIONAL_CATEGORY_STORAGE),
            (std::vector<GUID>{WPD_CONTENT_TYPE_IMAGE, WPD_CONTENT_TYPE_FOLDER}));
  EXPECT_TRUE(capabilities.ContentTypes(WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION).empty());
  // Only the format that occurs in the tree is listed, not every format an image could have.
  EXPECT_EQ(capabilities.Formats(WPD_CONTENT_TYPE_IMAGE), std::vector<GUID>{WPD_OBJECT_FORMAT_EXIF});

  EXPECT_NE(capabilities.CommandOptions(WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS), nullptr);
  EXPECT_EQ(capabilities.Events(),
            (std::vector<GUID>{WPD_EVENT_OBJECT_ADDED, WPD_EVENT_OBJECT_REMOVED, WPD_EVENT_OBJECT_UPDATED}));
  EXPECT_TRUE(device->SupportsBulk());
}

TEST(VirtualDevice, ExplicitCapabilitiesReplaceTheDefaults) {
  // Commands and events may each be given as a plain name or as an object with options, and both
  // forms are mixed in one list here. The second category is a GUID without a WPD name and has no
  // content types.
  auto device = Make({{"bulk", false},
                      {"functionalCategories",
                       {{{"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"}, {"contentTypes", {"WPD_CONTENT_TYPE_AUDIO"}}},
                        {{"category", "{11111111-2222-3333-4444-555555555555}"}}}},
                      {"formats", {{"WPD_CONTENT_TYPE_AUDIO", {"WPD_OBJECT_FORMAT_MP3", "WPD_OBJECT_FORMAT_WMA"}}}},
                      {"commands",
                       {"WPD_COMMAND_OBJECT_ENUMERATION_START_FIND",
                        {{"command", "WPD_COMMAND_STORAGE_EJECT"}, {"options", {{"WPD_OBJECT_ISHIDDEN", true}}}}}},
                      {"events",
                       {"WPD_EVENT_DEVICE_RESET",
                        {{"event", "WPD_EVENT_OBJECT_ADDED"},
                         {"options", {{"WPD_EVENT_OPTION_IS_BROADCAST_EVENT", {{"vt", "VT_UI4"}, {"value", 2}}}}}}}}});
  const wpd::driver::DeviceCapabilities& capabilities = device->Capabilities();
  const std::vector<GUID> categories = capabilities.Categories();
  ASSERT_EQ(categories.size(), 2u);
  EXPECT_EQ(platform::GuidToString(categories[1]), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(capabilities.ContentTypes(WPD_FUNCTIONAL_CATEGORY_STORAGE), std::vector<GUID>{WPD_CONTENT_TYPE_AUDIO});
  EXPECT_EQ(capabilities.Formats(WPD_CONTENT_TYPE_AUDIO),
            (std::vector<GUID>{WPD_OBJECT_FORMAT_MP3, WPD_OBJECT_FORMAT_WMA}));
  EXPECT_EQ(capabilities.Commands(),
            (wpd::driver::KeyList{WPD_COMMAND_OBJECT_ENUMERATION_START_FIND, WPD_COMMAND_STORAGE_EJECT}));
  ASSERT_NE(capabilities.CommandOptions(WPD_COMMAND_STORAGE_EJECT), nullptr);
  EXPECT_EQ(capabilities.CommandOptions(WPD_COMMAND_STORAGE_EJECT)->size(), 1u);
  // A given list replaces the default one altogether. Moving objects is offered by default, as the
  // test before this one shows, but vanishes here because it is not listed.
  EXPECT_EQ(capabilities.CommandOptions(WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS), nullptr);
  const PropertySet* added = capabilities.EventOptions(WPD_EVENT_OBJECT_ADDED);
  ASSERT_NE(added, nullptr);
  // The forced type has to survive in options too: the value arrives as the number 2, not as a
  // bool.
  EXPECT_EQ(*wpd::driver::FindValue(*added, WPD_EVENT_OPTION_IS_BROADCAST_EVENT)->get<ULONG>(), 2u);
  EXPECT_EQ(capabilities.EventOptions(WPD_EVENT_OBJECT_REMOVED), nullptr);
  EXPECT_FALSE(device->SupportsBulk());
}

TEST(VirtualDevice, CommandsCanBeRemovedFromTheDefault) {
  // An object with remove in place of a list keeps the default commands and takes out those named.
  // The hints are there so that the hint command would have something to answer.
  auto device = Make(
      {{"commands",
        {{"remove", {"WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS", "WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION"}}}},
       {"objects",
        {{{"id", "a"}, {"name", "A"}, {"children", json::array()}}, {{"id", "f"}, {"name", "f.txt"}, {"text", ""}}}},
       {"hints", {{"WPD_CONTENT_TYPE_IMAGE", {"a"}}}}});
  const wpd::driver::KeyList commands = device->Capabilities().Commands();
  EXPECT_EQ(std::find(commands.begin(), commands.end(), WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), WPD_COMMAND_OBJECT_MANAGEMENT_DELETE_OBJECTS), commands.end());
  // Removing a command does more than hide it from the list: the call itself is refused, and the
  // next line shows that the object stayed where it was.
  EXPECT_EQ(device->Move(u"f", u"a"), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(Get<std::u16string>(*device, u"f", WPD_OBJECT_PARENT_ID), u"DEVICE");

  PropertySet results;
  // The command is identified by the two halves of its key, the category GUID and the number, each
  // sent as a property of its own.
  EXPECT_TRUE(FAILED(device->SendCommand(
      {{WPD_PROPERTY_COMMON_COMMAND_CATEGORY, Value(WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.fmtid)},
       {WPD_PROPERTY_COMMON_COMMAND_ID, Value(ULONG{WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.pid})},
       {WPD_PROPERTY_DEVICE_HINTS_CONTENT_TYPE, Value(WPD_CONTENT_TYPE_IMAGE)}},
      results)));
}

TEST(VirtualDevice, HintsAnswerTheContentLocationCommand) {
  auto device = Make({{"hints", {{"WPD_CONTENT_TYPE_IMAGE", {"camera", "sd", 5}}}}});
  // Uses EXPECT and not ASSERT, because a fatal assertion returns without a value and would not
  // compile in a lambda that returns a list.
  auto ask = [&](const GUID& type) {
    PropertySet results;
    EXPECT_EQ(device->SendCommand(
                  {{WPD_PROPERTY_COMMON_COMMAND_CATEGORY, Value(WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.fmtid)},
                   {WPD_PROPERTY_COMMON_COMMAND_ID, Value(ULONG{WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.pid})},
                   {WPD_PROPERTY_DEVICE_HINTS_CONTENT_TYPE, Value(type)}},
                  results),
              S_OK);
    // Success is reported twice, as the return value of the call and as a code among the results,
    // and both must agree.
    EXPECT_EQ(wpd::driver::FindValue(results, WPD_PROPERTY_COMMON_HRESULT)->get<wpd::driver::ErrorCode>()->value, S_OK);
    return *wpd::driver::FindValue(results, WPD_PROPERTY_DEVICE_HINTS_CONTENT_LOCATIONS)->get<ValueList>();
  };
  ValueList images = ask(WPD_CONTENT_TYPE_IMAGE);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(*images[0].get<std::u16string>(), u"camera");
  EXPECT_EQ(*images[1].get<std::u16string>(), u"sd");
  EXPECT_EQ(*images[2].get<ULONG>(), 5u) << "a location of another type is passed on as it is";
  // A content type without hints gives a successful answer with an empty list, not an error.
  EXPECT_TRUE(ask(WPD_CONTENT_TYPE_VIDEO).empty());
}

// --- faults

TEST(VirtualDevice, FaultsFireAfterTheSkippedCallsForTheGivenTimes) {
  // The first fault is bound to the object DEVICE and limited by after and times; the second has
  // neither an object nor a limit. Their order matters, since the earlier one is asked first.
  auto device = Make({{"faults",
                       {{{"call", "IPortableDeviceContent.EnumObjects"},
                         {"object", "DEVICE"},
                         {"result", "E_FAIL"},
                         {"after", 1},
                         {"times", 2}},
                        {{"call", "IPortableDeviceContent.EnumObjects"}, {"result", "S_FALSE"}},
                        {{"call", "IStream.Read"}, {"result", "ERROR_READ_FAULT"}}}}});
  std::vector<HRESULT> device_calls;
  for (int i = 0; i < 5; ++i)
    device_calls.push_back(device->InjectedResult("IPortableDeviceContent.EnumObjects", u"DEVICE"));
  // The first fault skips one call and then fires twice; the second fault, for any object,
  // answers every call that the first let through.
  EXPECT_EQ(device_calls, (std::vector<HRESULT>{S_FALSE, E_FAIL, E_FAIL, S_FALSE, S_FALSE}));
  // Another object does not match the first fault, so the second answers at once.
  EXPECT_EQ(device->InjectedResult("IPortableDeviceContent.EnumObjects", u"other"), S_FALSE);
  EXPECT_EQ(device->InjectedResult("IStream.Read", u""), HRESULT_FROM_WIN32(ERROR_READ_FAULT));
  // S_OK stands for no fault. A fault whose result is S_FALSE can therefore still be told apart
  // from a call that is left alone.
  EXPECT_EQ(device->InjectedResult("IPortableDeviceContent.Delete", u"DEVICE"), S_OK);
}

// --- writes and events

class Writes : public ::testing::Test {
 protected:
  // The storage s holds the folder dir with the file inner, the empty folder other, and the file
  // locked, whose name is read-only. Identifiers are given explicitly and differ from the names,
  // so a test can tell the one from the other.
  void SetUp() override {
    device_ = Make(
        {{"objects",
          {{{"id", "s"},
            {"name", "S"},
            {"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"},
            {"children",
             {{{"id", "dir"}, {"name", "Dir"}, {"children", {{{"id", "inner"}, {"name", "in.txt"}, {"text", "in"}}}}},
              {{"id", "other"}, {"name", "Other"}, {"children", json::array()}},
              {{"id", "locked"},
               {"name", "locked.txt"},
               {"text", "l"},
               {"readOnlyProperties", {"WPD_OBJECT_NAME"}}}}}}}}});
    // The sink is set only after the device is made, and every event it receives is kept in
    // events_ until EventLines reads it.
    device_->SetEventSink([this](PropertySet event) { events_.push_back(std::move(event)); });
  }
  // "ADDED inner" and the like, one per event raised.
  std::vector<std::string> EventLines() {
    // Empties the record as it reads, so each call covers only what happened since the one before.
    // A test that skips a call finds the older events in its next one.
    std::vector<std::string> lines;
    for (const auto& e : events_) {
      const GUID id = *wpd::driver::FindValue(e, WPD_EVENT_PARAMETER_EVENT_ID)->get<GUID>();
      // Any event that is neither an addition nor a removal is shown as UPDATED, so a new kind of
      // event would need a branch of its own.
      std::string name = id == WPD_EVENT_OBJECT_ADDED     ? "ADDED"
                         : id == WPD_EVENT_OBJECT_REMOVED ? "REMOVED"
                                                          : "UPDATED";
      lines.push_back(name + " " + platform::ToUtf8(*wpd::driver::FindValue(e, WPD_OBJECT_ID)->get<std::u16string>()) +
                      " in " +
                      platform::ToUtf8(*wpd::driver::FindValue(e, WPD_OBJECT_PARENT_ID)->get<std::u16string>()));
      EXPECT_TRUE(wpd::driver::FindValue(e, WPD_OBJECT_PERSISTENT_UNIQUE_ID));
    }
    events_.clear();
    return lines;
  }
  std::shared_ptr<DeviceDriver> device_;
  std::vector<PropertySet> events_;
};

TEST_F(Writes, ObjectWithDataExistsOnlyAfterCommit) {
  PropertySet properties{{WPD_OBJECT_PARENT_ID, Value(std::u16string(u"dir"))},
                         {WPD_OBJECT_NAME, Value(U("Фото.jpg"))},
                         {WPD_OBJECT_SIZE, Value(ULONGLONG{4})}};
  {
    // The inner scope destroys this writer before the check that follows, which is what releasing
    // without a commit means here.
    std::unique_ptr<wpd::driver::DataWriter> abandoned;
    DWORD optimal = 0;
    ASSERT_EQ(device_->CreateObjectWithData(properties, abandoned, optimal), S_OK);
    ULONG written = 0;
    EXPECT_EQ(abandoned->Write("abcd", 4, written), S_OK);
  }
  EXPECT_EQ(ChildrenOf(*device_, u"dir"), std::vector<std::u16string>{u"inner"}) << "released without commit";

  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD optimal = 0;
  ASSERT_EQ(device_->CreateObjectWithData(properties, writer, optimal), S_OK);
  ULONG written = 0;
  EXPECT_EQ(writer->Write("ab", 2, written), S_OK);
  EXPECT_EQ(writer->Write("cd", 2, written), S_OK);
  // Still only inner: the written bytes stay with the writer, and the folder does not show a
  // half-finished object.
  EXPECT_EQ(ChildrenOf(*device_, u"dir").size(), 1u) << "nothing before commit";
  std::u16string id;
  ASSERT_EQ(writer->Commit(id), S_OK);
  // The identifier is known only now. It is built from the parent's identifier and the name, as
  // for objects in a manifest.
  EXPECT_EQ(id, U("dir/Фото.jpg"));
  EXPECT_EQ(ChildrenOf(*device_, u"dir"), (std::vector<std::u16string>{u"inner", id}));
  EXPECT_EQ(ReadAll(*device_, id), "abcd");
  EXPECT_EQ(Get<GUID>(*device_, id, WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_IMAGE);
  EXPECT_EQ(Get<std::u16string>(*device_, id, WPD_OBJECT_ORIGINAL_FILE_NAME), U("Фото.jpg"));
  EXPECT_EQ(Get<ULONGLONG>(*device_, id, WPD_OBJECT_SIZE), 4u);
  // One event for two started creations: the abandoned one must leave no trace here either.
  EXPECT_EQ(EventLines(), std::vector<std::string>{"ADDED " + platform::ToUtf8(id) + " in dir"});

  std::u16string found;
  EXPECT_EQ(
      device_->ObjectIdFromPersistentId(Get<std::u16string>(*device_, id, WPD_OBJECT_PERSISTENT_UNIQUE_ID), found),
      S_OK);
  EXPECT_EQ(found, id);
}

TEST_F(Writes, CreationChecksItsParent) {
  std::u16string id;
  // A missing parent property is an invalid argument, whereas a parent that is named but does not
  // exist is reported as not found.
  EXPECT_EQ(device_->CreateObject({{WPD_OBJECT_NAME, Value(std::u16string(u"x"))}}, id), E_INVALIDARG);
  EXPECT_EQ(device_->CreateObject({{WPD_OBJECT_PARENT_ID, Value(std::u16string(u"nope"))}}, id),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(device_->CreateObject({{WPD_OBJECT_PARENT_ID, Value(std::u16string(u"inner"))}}, id), E_INVALIDARG)
      << "a file holds no objects";
  ASSERT_EQ(
      device_->CreateObject(
          {{WPD_OBJECT_PARENT_ID, Value(std::u16string(u"s"))}, {WPD_OBJECT_NAME, Value(std::u16string(u"Dir"))}}, id),
      S_OK);
  // The storage already has a folder named Dir, but its identifier is dir. The derived s/Dir is
  // therefore free and needs no suffix.
  EXPECT_EQ(id, u"s/Dir") << "a derived identifier";
  // An object created without data and without a content type becomes a folder.
  EXPECT_EQ(Get<GUID>(*device_, id, WPD_OBJECT_CONTENT_TYPE), WPD_CONTENT_TYPE_FOLDER);
  EXPECT_EQ(EventLines(), std::vector<std::string>{"ADDED s/Dir in s"});
}

TEST_F(Writes, DeleteWithAndWithoutRecursion) {
  // The refused deletions come first and must raise no events, so the list read after the
  // successful one holds only its own.
  EXPECT_EQ(device_->Delete(u"dir", false), HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(device_->Delete(u"s", true), E_ACCESSDENIED) << "storages stay";
  EXPECT_EQ(device_->Delete(u"DEVICE", true), E_ACCESSDENIED);
  EXPECT_TRUE(EventLines().empty());
  EXPECT_EQ(device_->Delete(u"dir", true), S_OK);
  EXPECT_EQ(ChildrenOf(*device_, u"s"), (std::vector<std::u16string>{u"other", u"locked"}));
  PropertySet values;
  EXPECT_EQ(device_->GetValues(u"inner", nullptr, values), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // The contents are reported before the folder that held them, so a listener that follows along
  // never has a child whose parent is already gone.
  EXPECT_EQ(EventLines(), (std::vector<std::string>{"REMOVED inner in dir", "REMOVED dir in s"}));
  EXPECT_EQ(device_->Delete(u"dir", true), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(Writes, MoveRefusesCyclesAndNonFolders) {
  // The refused moves surround one that succeeds. Moving dir into other becomes a cycle only once
  // other lies inside dir, so the order of these lines matters.
  EXPECT_EQ(device_->Move(u"dir", u"dir"), E_INVALIDARG);
  EXPECT_EQ(device_->Move(u"other", u"inner"), E_INVALIDARG);
  ASSERT_EQ(device_->Move(u"other", u"dir"), S_OK);
  EXPECT_EQ(device_->Move(u"dir", u"other"), E_INVALIDARG) << "into its own subtree";
  EXPECT_EQ(ChildrenOf(*device_, u"dir"), (std::vector<std::u16string>{u"inner", u"other"}));
  EXPECT_EQ(ChildrenOf(*device_, u"s"), (std::vector<std::u16string>{u"dir", u"locked"}));
  EXPECT_EQ(Get<std::u16string>(*device_, u"other", WPD_OBJECT_PARENT_ID), u"dir");
  // A move is reported as a single update that carries the new parent, not as a removal and an
  // addition. The refused moves add nothing.
  EXPECT_EQ(EventLines(), std::vector<std::string>{"UPDATED other in dir"});
}

TEST_F(Writes, SetValuesAnswersPerKey) {
  PropertySet results;
  // One acceptable value and three that must be refused, each for its own key. The call answers
  // S_FALSE, yet the name is changed: a refused key does not undo the others.
  EXPECT_EQ(device_->SetValues(u"inner",
                               {{WPD_OBJECT_NAME, Value(U("新しい.txt"))},
                                {WPD_OBJECT_ID, Value(std::u16string(u"x"))},
                                {WPD_OBJECT_SIZE, Value(ULONGLONG{1})},
                                {WPD_MEDIA_TITLE, Value(ULONG{3})}},
                               results),
            S_FALSE);
  auto result = [&](const PROPERTYKEY& key) {
    return wpd::driver::FindValue(results, key)->get<wpd::driver::ErrorCode>()->value;
  };
  EXPECT_EQ(result(WPD_OBJECT_NAME), S_OK);
  EXPECT_EQ(result(WPD_OBJECT_ID), E_ACCESSDENIED);
  EXPECT_EQ(result(WPD_OBJECT_SIZE), E_ACCESSDENIED);
  EXPECT_EQ(result(WPD_MEDIA_TITLE), E_INVALIDARG) << "a number where text belongs";
  EXPECT_EQ(Get<std::u16string>(*device_, u"inner", WPD_OBJECT_NAME), U("新しい.txt"));
  // The size is still that of the two bytes in the data, not the 1 that was sent.
  EXPECT_EQ(Get<ULONGLONG>(*device_, u"inner", WPD_OBJECT_SIZE), 2u);
  // One event for the whole call, however many keys it carried.
  EXPECT_EQ(EventLines(), std::vector<std::string>{"UPDATED inner in dir"});

  PropertySet attributes;
  EXPECT_EQ(device_->GetPropertyAttributes(u"locked", WPD_OBJECT_NAME, attributes), S_OK);
  // The attribute must agree with what a write does: the name of locked is marked as not writable
  // here, and setting it below is refused.
  EXPECT_FALSE(*wpd::driver::FindValue(attributes, WPD_PROPERTY_ATTRIBUTE_CAN_WRITE)->get<bool>());
  EXPECT_EQ(device_->GetPropertyAttributes(u"inner", WPD_OBJECT_NAME, attributes), S_OK);
  EXPECT_TRUE(*wpd::driver::FindValue(attributes, WPD_PROPERTY_ATTRIBUTE_CAN_WRITE)->get<bool>());
  EXPECT_EQ(device_->SetValues(u"locked", {{WPD_OBJECT_NAME, Value(std::u16string(u"n"))}}, results), S_FALSE);
  // Nothing was changed, so nothing is reported.
  EXPECT_TRUE(EventLines().empty());
}

TEST_F(Writes, UpdateAndResourceReplaceDataAtCommit) {
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD optimal = 0;
  // Changes the name and the data in one step. Both are read back only after the commit, together
  // with the size, which follows the new data.
  ASSERT_EQ(device_->UpdateObject(u"inner", {{WPD_OBJECT_NAME, Value(std::u16string(u"new.txt"))}}, writer, optimal),
            S_OK);
  ULONG written = 0;
  writer->Write("updated!", 8, written);
  EXPECT_EQ(ReadAll(*device_, u"inner"), "in") << "unchanged before commit";
  std::u16string id;
  ASSERT_EQ(writer->Commit(id), S_OK);
  // An update keeps the object's identifier, although its name changes.
  EXPECT_EQ(id, u"inner");
  EXPECT_EQ(ReadAll(*device_, u"inner"), "updated!");
  EXPECT_EQ(Get<ULONGLONG>(*device_, u"inner", WPD_OBJECT_SIZE), 8u);
  EXPECT_EQ(Get<std::u16string>(*device_, u"inner", WPD_OBJECT_NAME), u"new.txt");

  // The target object and the resource to be written are both passed as properties. The writer is
  // used again and replaces the one already committed.
  ASSERT_EQ(device_->CreateResource({{WPD_OBJECT_ID, Value(std::u16string(u"inner"))},
                                     {WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, Value(WPD_RESOURCE_CONTACT_PHOTO)}},
                                    writer, optimal),
            S_OK);
  writer->Write("\xff\xd8", 2, written);
  ASSERT_EQ(writer->Commit(id), S_OK);
  EXPECT_EQ(ReadAll(*device_, u"inner", WPD_RESOURCE_CONTACT_PHOTO), "\xff\xd8");
  // Two commits, two updates: adding a resource counts as a change to the object that owns it.
  EXPECT_EQ(EventLines(), (std::vector<std::string>{"UPDATED inner in dir", "UPDATED inner in dir"}));
}

TEST_F(Writes, CommitFailsWhenTheParentWentMeanwhile) {
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD optimal = 0;
  ASSERT_EQ(device_->CreateObjectWithData({{WPD_OBJECT_PARENT_ID, Value(std::u16string(u"other"))},
                                           {WPD_OBJECT_NAME, Value(std::u16string(u"late.txt"))}},
                                          writer, optimal),
            S_OK);
  // The parent existed when the writer was handed out, so the check made at that point is not
  // enough and has to be repeated at the commit.
  ASSERT_EQ(device_->Delete(u"other", false), S_OK);
  std::u16string id;
  EXPECT_EQ(writer->Commit(id), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST(VirtualDevice, EventsTheDeviceDoesNotOfferAreNotRaised) {
  auto device =
      Make({{"events", {"WPD_EVENT_OBJECT_REMOVED"}}, {"objects", {{{"id", "a"}, {"name", "a.txt"}, {"text", ""}}}}});
  std::vector<PropertySet> events;
  device->SetEventSink([&](PropertySet e) { events.push_back(std::move(e)); });
  PropertySet results;
  device->SetValues(u"a", {{WPD_OBJECT_NAME, Value(std::u16string(u"b.txt"))}}, results);
  EXPECT_TRUE(events.empty());
  device->Delete(u"a", false);
  EXPECT_EQ(events.size(), 1u);
  // The sink refers to the local list, which is destroyed before the device because it was
  // declared after it. Detaching the sink keeps the device from holding a reference to a list that
  // is gone.
  device->SetEventSink(nullptr);
}

TEST(VirtualDevice, UnicodeNamesRoundTrip) {
  // The last name holds one accented letter as a plain letter with a combining mark and another as
  // a single character. Both must come back byte for byte, so names must not be normalized on the
  // way.
  const std::vector<std::string> names = {"Фото", "写真", "😀.jpg", "e\xcc\x81t\xc3\xa9"};
  json children = json::array();
  // Each object's text is its own name, so reading the data also shows that the identifier led to
  // the right object.
  for (const auto& name : names) children.push_back({{"name", name}, {"text", name}});
  auto device = Make({{"objects", children}});
  const auto ids = ChildrenOf(*device, u"DEVICE");
  // Fatal because the loop uses the same index for both lists.
  ASSERT_EQ(ids.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Objects directly below the device have their bare name as identifier, with no DEVICE in
    // front.
    EXPECT_EQ(ids[i], U(names[i]));
    EXPECT_EQ(Get<std::u16string>(*device, ids[i], WPD_OBJECT_NAME), U(names[i]));
    EXPECT_EQ(ReadAll(*device, ids[i]), names[i]);
    std::u16string found;
    EXPECT_EQ(
        device->ObjectIdFromPersistentId(Get<std::u16string>(*device, ids[i], WPD_OBJECT_PERSISTENT_UNIQUE_ID), found),
        S_OK);
    EXPECT_EQ(found, ids[i]);
  }
  std::u16string found;
  EXPECT_EQ(device->ObjectIdFromPersistentId(u"no such", found), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

}  // namespace
}  // namespace virtual_tests
