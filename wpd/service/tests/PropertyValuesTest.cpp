// Reading and writing properties: requested keys the object lacks, the value sets' failure
// codes on GetValues results, per-key write results and write attributes.
#include <functional>
#include <vector>

#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Tests how properties are read and written, mostly on each device kind that SharedDeviceKinds
// lists. The tests open a device with a few entries, look objects up by path because identifiers
// differ between devices, and then check both the answer of the call and the value set it returns.
// A call can partly succeed: it then answers S_FALSE, and the set holds an error code under each
// key that failed. Read-only properties have to be declared in a manifest, so a separate fixture
// tests them on the virtual device alone.
class PropertyValuesTest : public SharedServiceTest {
 protected:
  // Builds a key collection in the order given. The tests that compare lists of keys rely on that
  // order.
  static ComPtr<IPortableDeviceKeyCollection> Keys(std::initializer_list<PROPERTYKEY> keys) {
    ComPtr<IPortableDeviceKeyCollection> collection;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(collection.put())),
              S_OK);
    for (const auto& key : keys) EXPECT_EQ(collection->Add(key), S_OK);
    return collection;
  }
};

// A requested key the object lacks comes back as VT_ERROR ERROR_NOT_FOUND and GetValues
// answers S_FALSE; the value set then answers the typed reads with the real codes.
TEST_P(PropertyValuesTest, GetValuesMarksMissingKeysAndValueSetsAnswerTheRealCodes) {
  // An entry without text becomes a folder.
  auto device = OpenWithEntries({{"Docs", std::nullopt}});
  ASSERT_TRUE(device);
  const std::u16string folder = ObjectAt(device.get(), "Storage/Docs");
  // A folder has a name but no data size.
  ComPtr<IPortableDeviceValues> values;
  ASSERT_EQ(PropertiesOf(device.get())
                ->GetValues(folder.c_str(), Keys({WPD_OBJECT_NAME, WPD_OBJECT_SIZE}).get(), values.put()),
            S_FALSE);
  DWORD count = 0;
  ASSERT_EQ(values->GetCount(&count), S_OK);
  // The missing size still takes a place in the result: two keys asked for, two entries returned.
  EXPECT_EQ(count, 2u);
  HRESULT missing = S_OK;
  // The read succeeds because the entry is an error value; the reason for the missing property is
  // in the value itself.
  ASSERT_EQ(values->GetErrorValue(WPD_OBJECT_SIZE, &missing), S_OK);
  EXPECT_EQ(missing, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  ULONGLONG size = 0;
  // The key is present but holds an error, so a typed read reports the wrong type, not a missing
  // key.
  EXPECT_EQ(values->GetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, &size), DISP_E_TYPEMISMATCH);
  ULONG number = 0;
  EXPECT_EQ(values->GetUnsignedIntegerValue(WPD_OBJECT_NAME, &number), DISP_E_TYPEMISMATCH);
  LPWSTR text = nullptr;
  // This key was not requested, so the set has no entry for it and answers that it was not found.
  EXPECT_EQ(values->GetStringValue(WPD_OBJECT_ORIGINAL_FILE_NAME, &text), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(values->GetStringValue(WPD_OBJECT_NAME, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Docs");
  CoTaskMemFree(text);

  // Every key present: S_OK.
  ASSERT_EQ(PropertiesOf(device.get())->GetValues(folder.c_str(), Keys({WPD_OBJECT_NAME}).get(), values.put()), S_OK);
}

// A collection read again and again answers with the keys it holds at each call: after each
// change, and after it was freed and another collection (likely at the same address) came.
TEST_P(PropertyValuesTest, EachGetValuesReadsTheKeysTheCollectionHoldsThen) {
  auto device = OpenWithEntries({{"a.txt", "abc"}});
  ASSERT_TRUE(device);
  const std::u16string file = ObjectAt(device.get(), "Storage/a.txt");
  // Reads the file's properties with the given collection and returns the keys of the result in
  // order, so it shows which keys the device took from the collection.
  auto keysRead = [&](IPortableDeviceKeyCollection* keys) {
    ComPtr<IPortableDeviceValues> values;
    // SUCCEEDED also accepts S_FALSE, since the keys matter here and not whether the file has a
    // value for each.
    EXPECT_TRUE(SUCCEEDED(PropertiesOf(device.get())->GetValues(file.c_str(), keys, values.put())));
    std::vector<PROPERTYKEY> read;
    DWORD count = 0;
    // Without a value set the count stays 0 and an empty list is returned, so the comparison fails
    // instead of a null pointer being used.
    if (values) values->GetCount(&count);
    for (DWORD i = 0; i < count; ++i) {
      PROPERTYKEY key{};
      // A null value pointer asks for the key alone, so no value has to be cleared.
      values->GetAt(i, &key, nullptr);
      read.push_back(key);
    }
    return read;
  };
  // The steps capture this pointer by reference, so the last one can replace the collection
  // itself.
  ComPtr<IPortableDeviceKeyCollection> keys = Keys({WPD_OBJECT_NAME});
  // The steps build on each other and must keep their order: name, then name and size, then size
  // alone after RemoveAt(0), then the identifier, then the parent from a new collection.
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::vector<PROPERTYKEY> read;
  } steps[] = {
      {"as made", [] {}, {WPD_OBJECT_NAME}},
      {"Add", [&] { keys->Add(WPD_OBJECT_SIZE); }, {WPD_OBJECT_NAME, WPD_OBJECT_SIZE}},
      {"RemoveAt", [&] { keys->RemoveAt(0); }, {WPD_OBJECT_SIZE}},
      {"Clear and Add", [&] { keys->Clear(), keys->Add(WPD_OBJECT_ID); }, {WPD_OBJECT_ID}},
      {"another collection", [&] { keys = nullptr, keys = Keys({WPD_OBJECT_PARENT_ID}); }, {WPD_OBJECT_PARENT_ID}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    EXPECT_EQ(keysRead(keys.get()), step.read);
    // Nothing changes between the two reads, so a repeated call must give the same keys as the
    // first.
    EXPECT_EQ(keysRead(keys.get()), step.read) << "read a second time";
  }
}

TEST_P(PropertyValuesTest, AllPropertiesOfAFileDescribeIt) {
  auto device = OpenWithEntries({{"a.txt", "12345"}});
  ASSERT_TRUE(device);
  const std::u16string file = ObjectAt(device.get(), "Storage/a.txt");
  ComPtr<IPortableDeviceValues> values;
  // A null key collection asks for all properties.
  ASSERT_EQ(PropertiesOf(device.get())->GetValues(file.c_str(), nullptr, values.put()), S_OK);
  ULONGLONG size = 0;
  ASSERT_EQ(values->GetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, &size), S_OK);
  // The text "12345" is five bytes.
  EXPECT_EQ(size, 5u);
  LPWSTR id = nullptr;
  ASSERT_EQ(values->GetStringValue(WPD_OBJECT_ID, &id), S_OK);
  EXPECT_EQ(std::u16string(id), file);
  CoTaskMemFree(id);

  ComPtr<IPortableDeviceKeyCollection> supported;
  ASSERT_EQ(PropertiesOf(device.get())->GetSupportedProperties(file.c_str(), supported.put()), S_OK);
  DWORD count = 0;
  ASSERT_EQ(supported->GetCount(&count), S_OK);
  DWORD valueCount = 0;
  ASSERT_EQ(values->GetCount(&valueCount), S_OK);
  // Only the numbers are compared: reading everything must give as many values as there are
  // supported properties.
  EXPECT_EQ(count, valueCount);

  ComPtr<IPortableDeviceValues> unknown;
  EXPECT_TRUE(FAILED(PropertiesOf(device.get())->GetValues(u"no-such-object", nullptr, unknown.put())));
  // A failed call returns no value set, not an empty one.
  EXPECT_FALSE(unknown);
}

TEST_P(PropertyValuesTest, RenameThroughSetValuesWithPerKeyResults) {
  auto device = OpenWithEntries({{"old.txt", "data"}});
  ASSERT_TRUE(device);
  const std::u16string file = ObjectAt(device.get(), "Storage/old.txt");
  auto properties = PropertiesOf(device.get());

  ComPtr<IPortableDeviceValues> attributes;
  ASSERT_EQ(properties->GetPropertyAttributes(file.c_str(), WPD_OBJECT_NAME, attributes.put()), S_OK);
  BOOL canWrite = FALSE;
  ASSERT_EQ(attributes->GetBoolValue(WPD_PROPERTY_ATTRIBUTE_CAN_WRITE, &canWrite), S_OK);
  // The rename below depends on this, so the test stops here if the name cannot be written.
  ASSERT_TRUE(canWrite);

  auto values = NewValues();
  // The new name is outside ASCII, so it also checks that such text survives the write and the
  // lookup by path.
  values->SetStringValue(WPD_OBJECT_NAME, U("новое.txt").c_str());
  ComPtr<IPortableDeviceValues> results;
  ASSERT_EQ(properties->SetValues(file.c_str(), values.get(), results.put()), S_OK);
  // Starts as a failure, so the S_OK expected below must come from the result set.
  HRESULT result = E_FAIL;
  ASSERT_EQ(results->GetErrorValue(WPD_OBJECT_NAME, &result), S_OK);
  EXPECT_EQ(result, S_OK);
  // The object may have a new identifier after a rename on some devices: look it up by name.
  EXPECT_FALSE(ObjectAt(device.get(), "Storage/новое.txt").empty());

  // A key that cannot be written fails alone: S_FALSE with its own code.
  values->Clear();
  // The set was cleared first, so the identifier is the only key written and the earlier name is
  // not sent again.
  values->SetStringValue(WPD_OBJECT_ID, u"other");
  const std::u16string renamed = ObjectAt(device.get(), "Storage/новое.txt");
  // It is the only key in the set, yet the call still answers S_FALSE and leaves the reason in the
  // results.
  ASSERT_EQ(properties->SetValues(renamed.c_str(), values.get(), results.put()), S_FALSE);
  ASSERT_EQ(results->GetErrorValue(WPD_OBJECT_ID, &result), S_OK);
  EXPECT_TRUE(FAILED(result));
}

INSTANTIATE_TEST_SUITE_P(Devices, PropertyValuesTest, ::testing::ValuesIn(SharedDeviceKinds()), KindName);

// Read-only keys are the virtual device's to declare.
class PropertyValuesVirtualTest : public ServiceTest {};

TEST_F(PropertyValuesVirtualTest, ReadOnlyPropertyReportsCanWriteFalseAndRefusesTheWrite) {
  auto manifest = ManifestWithEntries({});
  // Replaces the storage's children with a single file whose name is declared read-only. Its
  // identifier is set here, so the test can use "fixed" without a lookup.
  manifest["objects"][0]["children"] = {
      {{"id", "fixed"}, {"name", "fixed.txt"}, {"text", "x"}, {"readOnlyProperties", {"WPD_OBJECT_NAME"}}}};
  auto device = OpenDevice(AttachManifest(manifest));
  ASSERT_TRUE(device);
  auto properties = PropertiesOf(device.get());
  ComPtr<IPortableDeviceValues> attributes;
  ASSERT_EQ(properties->GetPropertyAttributes(u"fixed", WPD_OBJECT_NAME, attributes.put()), S_OK);
  // Starts as TRUE so that the FALSE expected below must have been written by the call.
  BOOL canWrite = TRUE;
  ASSERT_EQ(attributes->GetBoolValue(WPD_PROPERTY_ATTRIBUTE_CAN_WRITE, &canWrite), S_OK);
  EXPECT_FALSE(canWrite);

  auto values = NewValues();
  values->SetStringValue(WPD_OBJECT_NAME, u"renamed.txt");
  ComPtr<IPortableDeviceValues> results;
  // The refusal applies to the key, so the call answers S_FALSE and E_ACCESSDENIED is found in the
  // results.
  ASSERT_EQ(properties->SetValues(u"fixed", values.get(), results.put()), S_FALSE);
  HRESULT result = S_OK;
  ASSERT_EQ(results->GetErrorValue(WPD_OBJECT_NAME, &result), S_OK);
  EXPECT_EQ(result, E_ACCESSDENIED);
  // Reads the name again to show that the refused write left it unchanged.
  EXPECT_EQ(StringProperty(device.get(), u"fixed", WPD_OBJECT_NAME), u"fixed.txt");
}

}  // namespace
}  // namespace service_tests
