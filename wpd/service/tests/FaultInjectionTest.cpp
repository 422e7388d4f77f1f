// Fault injection reaches every operation: one manifest, one fault per case, and the call must
// answer the injected code.
#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Checks that a fault named in a device manifest replaces the answer of the operation it names.
// The parameterised test builds a manifest from a row of kCases, opens the device, fills a Reach
// with the interfaces the row may need and compares the row's result with kInjected. Fetching
// those interfaces must skip the call that carries the fault, or the setup would fail before the
// row runs. Two further tests cover Open, which the table cannot hold because its rows start from
// an open device, and an injected success code. kInjected and the result name written into the
// manifests must stand for the same code.
constexpr HRESULT kInjected = E_WPD_DEVICE_IS_HUNG;

// Builds a device with one storage holding an empty folder and a small file, plus a single fault.
// The result is passed as the name of a code, not its number. Each call takes a new device name,
// so manifests built in one run do not share an identifier.
nlohmann::json FaultManifest(const std::string& call, const std::string& object, const std::string& result) {
  nlohmann::json fault = {{"call", call}, {"result", result}};
  // An empty object leaves the member out altogether, so the fault then names only a call.
  if (!object.empty()) fault["object"] = object;
  // The ids "storage", "folder" and "file" are used directly as object identifiers by the cases,
  // so renaming one here breaks them. The folder's children are spelled as an explicit array
  // because empty braces would give a JSON null.
  return {{"id", "virtual:" + NextDeviceName()},
          {"friendlyName", "Faulty"},
          {"manufacturer", "Faulty Works"},
          {"description", "A device with one fault"},
          {"bulk", true},
          {"objects",
           {{{"id", "storage"},
             {"name", "Storage"},
             {"category", "WPD_FUNCTIONAL_CATEGORY_STORAGE"},
             {"children",
              {{{"id", "folder"}, {"name", "Folder"}, {"children", nlohmann::json::array()}},
               {{"id", "file"}, {"name", "file.txt"}, {"text", "file data"}}}}}}},
          {"faults", {fault}}};
}

// What a case can reach: the open device and the objects the cases need.
struct Reach {
  // Borrowed, not owned: the test body holds the reference and declares it before the Reach, so it
  // outlives this pointer.
  IPortableDevice* device;
  // Held as the derived interface so that one pointer serves both the older content calls and
  // UpdateObjectWithPropertiesAndData. Null in the row that faults IPortableDevice.Content.
  ComPtr<IPortableDeviceContent2> content;
  // Null in the rows that fault Content or Properties, which therefore must not use it.
  ComPtr<IPortableDeviceProperties> properties;
  // Null in the rows that fault Content or Transfer.
  ComPtr<IPortableDeviceResources> resources;
  // Comes from the device, not from the content, so it is null only in the row that faults
  // Capabilities.
  ComPtr<IPortableDeviceCapabilities> capabilities;
};

// Describes a new text document under the given parent. The creating cases pass "folder", which is
// also the object their fault names.
ComPtr<IPortableDeviceValues> NewFile(const char16_t* parent) {
  auto values = NewValues();
  values->SetStringValue(WPD_OBJECT_PARENT_ID, parent);
  values->SetStringValue(WPD_OBJECT_NAME, u"new.txt");
  values->SetStringValue(WPD_OBJECT_ORIGINAL_FILE_NAME, u"new.txt");
  values->SetGuidValue(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_DOCUMENT);
  values->SetGuidValue(WPD_OBJECT_FORMAT, WPD_OBJECT_FORMAT_TEXT);
  // Matches the three bytes of "new" that the Write and Commit cases send.
  values->SetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, 3);
  return values;
}

// Opens the file for reading and expects that to work, so it suits only rows whose fault sits on a
// later stream call. The GetStream row calls the method itself. EXPECT is used because ASSERT
// macros cannot stand in a function that returns a value.
ComPtr<IStream> ReadStream(Reach& r) {
  ComPtr<IStream> stream;
  DWORD optimal = 0;
  EXPECT_EQ(r.resources->GetStream(u"file", WPD_RESOURCE_DEFAULT, STGM_READ, &optimal, stream.put()), S_OK);
  return stream;
}

