// What a device says it can do: collections built from the driver's lists, event options and
// the content-location hints command.
#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Attaches a virtual device described by a JSON manifest and compares the answers of its
// capability interface with the entries of that manifest. CapableManifest holds the expected
// facts, the fixture attaches and opens the device anew for each test, and Guids turns a returned
// collection into a vector so that order and length are checked in one comparison. The command
// tests go through SendCommand instead: a value set names the command, and the outcome is read at
// two levels, the result of the call itself and the status stored in the returned values.
nlohmann::json CapableManifest() {
  auto manifest = ManifestWithEntries({{"Pictures", std::nullopt}});
  // A fixed id replaces the one the helper chose, because the hint below names the folder by id
  // and the hints test expects exactly that text.
  manifest["objects"][0]["children"][0]["id"] = "pictures";
  manifest["objects"].push_back({{"id", "renderer"},
                                 {"name", "Rendering Information"},
                                 {"category", "WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION"}});
  // The categories and content types are listed here in the order the tests expect them back. The
  // rendering category has no contentTypes.
  manifest["functionalCategories"] = {{{"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"},
                                       {"contentTypes", {"WPD_CONTENT_TYPE_IMAGE", "WPD_CONTENT_TYPE_AUDIO"}}},
                                      {{"category", "WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION"}}};
  manifest["formats"] = {{"WPD_CONTENT_TYPE_IMAGE", {"WPD_OBJECT_FORMAT_EXIF"}}};
  // Events come in two forms: an object that carries options, and a bare name without them. The
  // events test expects both in the list.
  manifest["events"] = {
      {{"event", "WPD_EVENT_OBJECT_ADDED"}, {"options", {{"WPD_EVENT_OPTION_IS_BROADCAST_EVENT", true}}}},
      "WPD_EVENT_DEVICE_RESET"};
  manifest["hints"] = {{"WPD_CONTENT_TYPE_IMAGE", {"pictures"}}};
  return manifest;
}

// Reads the collection by index and keeps its order. The checks are EXPECT because ASSERT cannot
// be used in a function that returns a value; an element of another type is therefore reported and
// left out, and the vector comes back shorter.
std::vector<GUID> Guids(IPortableDevicePropVariantCollection* collection) {
  std::vector<GUID> guids;
  DWORD count = 0;
  EXPECT_EQ(collection->GetCount(&count), S_OK);
  for (DWORD i = 0; i < count; ++i) {
    platform::PropVariantHolder value;
    EXPECT_EQ(collection->GetAt(i, value.put()), S_OK);
    EXPECT_EQ(value->vt, VT_CLSID);
    // puuid is a member of the variant's union and is a valid pointer only when vt is VT_CLSID.
    if (value->vt == VT_CLSID) guids.push_back(*value->puuid);
  }
  return guids;
}

class CapabilitiesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure in SetUp makes googletest skip the test body, so the tests use both pointers
    // without checking them again.
    device_ = OpenDevice(AttachManifest(CapableManifest()));
    ASSERT_TRUE(device_);
    ASSERT_EQ(device_->Capabilities(capabilities_.put()), S_OK);
  }
  // Both interfaces are released before the base class takes down what its SetUp prepared.
  void TearDown() override {
    capabilities_ = nullptr;
    device_ = nullptr;
    ServiceTest::TearDown();
  }
  ComPtr<IPortableDevice> device_;
  ComPtr<IPortableDeviceCapabilities> capabilities_;
};

TEST_F(CapabilitiesTest, CategoriesObjectsAndContentTypesComeFromTheDevice) {
  ComPtr<IPortableDevicePropVariantCollection> categories;
  ASSERT_EQ(capabilities_->GetFunctionalCategories(categories.put()), S_OK);
  EXPECT_EQ(Guids(categories.get()),
            (std::vector<GUID>{WPD_FUNCTIONAL_CATEGORY_STORAGE, WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION}));

  ComPtr<IPortableDevicePropVariantCollection> objects;
  ASSERT_EQ(capabilities_->GetFunctionalObjects(WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION, objects.put()), S_OK);
  DWORD count = 0;
  ASSERT_EQ(objects->GetCount(&count), S_OK);
  // The manifest also has a storage object, so a count of one shows that the objects were filtered
  // by category.
  ASSERT_EQ(count, 1u);
  platform::PropVariantHolder object;
  ASSERT_EQ(objects->GetAt(0, object.put()), S_OK);
  ASSERT_EQ(object->vt, VT_LPWSTR);
  EXPECT_EQ(std::u16string(object->pwszVal), u"renderer");

  ComPtr<IPortableDevicePropVariantCollection> types;
  ASSERT_EQ(capabilities_->GetSupportedContentTypes(WPD_FUNCTIONAL_CATEGORY_STORAGE, types.put()), S_OK);
  EXPECT_EQ(Guids(types.get()), (std::vector<GUID>{WPD_CONTENT_TYPE_IMAGE, WPD_CONTENT_TYPE_AUDIO}));

  ComPtr<IPortableDevicePropVariantCollection> formats;
  ASSERT_EQ(capabilities_->GetSupportedFormats(WPD_CONTENT_TYPE_IMAGE, formats.put()), S_OK);
  EXPECT_EQ(Guids(formats.get()), std::vector<GUID>{WPD_OBJECT_FORMAT_EXIF});
}

