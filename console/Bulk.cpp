// Menu entries that read or write properties of many objects in one bulk operation. The service
// runs the operation on its own thread and reports through TGetBulkValuesCallback; the menu
// thread waits on BulkDoneEvent until the end callback signals it.
#include <new>
#include <string>

#include "console/Tolvern.h"

namespace tolvern {

namespace {

std::u16string Decimal(unsigned long value) { return platform::FromUtf8(std::to_string(value)); }

// The callback of one bulk operation. It holds the program's slot of BulkDoneEvent, which the
// menu thread fills before Start and empties only after OnEnd has signalled it.
class TGetBulkValuesCallback : public platform::ComObject<IPortableDevicePropertiesBulkCallback> {
 public:
  // writes: the operation writes values, and each object's values are its results.
  TGetBulkValuesCallback(const platform::UniqueHandle& doneEvent, bool writes)
      : doneEvent_(doneEvent), writes_(writes) {}

  HRESULT OnStart(REFGUID context) override {
    WriteLine(u"*** BULK Property operation starting, context = " + GuidText(context));
    return S_OK;
  }

  HRESULT OnProgress(REFGUID context, IPortableDeviceValuesCollection* results) override {
    const OutputBatch batch;
    DWORD count = 0;
    HRESULT hr = results->GetCount(&count);
    if (FAILED(hr)) return hr;
    // The batch's lines go out together; a report of a failure follows the lines before it.
    lines_ << std::string_view("Received next batch of ") << std::to_string(count)
           << std::string_view(" object value elements..., context = ") << context;
    lines_.EndLine();
    hr = S_OK;
    for (DWORD i = 0; i < count; ++i) {
      ComPtr<IPortableDeviceValues> values;
      hr = results->GetAt(i, values.put());
      if (FAILED(hr)) {
        lines_.Write();
        PrintHResult(u"Failed to get IPortableDeviceValues from IPortableDeviceValuesCollection at index \"" +
                         Decimal(i) + u"\"",
                     hr);
        continue;
      }
      AddObjectProperties(lines_, values.get());
      if (writes_) {
        lines_.Write();
        ReportRefusedName(values.get());
      }
      lines_.EndLine();
    }
    lines_.Write();
    return hr;
  }

  HRESULT OnEnd(REFGUID context, HRESULT status) override {
    {
      const OutputBatch batch;
      WriteLine(u"*** BULK Property operation ending, context = " + GuidText(context));
      // The same text as a failure report shows for the code, after "$" and the eight digits.
      const std::u16string report = HResultText(u"", status);
      WriteLine(u"    status = " + report.substr(report.find(u'$')));
    }
    if (doneEvent_) SetEvent(doneEvent_.get());
    return S_OK;
  }

 private:
  // A name the device refused for an object, as the single rename reports it.
  static void ReportRefusedName(IPortableDeviceValues* results) {
    HRESULT result = S_OK;
    if (FAILED(results->GetErrorValue(WPD_OBJECT_NAME, &result)) || SUCCEEDED(result)) return;
    std::u16string objectId;  // empty when the results lack it
    FetchStringProperty(results, WPD_OBJECT_ID, objectId);
    PrintHResult(u"Failed to set properties for object \"" + objectId + u"\"", result);
  }

  const platform::UniqueHandle& doneEvent_;
  const bool writes_;
  // The lines of a batch, kept with their room from one batch to the next.
  LineBuffer lines_;
};

// The bulk interface of the device; reports and gives nothing when the device or its driver
// has none.
ComPtr<IPortableDevicePropertiesBulk> PrepareBulk(IPortableDevice* device, ComPtr<IPortableDeviceContent>& content) {
  ComPtr<IPortableDevicePropertiesBulk> bulk;
  ComPtr<IPortableDeviceProperties> properties;
  if (FAILED(GetContent(device, content)) || FAILED(GetProperties(content.get(), properties))) return bulk;
  const HRESULT hr = properties.As(&bulk);
  if (FAILED(hr)) PrintHResult(u"This driver does not support BULK property operations.", hr);
  return bulk;
}

// Starts a queued operation and waits, without a time limit, until its end has been printed.
// queued is the result of the queueing call.
void RunAndWait(IPortableDevicePropertiesBulk* bulk, HRESULT queued, const GUID& context, ProgramState& state) {
  if (FAILED(queued)) {
    PrintHResult(u"QueueGetValuesByObjectList Failed", queued);
  } else {
    state.BulkDoneEvent.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!state.BulkDoneEvent) {
      PrintHResult(u"Failed to create the global event handle to wait on for the bulk operation. Aborting operation",
                   queued);
    } else {
      const HRESULT hr = bulk->Start(context);
      if (FAILED(hr))
        PrintHResult(u"Failed to start property operation", hr);
      else
        WaitForSingleObject(state.BulkDoneEvent.get(), INFINITE);
    }
  }
  state.BulkDoneEvent.Reset();
}

// The callback of one operation; reports and gives nothing when memory runs out.
ComPtr<TGetBulkValuesCallback> NewCallback(ProgramState& state, const char16_t* failure, bool writes = false) {
  try {
    return platform::MakeCom<TGetBulkValuesCallback>(state.BulkDoneEvent, writes);
  } catch (const std::bad_alloc&) {
    PrintHResult(failure, E_OUTOFMEMORY);
    return nullptr;
  }
}

HRESULT CreateKeys(ComPtr<IPortableDeviceKeyCollection>& keys) {
  const HRESULT hr =
      CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(keys.put()));
  if (FAILED(hr))
    PrintHResult(u"Failed to CoCreate IPortableDeviceKeyCollection to hold the property keys to read", hr);
  return hr;
}