// Starts a new object under "folder" and returns the stream for its data. The object is not in the
// manifest, so the Write and Commit rows name the folder in their fault instead.
ComPtr<IStream> NewObjectStream(Reach& r) {
  ComPtr<IStream> stream;
  DWORD optimal = 0;
  EXPECT_EQ(r.content->CreateObjectWithPropertiesAndData(NewFile(u"folder").get(), stream.put(), &optimal, nullptr),
            S_OK);
  return stream;
}

// Enumerates the folder without a fault on EnumObjects. The enumerator rows name the enumerated
// parent, "folder", as their fault object.
ComPtr<IEnumPortableDeviceObjectIDs> FolderEnumerator(Reach& r) {
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  EXPECT_EQ(r.content->EnumObjects(0, u"folder", nullptr, objects.put()), S_OK);
  return objects;
}

// Asks the properties object for its bulk interface, so a row using this needs Properties to have
// succeeded.
ComPtr<IPortableDevicePropertiesBulk> Bulk(Reach& r) {
  ComPtr<IPortableDevicePropertiesBulk> bulk;
  EXPECT_EQ(r.properties.As(&bulk), S_OK);
  return bulk;
}

// A bulk callback that only counts its end.
class EndCounter final : public platform::ComObject<IPortableDevicePropertiesBulkCallback> {
 public:
  // The three callbacks answer S_OK and keep nothing, since the bulk cases look only at what the
  // queue or start call returns.
  HRESULT OnStart(REFGUID) override { return S_OK; }
  HRESULT OnProgress(REFGUID, IPortableDeviceValuesCollection*) override { return S_OK; }
  HRESULT OnEnd(REFGUID, HRESULT) override { return S_OK; }
};

// A sink that drops its events; Advise needs a callback object, but the cases only check the
// returned code.
class NoEvents final : public platform::ComObject<IPortableDeviceEventCallback> {
 public:
  HRESULT OnEvent(IPortableDeviceValues*) override { return S_OK; }
};

struct FaultCase {
  // The "Interface.Method" name. It goes into the manifest's fault, decides which fetches the test
  // skips and becomes the test name, so all three change together.
  const char* call;
  // The object identifier the fault is tied to, or an empty string for a fault that names no
  // object.
  const char* object;
  // Makes the faulted call and returns its HRESULT. Calls that only prepare for it are checked
  // inside with EXPECT_EQ, so a failed preparation is reported separately.
  std::function<HRESULT(Reach&)> invoke;
};

// Runs one of the manager's three name queries against the open device. The manager finds devices
// by identifier, so the identifier is first read back from the device, a call these rows leave
// without a fault.
HRESULT NameQuery(IPortableDevice* device, HRESULT (IPortableDeviceManager::*query)(LPCWSTR, WCHAR*, DWORD*)) {
  ComPtr<IPortableDeviceManager> manager;
  EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.put())),
            S_OK);
  LPWSTR id = nullptr;
  EXPECT_EQ(device->GetPnPDeviceID(&id), S_OK);
  // Takes over the string so that it is released on return, after the query has used it.
  platform::TaskMemString owned(id);
  DWORD length = 0;
  // A null buffer asks for the length only, which is enough because the test compares just the
  // returned code.
  return (manager.get()->*query)(id, nullptr, &length);
}

