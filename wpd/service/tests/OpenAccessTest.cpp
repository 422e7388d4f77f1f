// Opening a device: client information, access rights, one open per object, and what closed
// or read-only sessions refuse.
#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Tests who may open a device and what a session then allows, on a storage with the single file
// Docs/a.txt. Devices are either created closed with NewDevice, to look at the answer of Open, or
// opened at once with OpenDevice. Write access can be missing for two reasons, a read-only device
// or a session opened with GENERIC_READ, and each has its own test. The remaining tests close a
// device and check what its earlier objects, a reopened session and a second client still get.
nlohmann::json SmallManifest(bool readOnly = false) {
  auto manifest = ManifestWithEntries({{"Docs/a.txt", "alpha"}});
  manifest["readOnly"] = readOnly;
  return manifest;
}

// Creates a device object without opening it, so the caller chooses the identifier and client
// information for Open.
ComPtr<IPortableDevice> NewDevice() {
  ComPtr<IPortableDevice> device;
  EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(device.put())), S_OK);
  return device;
}

class OpenAccessTest : public ServiceTest {};

TEST_F(OpenAccessTest, EveryCallBeforeOpenAnswersNotOpen) {
  auto device = NewDevice();
  ComPtr<IPortableDeviceContent> content;
  EXPECT_EQ(device->Content(content.put()), E_WPD_DEVICE_NOT_OPEN);
  ComPtr<IPortableDeviceCapabilities> capabilities;
  EXPECT_EQ(device->Capabilities(capabilities.put()), E_WPD_DEVICE_NOT_OPEN);
  ComPtr<IPortableDeviceValues> results;
  // The client information serves only as a non-null parameter set; the missing session must be
  // reported whatever the set holds.
  EXPECT_EQ(device->SendCommand(0, ClientInfo().get(), results.put()), E_WPD_DEVICE_NOT_OPEN);
  EXPECT_EQ(device->Unadvise(u"{00000000-0000-0000-0000-000000000000}"), E_WPD_DEVICE_NOT_OPEN);
  LPWSTR id = nullptr;
  EXPECT_EQ(device->GetPnPDeviceID(&id), E_WPD_DEVICE_NOT_OPEN);
  // The failed call leaves the output null, so there is nothing to free.
  EXPECT_EQ(id, nullptr);
  // Closing what was never opened releases nothing and is not an error.
  EXPECT_EQ(device->Close(), S_OK);
}