// Asks for the new name of every object, "DEVICE" first, and collects the sets to write. Gives
// S_OK when every object has its name; a failure or a cancellation is reported here.
HRESULT CollectNewNames(IPortableDevicePropVariantCollection* objectIds, IPortableDeviceValuesCollection* changes) {
  DWORD count = 0;
  HRESULT hr = objectIds->GetCount(&count);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get number of objectIDs from IPortableDevicePropVariantCollection", hr);
    return hr;
  }
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IPortableDeviceValues> values;
    hr = CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(values.put()));
    if (hr != S_OK) {
      PrintHResult(u"Failed to CoCreate CLSID_PortableDeviceValues", hr);
      break;
    }
    platform::PropVariantHolder objectId;
    hr = objectIds->GetAt(i, objectId.get());
    if (hr != S_OK) {
      PrintHResult(u"Failed to get next Object ID from list", hr);
      break;
    }
    hr = values->SetStringValue(WPD_OBJECT_ID, objectId->vt == VT_LPWSTR ? objectId->pwszVal : nullptr);
    if (hr != S_OK) {
      PrintHResult(u"Failed to set WPD_OBJECT_ID", hr);
      break;
    }
    // An empty name cancels; the end of input cancels without a word, as it ends the program.
    std::u16string newName;
    const bool answered = Ask("NewName" + std::to_string(i), newName);
    if (!answered || newName.empty()) {
      if (answered) WriteLine("The operation was cancelled.");
      hr = E_ABORT;
      break;
    }
    hr = values->SetStringValue(WPD_OBJECT_NAME, newName.c_str());
    if (hr != S_OK) {
      PrintHResult(u"Failed to set WPD_OBJECT_NAME", hr);
      break;
    }
    hr = changes->Add(values.get());
    if (hr != S_OK) {
      PrintHResult(u"Failed to add values to collection", hr);
      break;
    }
  }
  return hr;
}

}  // namespace

void BulkReadAllObjects(IPortableDevice* device, ProgramState& state) {
  ComPtr<IPortableDeviceContent> content;
  const ComPtr<IPortableDevicePropertiesBulk> bulk = PrepareBulk(device, content);
  if (!bulk) return;
  ComPtr<IPortableDeviceKeyCollection> keys;
  if (FAILED(CreateKeys(keys))) return;
  AddObjectKeySet(keys.get());
  const auto callback = NewCallback(state, u"Failed to allocate memory for TGetBulkValuesCallback object");
  if (!callback) return;
  ComPtr<IPortableDevicePropVariantCollection> objectIds;
  if (FAILED(CollectAllObjectIds(content.get(), objectIds))) return;
  GUID context{};
  const HRESULT hr = bulk->QueueGetValuesByObjectList(objectIds.get(), keys.get(), callback.get(), &context);
  RunAndWait(bulk.get(), hr, context, state);
}

void BulkRenameAllObjects(IPortableDevice* device, ProgramState& state) {
  ComPtr<IPortableDeviceContent> content;
  const ComPtr<IPortableDevicePropertiesBulk> bulk = PrepareBulk(device, content);
  if (!bulk) return;
  ComPtr<IPortableDeviceValuesCollection> changes;
  HRESULT hr = CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(changes.put()));
  if (FAILED(hr)) return PrintHResult(u"Failed to CoCreate CLSID_PortableDeviceValuesCollection", hr);
  const auto callback = NewCallback(state, u"Failed to allocate TGetBulkValuesCallback", true);
  if (!callback) return;
  ComPtr<IPortableDevicePropVariantCollection> objectIds;
  if (FAILED(CollectAllObjectIds(content.get(), objectIds))) return;
  if (CollectNewNames(objectIds.get(), changes.get()) != S_OK) return;
  GUID context{};
  hr = bulk->QueueSetValuesByObjectList(changes.get(), callback.get(), &context);
  RunAndWait(bulk.get(), hr, context, state);
}

void BulkReadByFormat(IPortableDevice* device, ProgramState& state) {
  ComPtr<IPortableDeviceContent> content;
  const ComPtr<IPortableDevicePropertiesBulk> bulk = PrepareBulk(device, content);
  if (!bulk) return;
  ComPtr<IPortableDeviceKeyCollection> keys;
  if (FAILED(CreateKeys(keys))) return;
  for (const PROPERTYKEY& key : {WPD_OBJECT_PARENT_ID, WPD_OBJECT_NAME, WPD_OBJECT_ORIGINAL_FILE_NAME,
                                 WPD_OBJECT_PERSISTENT_UNIQUE_ID, WPD_OBJECT_FORMAT, WPD_OBJECT_CONTENT_TYPE})
    AddKeyReported(keys.get(), key);
  const auto callback = NewCallback(state, u"Failed to allocate memory for TGetBulkValuesCallback object");
  if (!callback) return;
  GUID context{};
  const HRESULT hr = bulk->QueueGetValuesByObjectFormat(WPD_OBJECT_FORMAT_MP3, WPD_DEVICE_OBJECT_ID, 100, keys.get(),
                                                        callback.get(), &context);
  RunAndWait(bulk.get(), hr, context, state);
}

}  // namespace tolvern