// One row per operation. A new row needs a call name not used before, since the test names are
// made from it, and its function must use only Reach members that the test fetches for that call.
const FaultCase kCases[] = {
    {"IPortableDevice.Content", "",
     [](Reach& r) {
       ComPtr<IPortableDeviceContent> c;
       return r.device->Content(c.put());
     }},
    {"IPortableDevice.Capabilities", "",
     [](Reach& r) {
       ComPtr<IPortableDeviceCapabilities> c;
       return r.device->Capabilities(c.put());
     }},
    {"IPortableDevice.SendCommand", "",
     [](Reach& r) {
       // A command key travels in two parts: its fmtid as the category GUID and its pid as the
       // command number. Both must come from the same key.
       auto parameters = NewValues();
       parameters->SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY,
                                WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.fmtid);
       parameters->SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID,
                                           WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION.pid);
       // The command's own argument: the content type whose location is asked for.
       parameters->SetGuidValue(WPD_PROPERTY_DEVICE_HINTS_CONTENT_TYPE, WPD_CONTENT_TYPE_IMAGE);
       ComPtr<IPortableDeviceValues> results;
       return r.device->SendCommand(0, parameters.get(), results.put());
     }},
    {"IPortableDevice.Advise", "",
     [](Reach& r) {
       LPWSTR cookie = nullptr;
       // The code is kept so that the cookie can be freed before returning. The temporary sink
       // gives up its reference at the end of this statement, so afterwards it lives only as long
       // as the device holds one.
       const HRESULT hr = r.device->Advise(0, platform::MakeCom<NoEvents>().get(), nullptr, &cookie);
       // CoTaskMemFree accepts null, so this holds whether or not the call produced a cookie.
       CoTaskMemFree(cookie);
       return hr;
     }},
    {"IPortableDevice.Unadvise", "",
     [](Reach& r) {
       LPWSTR cookie = nullptr;
       // A real registration comes first, so that the Unadvise below gets a valid cookie and can
       // fail only through the fault.
       EXPECT_EQ(r.device->Advise(0, platform::MakeCom<NoEvents>().get(), nullptr, &cookie), S_OK);
       platform::TaskMemString owned(cookie);
       return r.device->Unadvise(cookie);
     }},
    {"IPortableDevice.GetPnPDeviceID", "",
     [](Reach& r) {
       LPWSTR id = nullptr;
       const HRESULT hr = r.device->GetPnPDeviceID(&id);
       CoTaskMemFree(id);
       return hr;
     }},
    {"IPortableDevice.Close", "", [](Reach& r) { return r.device->Close(); }},
    {"IPortableDeviceContent.EnumObjects", "folder",
     [](Reach& r) {
       ComPtr<IEnumPortableDeviceObjectIDs> e;
       return r.content->EnumObjects(0, u"folder", nullptr, e.put());
     }},
    {"IPortableDeviceContent.Properties", "",
     [](Reach& r) {
       ComPtr<IPortableDeviceProperties> p;
       return r.content->Properties(p.put());
     }},
    {"IPortableDeviceContent.Transfer", "",
     [](Reach& r) {
       ComPtr<IPortableDeviceResources> p;
       return r.content->Transfer(p.put());
     }},
    {"IPortableDeviceContent.CreateObjectWithPropertiesOnly", "folder",
     [](Reach& r) {
       LPWSTR id = nullptr;
       const HRESULT hr = r.content->CreateObjectWithPropertiesOnly(NewFile(u"folder").get(), &id);
       CoTaskMemFree(id);
       return hr;
     }},
    {"IPortableDeviceContent.CreateObjectWithPropertiesAndData", "folder",
     [](Reach& r) {
       ComPtr<IStream> s;
       DWORD optimal = 0;
       return r.content->CreateObjectWithPropertiesAndData(NewFile(u"folder").get(), s.put(), &optimal, nullptr);
     }},
    {"IPortableDeviceContent.Delete", "file",
     [](Reach& r) { return r.content->Delete(0, IdCollection({u"file"}).get(), nullptr); }},
    {"IPortableDeviceContent.Move", "file",
     [](Reach& r) { return r.content->Move(IdCollection({u"file"}).get(), u"folder", nullptr); }},
    {"IPortableDeviceContent.GetObjectIDsFromPersistentUniqueIDs", "",
     [](Reach& r) {
       ComPtr<IPortableDevicePropVariantCollection> ids;
       return r.content->GetObjectIDsFromPersistentUniqueIDs(IdCollection({u"puid:file"}).get(), ids.put());
     }},
    {"IPortableDeviceContent2.UpdateObjectWithPropertiesAndData", "file",
     [](Reach& r) {
       ComPtr<IStream> s;
       DWORD optimal = 0;
       return r.content->UpdateObjectWithPropertiesAndData(u"file", NewFile(u"").get(), s.put(), &optimal);
     }},
    {"IEnumPortableDeviceObjectIDs.Next", "folder",
     [](Reach& r) {
       // The folder is empty in the manifest, so no identifier is handed out that would need
       // freeing. With children in it, each returned string would have to go to CoTaskMemFree.
       LPWSTR ids[10] = {};
       ULONG fetched = 0;
       // The temporary enumerator lives until the end of the full expression, so it is still alive
       // while Next runs.
       return FolderEnumerator(r)->Next(10, ids, &fetched);
     }},
    {"IEnumPortableDeviceObjectIDs.Skip", "folder", [](Reach& r) { return FolderEnumerator(r)->Skip(1); }},
    {"IEnumPortableDeviceObjectIDs.Reset", "folder", [](Reach& r) { return FolderEnumerator(r)->Reset(); }},
    {"IEnumPortableDeviceObjectIDs.Clone", "folder",
     [](Reach& r) {
       ComPtr<IEnumPortableDeviceObjectIDs> c;
       return FolderEnumerator(r)->Clone(c.put());
     }},
    {"IPortableDeviceProperties.GetSupportedProperties", "file",
     [](Reach& r) {
       ComPtr<IPortableDeviceKeyCollection> k;
       return r.properties->GetSupportedProperties(u"file", k.put());
     }},
    {"IPortableDeviceProperties.GetPropertyAttributes", "file",
     [](Reach& r) {
       ComPtr<IPortableDeviceValues> a;
       return r.properties->GetPropertyAttributes(u"file", WPD_OBJECT_NAME, a.put());
     }},
    {"IPortableDeviceProperties.GetValues", "file",
     [](Reach& r) {
       ComPtr<IPortableDeviceValues> v;
       return r.properties->GetValues(u"file", nullptr, v.put());
     }},
    {"IPortableDeviceProperties.SetValues", "file",
     [](Reach& r) {
       auto values = NewValues();
       values->SetStringValue(WPD_OBJECT_NAME, u"renamed.txt");
       ComPtr<IPortableDeviceValues> results;
       return r.properties->SetValues(u"file", values.get(), results.put());
     }},
    {"IPortableDevicePropertiesBulk.QueueGetValuesByObjectList", "",
     [](Reach& r) {
       // Receives the GUID that identifies the queued operation. The operation is not started
       // here, because the fault is on the queueing itself.
       GUID context{};
       return Bulk(r)->QueueGetValuesByObjectList(IdCollection({u"file"}).get(), nullptr,
                                                  platform::MakeCom<EndCounter>().get(), &context);
     }},
    {"IPortableDevicePropertiesBulk.QueueGetValuesByObjectFormat", "DEVICE",
     [](Reach& r) {
       GUID context{};
       // Looks for text objects up to ten levels below "DEVICE", the parent that the row's fault
       // names as its object.
       return Bulk(r)->QueueGetValuesByObjectFormat(WPD_OBJECT_FORMAT_TEXT, u"DEVICE", 10, nullptr,
                                                    platform::MakeCom<EndCounter>().get(), &context);
     }},
    {"IPortableDevicePropertiesBulk.QueueSetValuesByObjectList", "",
     [](Reach& r) {
       // The collection stays empty: the row checks only the answer to queueing.
       ComPtr<IPortableDeviceValuesCollection> sets;
       EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(sets.put())),
                 S_OK);
       GUID context{};
       return Bulk(r)->QueueSetValuesByObjectList(sets.get(), platform::MakeCom<EndCounter>().get(), &context);
     }},
    {"IPortableDevicePropertiesBulk.Start", "",
     [](Reach& r) {
       GUID context{};
       auto bulk = Bulk(r);
       // Start needs the context of a queued operation, so queueing has to succeed here; the fault
       // sits on Start alone.
       EXPECT_EQ(bulk->QueueGetValuesByObjectList(IdCollection({u"file"}).get(), nullptr,
                                                  platform::MakeCom<EndCounter>().get(), &context),
                 S_OK);
       return bulk->Start(context);
     }},
    {"IPortableDeviceResources.GetSupportedResources", "file",
     [](Reach& r) {
       ComPtr<IPortableDeviceKeyCollection> k;
       return r.resources->GetSupportedResources(u"file", k.put());
     }},
    {"IPortableDeviceResources.GetResourceAttributes", "file",
     [](Reach& r) {
       ComPtr<IPortableDeviceValues> a;
       return r.resources->GetResourceAttributes(u"file", WPD_RESOURCE_DEFAULT, a.put());
     }},
    {"IPortableDeviceResources.GetStream", "file",
     [](Reach& r) {
       ComPtr<IStream> s;
       DWORD optimal = 0;
       return r.resources->GetStream(u"file", WPD_RESOURCE_DEFAULT, STGM_READ, &optimal, s.put());
     }},
    {"IPortableDeviceResources.CreateResource", "file",
     [](Reach& r) {
       auto attributes = NewValues();
       // CreateResource has no object parameter, so the target object is named inside the
       // attributes.
       attributes->SetStringValue(WPD_OBJECT_ID, u"file");
       attributes->SetKeyValue(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_CONTACT_PHOTO);
       attributes->SetUnsignedLargeIntegerValue(WPD_RESOURCE_ATTRIBUTE_TOTAL_SIZE, 3);
       ComPtr<IStream> s;
       DWORD optimal = 0;
       return r.resources->CreateResource(attributes.get(), s.put(), &optimal, nullptr);
     }},
    {"IStream.Read", "file",
     [](Reach& r) {
       // Larger than the file: "file data" is 9 bytes, so 16 would hold all of it in one read.
       char buffer[16];
       ULONG read = 0;
       return ReadStream(r)->Read(buffer, sizeof buffer, &read);
     }},
    {"IStream.Stat", "file",
     [](Reach& r) {
       STATSTG stat{};
       // STATFLAG_NONAME leaves the name out of the result, so there is no string to free.
       return ReadStream(r)->Stat(&stat, STATFLAG_NONAME);
     }},
    {"IStream.Write", "folder",
     [](Reach& r) {
       ULONG written = 0;
       // Sends all 3 bytes announced as the object's size.
       return NewObjectStream(r)->Write("new", 3, &written);
     }},
    {"IStream.Commit", "folder",
     [](Reach& r) {
       // Held in a variable because the write and the commit must reach the same stream.
       auto stream = NewObjectStream(r);
       ULONG written = 0;
       // All 3 announced bytes are written before the commit, so a short object cannot be the
       // reason it fails.
       EXPECT_EQ(stream->Write("new", 3, &written), S_OK);
       return stream->Commit(STGC_DEFAULT);
     }},
    {"IPortableDeviceDataStream.GetObjectID", "file",
     [](Reach& r) {
       ComPtr<IPortableDeviceDataStream> data;
       // The stream pointer is a temporary; the queried interface holds its own reference and
       // keeps the stream alive for the call below.
       EXPECT_EQ(ReadStream(r).As(&data), S_OK);
       LPWSTR id = nullptr;
       const HRESULT hr = data->GetObjectID(&id);
       CoTaskMemFree(id);
       return hr;
     }},
    {"IPortableDeviceCapabilities.GetSupportedCommands", "",
     [](Reach& r) {
       ComPtr<IPortableDeviceKeyCollection> k;
       return r.capabilities->GetSupportedCommands(k.put());
     }},
    {"IPortableDeviceCapabilities.GetCommandOptions", "",
     [](Reach& r) {
       ComPtr<IPortableDeviceValues> o;
       return r.capabilities->GetCommandOptions(WPD_COMMAND_OBJECT_MANAGEMENT_DELETE_OBJECTS, o.put());
     }},
    {"IPortableDeviceCapabilities.GetFunctionalCategories", "",
     [](Reach& r) {
       ComPtr<IPortableDevicePropVariantCollection> c;
       return r.capabilities->GetFunctionalCategories(c.put());
     }},
    {"IPortableDeviceCapabilities.GetFunctionalObjects", "",
     [](Reach& r) {
       ComPtr<IPortableDevicePropVariantCollection> c;
       return r.capabilities->GetFunctionalObjects(WPD_FUNCTIONAL_CATEGORY_STORAGE, c.put());
     }},
    {"IPortableDeviceCapabilities.GetSupportedContentTypes", "",
     [](Reach& r) {
       ComPtr<IPortableDevicePropVariantCollection> c;
       return r.capabilities->GetSupportedContentTypes(WPD_FUNCTIONAL_CATEGORY_STORAGE, c.put());
     }},
    {"IPortableDeviceCapabilities.GetSupportedFormats", "",
     [](Reach& r) {
       ComPtr<IPortableDevicePropVariantCollection> c;
       return r.capabilities->GetSupportedFormats(WPD_CONTENT_TYPE_IMAGE, c.put());
     }},
    {"IPortableDeviceCapabilities.GetSupportedEvents", "",
     [](Reach& r) {
       ComPtr<IPortableDevicePropVariantCollection> c;
       return r.capabilities->GetSupportedEvents(c.put());
     }},
    {"IPortableDeviceCapabilities.GetEventOptions", "",
     [](Reach& r) {
       ComPtr<IPortableDeviceValues> o;
       return r.capabilities->GetEventOptions(WPD_EVENT_OBJECT_ADDED, o.put());
     }},
    {"IPortableDeviceManager.GetDeviceFriendlyName", "",
     [](Reach& r) { return NameQuery(r.device, &IPortableDeviceManager::GetDeviceFriendlyName); }},
    {"IPortableDeviceManager.GetDeviceManufacturer", "",
     [](Reach& r) { return NameQuery(r.device, &IPortableDeviceManager::GetDeviceManufacturer); }},
    {"IPortableDeviceManager.GetDeviceDescription", "",
     [](Reach& r) { return NameQuery(r.device, &IPortableDeviceManager::GetDeviceDescription); }},
};