TEST_F(OpenAccessTest, OpenNeedsAnIdentifierAndClientInformation) {
  const auto id = AttachManifest(SmallManifest());
  auto device = NewDevice();
  // This and the next two failures use the same device object that opens successfully afterwards,
  // so a failed Open must not mark it as open.
  EXPECT_EQ(device->Open(id.c_str(), nullptr), E_POINTER);
  EXPECT_EQ(device->Open(nullptr, ClientInfo().get()), E_POINTER);
  EXPECT_EQ(device->Open(u"virtual:nobody", ClientInfo().get()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  ASSERT_EQ(device->Open(id.c_str(), ClientInfo().get()), S_OK);
  // One device object holds one session at a time; a second client needs its own object.
  EXPECT_EQ(device->Open(id.c_str(), ClientInfo().get()), E_WPD_DEVICE_ALREADY_OPENED);
  LPWSTR pnpId = nullptr;
  ASSERT_EQ(device->GetPnPDeviceID(&pnpId), S_OK);
  EXPECT_EQ(std::u16string(pnpId), id);
  CoTaskMemFree(pnpId);
}

// A read-only device refuses the default (read-write) open and accepts GENERIC_READ.
TEST_F(OpenAccessTest, ReadOnlyDeviceOpensOnlyForReading) {
  const auto id = AttachManifest(SmallManifest(true));
  auto device = NewDevice();
  // ClientInfo without an argument asks for the default access. Both refusals leave the object
  // closed, which is why the GENERIC_READ open can follow on it.
  EXPECT_EQ(device->Open(id.c_str(), ClientInfo().get()), E_ACCESSDENIED);
  EXPECT_EQ(device->Open(id.c_str(), ClientInfo(GENERIC_READ | GENERIC_WRITE).get()), E_ACCESSDENIED);
  ASSERT_EQ(device->Open(id.c_str(), ClientInfo(GENERIC_READ).get()), S_OK);
  EXPECT_EQ(ReadData(device.get(), ObjectAt(device.get(), "Storage/Docs/a.txt")), "alpha");
}

// Every write of a read-only session is refused with E_ACCESSDENIED and changes nothing.
TEST_F(OpenAccessTest, ReadOnlySessionRefusesEveryWrite) {
  // The device itself is writable here, so the refusals below come from the access the session
  // asked for.
  const auto id = AttachManifest(SmallManifest());
  auto device = OpenDevice(id, GENERIC_READ);
  ASSERT_TRUE(device);
  const std::u16string folder = ObjectAt(device.get(), "Storage/Docs");
  const std::u16string file = ObjectAt(device.get(), "Storage/Docs/a.txt");
  ComPtr<IPortableDeviceContent2> content;
  ASSERT_EQ(ContentOf(device.get()).As(&content), S_OK);

  // Makes a new set on each call, so a write that adds keys, as CreateResource does, cannot affect
  // the others.
  auto newObject = [&] {
    auto values = NewValues();
    values->SetStringValue(WPD_OBJECT_PARENT_ID, folder.c_str());
    values->SetStringValue(WPD_OBJECT_NAME, u"new.txt");
    values->SetStringValue(WPD_OBJECT_ORIGINAL_FILE_NAME, u"new.txt");
    values->SetGuidValue(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_DOCUMENT);
    values->SetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, 1);
    return values;
  };
  // Pairs a call with the name shown when it fails. The functions capture by reference and run
  // only in the loop below, while the locals they use are still alive.
  struct Write {
    const char* name;
    std::function<HRESULT()> call;
  };
  const Write writes[] = {
      {"SetValues",
       [&] {
         auto values = newObject();
         ComPtr<IPortableDeviceValues> results;
         // The whole call is refused with E_ACCESSDENIED, rather than answering S_FALSE with a
         // code for each key.
         return PropertiesOf(device.get())->SetValues(file.c_str(), values.get(), results.put());
       }},
      {"CreateObjectWithPropertiesOnly",
       [&] {
         LPWSTR created = nullptr;
         return content->CreateObjectWithPropertiesOnly(newObject().get(), &created);
       }},
      {"CreateObjectWithPropertiesAndData",
       [&] {
         ComPtr<IStream> stream;
         DWORD optimal = 0;
         return content->CreateObjectWithPropertiesAndData(newObject().get(), stream.put(), &optimal, nullptr);
       }},
      {"Delete",
       [&] {
         ComPtr<IPortableDevicePropVariantCollection> results;
         return content->Delete(PORTABLE_DEVICE_DELETE_NO_RECURSION, IdCollection({file}).get(), results.put());
       }},
      {"Move",
       [&] {
         ComPtr<IPortableDevicePropVariantCollection> results;
         // The target differs from the file's present parent, Docs, so a move that went through
         // would show in the child list checked at the end.
         return content->Move(IdCollection({file}).get(), u"storage", results.put());
       }},
      {"UpdateObjectWithPropertiesAndData",
       [&] {
         ComPtr<IStream> stream;
         DWORD optimal = 0;
         return content->UpdateObjectWithPropertiesAndData(file.c_str(), newObject().get(), stream.put(), &optimal);
       }},
      {"CreateResource",
       [&] {
         // Starts from the set for a new object and adds what CreateResource needs: the target
         // object and the resource key.
         auto attributes = newObject();
         attributes->SetStringValue(WPD_OBJECT_ID, file.c_str());
         attributes->SetKeyValue(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_CONTACT_PHOTO);
         ComPtr<IStream> stream;
         DWORD optimal = 0;
         return ResourcesOf(device.get())->CreateResource(attributes.get(), stream.put(), &optimal, nullptr);
       }},
  };
  for (const Write& write : writes) {
    // Adds the name of the write to a failure message, since all seven share the one check below.
    SCOPED_TRACE(write.name);
    EXPECT_EQ(write.call(), E_ACCESSDENIED);
  }
  // The folder still holds exactly the original file: nothing was created in it, deleted from it
  // or moved out.
  EXPECT_EQ(Children(device.get(), folder), std::vector<std::u16string>{file});
  // The refused SetValues and update both carried the name "new.txt", so the old name shows that
  // neither was applied.
  EXPECT_EQ(StringProperty(device.get(), file, WPD_OBJECT_NAME), u"a.txt");
}

TEST_F(OpenAccessTest, ObjectsOfAClosedDeviceAnswerNotOpenUntilItOpensAgain) {
  const auto id = AttachManifest(SmallManifest());
  auto device = OpenDevice(id);
  ASSERT_TRUE(device);
  // The content, the properties and the enumerator are all fetched while the device is open, so
  // that the test can use them after Close.
  auto content = ContentOf(device.get());
  auto properties = PropertiesOf(device.get());
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  ASSERT_EQ(content->EnumObjects(0, WPD_DEVICE_OBJECT_ID, nullptr, objects.put()), S_OK);

  ASSERT_EQ(device->Close(), S_OK);
  ComPtr<IEnumPortableDeviceObjectIDs> again;
  EXPECT_EQ(content->EnumObjects(0, WPD_DEVICE_OBJECT_ID, nullptr, again.put()), E_WPD_DEVICE_NOT_OPEN);
  LPWSTR batch[10] = {};
  ULONG fetched = 0;
  // An enumerator created before the close gives no identifiers afterwards, even though it had not
  // been read yet.
  EXPECT_EQ(objects->Next(10, batch, &fetched), E_WPD_DEVICE_NOT_OPEN);
  ComPtr<IPortableDeviceValues> values;
  EXPECT_EQ(properties->GetValues(WPD_DEVICE_OBJECT_ID, nullptr, values.put()), E_WPD_DEVICE_NOT_OPEN);
  ComPtr<IPortableDeviceContent> none;
  EXPECT_EQ(device->Content(none.put()), E_WPD_DEVICE_NOT_OPEN);

  // The same device object can be opened again after Close.
  ASSERT_EQ(device->Open(id.c_str(), ClientInfo().get()), S_OK);
  // The device's only child is its storage.
  EXPECT_EQ(Children(device.get(), WPD_DEVICE_OBJECT_ID).size(), 1u);
}

// Two clients may have the same device open; closing one leaves the other working.
TEST_F(OpenAccessTest, TwoSessionsOnOneDeviceAreIndependent) {
  const auto id = AttachManifest(SmallManifest());
  auto first = OpenDevice(id);
  // Access belongs to the session: the first client has the default rights, the second only reads.
  auto second = OpenDevice(id, GENERIC_READ);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->Close(), S_OK);
  // Finding the object and reading its data both go through the second session, after the first
  // has closed.
  EXPECT_EQ(ReadData(second.get(), ObjectAt(second.get(), "Storage/Docs/a.txt")), "alpha");
}

}  // namespace
}  // namespace service_tests