TEST_F(CapabilitiesTest, EventsAndTheirOptions) {
  ComPtr<IPortableDevicePropVariantCollection> events;
  ASSERT_EQ(capabilities_->GetSupportedEvents(events.put()), S_OK);
  EXPECT_EQ(Guids(events.get()), (std::vector<GUID>{WPD_EVENT_OBJECT_ADDED, WPD_EVENT_DEVICE_RESET}));
  ComPtr<IPortableDeviceValues> options;
  ASSERT_EQ(capabilities_->GetEventOptions(WPD_EVENT_OBJECT_ADDED, options.put()), S_OK);
  // Starts as FALSE so that the TRUE expected below can come only from the call.
  BOOL broadcast = FALSE;
  ASSERT_EQ(options->GetBoolValue(WPD_EVENT_OPTION_IS_BROADCAST_EVENT, &broadcast), S_OK);
  EXPECT_TRUE(broadcast);
}

TEST_F(CapabilitiesTest, SupportedCommandsIncludeMoveByDefault) {
  ComPtr<IPortableDeviceKeyCollection> commands;
  ASSERT_EQ(capabilities_->GetSupportedCommands(commands.put()), S_OK);
  DWORD count = 0;
  ASSERT_EQ(commands->GetCount(&count), S_OK);
  bool move = false;
  for (DWORD i = 0; i < count; ++i) {
    PROPERTYKEY key{};
    ASSERT_EQ(commands->GetAt(i, &key), S_OK);
    // Keeps a match from an earlier round; the position of the command in the list does not
    // matter.
    move = move || key == WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS;
  }
  EXPECT_TRUE(move);
}

// Builds the parameters of a command. A command key is split in two: its fmtid travels as the
// category and its pid as the id, and the content type is the command's own argument.
ComPtr<IPortableDeviceValues> HintsCommand(const GUID& contentType) {
  auto parameters = NewValues();
  parameters->SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.fmtid);
  parameters->SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID,
                                      WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.pid);
  parameters->SetGuidValue(WPD_PROPERTY_DEVICE_HINTS_CONTENT_TYPE, contentType);
  return parameters;
}

TEST_F(CapabilitiesTest, HintsCommandAnswersTheFolders) {
  ComPtr<IPortableDeviceValues> results;
  ASSERT_EQ(device_->SendCommand(0, HintsCommand(WPD_CONTENT_TYPE_IMAGE).get(), results.put()), S_OK);
  // Starts as a failure, so S_OK must have been read from the results.
  HRESULT status = E_FAIL;
  ASSERT_EQ(results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &status), S_OK);
  EXPECT_EQ(status, S_OK);
  ComPtr<IPortableDevicePropVariantCollection> folders;
  ASSERT_EQ(
      results->GetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_DEVICE_HINTS_CONTENT_LOCATIONS, folders.put()),
      S_OK);
  DWORD count = 0;
  ASSERT_EQ(folders->GetCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  platform::PropVariantHolder folder;
  ASSERT_EQ(folders->GetAt(0, folder.put()), S_OK);
  ASSERT_EQ(folder->vt, VT_LPWSTR);
  EXPECT_EQ(std::u16string(folder->pwszVal), u"pictures");
}

// A command the device refuses is still delivered: its status is in the results.
TEST_F(CapabilitiesTest, RefusedCommandReportsItsStatusInTheResults) {
  auto parameters = NewValues();
  parameters->SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, WPD_COMMAND_OBJECT_MANAGEMENT_COPY_OBJECTS.fmtid);
  parameters->SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, WPD_COMMAND_OBJECT_MANAGEMENT_COPY_OBJECTS.pid);
  ComPtr<IPortableDeviceValues> results;
  ASSERT_EQ(device_->SendCommand(0, parameters.get(), results.put()), S_OK);
  // Starts as success, the reverse of the hints test, so the failure must have been read from the
  // results.
  HRESULT status = S_OK;
  ASSERT_EQ(results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &status), S_OK);
  EXPECT_TRUE(FAILED(status));
  // Missing parameters are the caller's mistake and come back from the call itself, not as a
  // status in the results.
  EXPECT_EQ(device_->SendCommand(0, nullptr, results.put()), E_POINTER);
}

}  // namespace
}  // namespace service_tests