// GoogleTest finds this by argument-dependent lookup and prints the call name in failure messages
// instead of the raw bytes of the struct. It must stay in the namespace of FaultCase.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.call; }

class FaultInjectionTest : public ServiceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultInjectionTest, OperationAnswersTheInjectedCode) {
  const FaultCase& c = GetParam();
  // Opening has to succeed with the fault in place, so no row of the table may name
  // IPortableDevice.Open.
  auto device = OpenDevice(AttachManifest(FaultManifest(c.call, c.object, "E_WPD_DEVICE_IS_HUNG")));
  ASSERT_TRUE(device);
  Reach reach{device.get(), nullptr, nullptr, nullptr, nullptr};
  // The objects a case needs are fetched unless the fault sits on fetching them.
  const std::string_view call = c.call;
  // Comparing a string_view compares the text, not the pointers. For "IPortableDevice.Content" the
  // whole block is skipped and only the capabilities are fetched; for
  // "IPortableDeviceContent.Transfer" just the resources stay null.
  if (call != "IPortableDevice.Content") {
    // ASSERT ends the test here, so a row does not run with an interface that failed to arrive.
    ASSERT_EQ(ContentOf(device.get()).As(&reach.content), S_OK);
    if (call != "IPortableDeviceContent.Properties") {
      ASSERT_EQ(reach.content->Properties(reach.properties.put()), S_OK);
    }
    if (call != "IPortableDeviceContent.Transfer") {
      ASSERT_EQ(reach.content->Transfer(reach.resources.put()), S_OK);
    }
  }
  // Stands outside the content block because capabilities do not depend on content: the Content
  // row still gets them.
  if (call != "IPortableDevice.Capabilities") {
    ASSERT_EQ(device->Capabilities(reach.capabilities.put()), S_OK);
  }
  EXPECT_EQ(c.invoke(reach), kInjected);
}

// Test names may hold only letters, digits and underscores, so "IStream.Read" becomes
// "IStream_Read". The interface part keeps equal method names apart.
INSTANTIATE_TEST_SUITE_P(Operations, FaultInjectionTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.call;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
});

class FaultInjectionOpenTest : public ServiceTest {};

TEST_F(FaultInjectionOpenTest, OpenAnswersTheInjectedCodeAndLeavesTheDeviceClosed) {
  const auto id = AttachManifest(FaultManifest("IPortableDevice.Open", "", "E_WPD_DEVICE_IS_HUNG"));
  ComPtr<IPortableDevice> device;
  // The device is created by hand because the answer of Open itself is under test.
  ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(device.put())), S_OK);
  EXPECT_EQ(device->Open(id.c_str(), ClientInfo().get()), kInjected);
  ComPtr<IPortableDeviceContent> content;
  // A failed Open must leave no session behind, so the next call answers as on a device that was
  // not opened.
  EXPECT_EQ(device->Content(content.put()), E_WPD_DEVICE_NOT_OPEN);
}

// An injected success code is answered after the work is done.
TEST_F(FaultInjectionOpenTest, InjectedSuccessCodeComesAfterTheWork) {
  // The fault carries S_FALSE, a success code, so the delete is expected to take place and only
  // its answer to change.
  auto device = OpenDevice(AttachManifest(FaultManifest("IPortableDeviceContent.Delete", "file", "S_FALSE")));
  ASSERT_TRUE(device);
  EXPECT_EQ(ContentOf(device.get())->Delete(0, IdCollection({u"file"}).get(), nullptr), S_FALSE);
  // The storage started with "folder" and "file"; only the folder is left, which shows that the
  // file was really deleted.
  EXPECT_EQ(Children(device.get(), u"storage"), std::vector<std::u16string>{u"folder"});
}

}  // namespace
}  // namespace service_tests
