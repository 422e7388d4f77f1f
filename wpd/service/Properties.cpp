// Properties of a device's objects (IPortableDeviceProperties) and, for a device that offers
// it, the bulk interface (IPortableDevicePropertiesBulk) on the same object.
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>

#include "wpd/service/ServiceContext.h"
#include "wpd/service/ServiceObjects.h"
#include "wpd/service/ValueConversion.h"
#include "wpd/service/ValueSets.h"

namespace wpd::service {
namespace {

// Objects per OnProgress call of a bulk operation.
constexpr std::size_t kBulkBatchSize = 10;

// The values of the listed keys in the order asked (every key the object has when keys is
// null). A key the object lacks comes back as VT_ERROR ERROR_NOT_FOUND and makes the result
// S_FALSE.
// The driver writes into result, which keeps its room when the caller keeps it.
HRESULT ReadValues(DeviceDriver& driver, const std::u16string& objectId, const KeyList* keys, PropertySet& result) {
  result.clear();
  const HRESULT hr = driver.GetValues(objectId, keys, result);
  if (FAILED(hr)) return hr;
  if (!keys) return S_OK;
  // A driver that has every key answers in the order asked: its values are the result.
  if (result.size() == keys->size() &&
      std::equal(result.begin(), result.end(), keys->begin(),
                 [](const auto& entry, const PROPERTYKEY& key) { return entry.first == key; }))
    return S_OK;
  PropertySet values = std::move(result);
  HRESULT answer = S_OK;
  result.clear();
  result.reserve(keys->size());
  for (const PROPERTYKEY& key : *keys) {
    auto found = std::find_if(values.begin(), values.end(), [&](const auto& entry) { return entry.first == key; });
    if (found != values.end()) {
      result.emplace_back(key, std::move(found->second));
    } else {
      result.emplace_back(key, ErrorCode{HRESULT_FROM_WIN32(ERROR_NOT_FOUND)});
      answer = S_FALSE;
    }
  }
  return answer;
}

// The keys of a collection: the service's own collection shares them without a copy, which a
// read of the same keys for object after object would otherwise make each time. The collection
// read last on this thread is known again by its stamp, without its lock. keys stays valid until
// the next call on this thread.
HRESULT SharedKeys(IPortableDeviceKeyCollection* collection, const KeyList*& keys) {
  thread_local struct {
    const PortableDeviceKeyCollection* collection = nullptr;  // nullptr: a copy of a foreign one
    std::uint64_t stamp = 0;
    std::shared_ptr<const KeyList> keys;
  } last;
  if (typeid(*collection) == typeid(PortableDeviceKeyCollection)) {
    auto* own = static_cast<PortableDeviceKeyCollection*>(collection);
    if (own != last.collection || own->Stamp() != last.stamp) {
      std::uint64_t stamp = 0;
      std::shared_ptr<const KeyList> shared = own->Share(&stamp);
      last.keys = std::move(shared);
      last.collection = own;
      last.stamp = stamp;
    }
    keys = last.keys.get();
    return S_OK;
  }
  return GuardAllocation([&] {
    auto copy = std::make_shared<KeyList>();
    if (const HRESULT hr = FromKeyCollection(collection, *copy); FAILED(hr)) return hr;
    last.keys = std::move(copy);
    last.collection = nullptr;
    keys = last.keys.get();
    return S_OK;
  });
}

// Codes by which a device says that it, not one of its objects, cannot be reached.
bool IsDeviceFailure(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED) || hr == HRESULT_FROM_WIN32(ERROR_NOT_CONNECTED) ||
         hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_NOT_READY) ||
         hr == E_WPD_DEVICE_NOT_OPEN;
}

// The objects of a bulk operation: identifiers of its own, or the client's collection of them,
// shared rather than copied (a list of a whole device is large) and unchanged by what the client
// does with its collection afterwards.
class ObjectIdList {
 public:
  // E_INVALIDARG when an item is no identifier.
  HRESULT Take(IPortableDevicePropVariantCollection* collection) {
    auto* own = dynamic_cast<PortableDevicePropVariantCollection*>(collection);
    if (!own) return FromStringCollection(collection, ids_);
    std::shared_ptr<const PropVariantItems> shared = own->Share();
    for (const PROPVARIANT& item : shared->values)
      if (item.vt != VT_LPWSTR || !item.pwszVal) return E_INVALIDARG;
    shared_ = std::move(shared);
    return S_OK;
  }
  void push_back(std::u16string id) { ids_.push_back(std::move(id)); }
  std::size_t size() const { return shared_ ? shared_->values.size() : ids_.size(); }
  std::u16string operator[](std::size_t i) const { return shared_ ? shared_->values[i].pwszVal : ids_[i]; }

 private:
  std::vector<std::u16string> ids_;
  std::shared_ptr<const PropVariantItems> shared_;
};

// One queued bulk operation, from its queueing call to its OnEnd.
struct BulkOperation {
  enum class Kind { GetByList, GetByFormat, SetByList } kind;
  GUID context{};
  ObjectIdList objectIds;           // GetByList; SetByList with writes
  std::vector<PropertySet> writes;  // SetByList, one set per object
  std::optional<KeyList> keys;      // the keys to read; every key when empty
  GUID format{};                    // GetByFormat
  std::u16string parentId;
  DWORD depth = 0;
  ComPtr<IPortableDevicePropertiesBulkCallback> callback;
  std::atomic<bool> cancelled{false};
};

class PortableDeviceProperties final
    : public platform::ComObject<IPortableDeviceProperties, IPortableDevicePropertiesBulk> {
 public:
  explicit PortableDeviceProperties(SessionPtr session) : session_(std::move(session)) {}

  // The bulk interface exists only on devices that offer it.
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (riid == IID_IPortableDevicePropertiesBulk) {
      bool bulk = false;
      {
        std::lock_guard lock(session_->driver->mutex());
        bulk = session_->driver->SupportsBulk();
      }
      if (!bulk) {
        if (ppvObject) *ppvObject = nullptr;
        return ppvObject ? E_NOINTERFACE : E_POINTER;
      }
    }
    return ComObject::QueryInterface(riid, ppvObject);
  }

  // --- IPortableDeviceProperties

  HRESULT GetSupportedProperties(LPCWSTR pszObjectID, IPortableDeviceKeyCollection** ppKeys) override {
    if (!pszObjectID || !ppKeys) return E_POINTER;
    *ppKeys = nullptr;
    const std::u16string objectId = pszObjectID;
    return DeviceCall(*session_, "IPortableDeviceProperties.GetSupportedProperties", objectId, Access::Read, [&] {
      PropertySet values;
      const HRESULT hr = session_->driver->GetValues(objectId, nullptr, values);
      if (FAILED(hr)) return hr;
      KeyList keys;
      keys.reserve(values.size());
      for (const auto& entry : values) keys.push_back(entry.first);
      *ppKeys = ToKeyCollection(keys).detach();
      return S_OK;
    });
  }

  HRESULT GetPropertyAttributes(LPCWSTR pszObjectID, REFPROPERTYKEY Key,
                                IPortableDeviceValues** ppAttributes) override {
    if (!pszObjectID || !ppAttributes) return E_POINTER;
    *ppAttributes = nullptr;
    const std::u16string objectId = pszObjectID;
    return DeviceCall(*session_, "IPortableDeviceProperties.GetPropertyAttributes", objectId, Access::Read, [&] {
      PropertySet attributes;
      const HRESULT hr = session_->driver->GetPropertyAttributes(objectId, Key, attributes);
      if (FAILED(hr)) return hr;
      *ppAttributes = ToValues(attributes).detach();
      return hr;
    });
  }

  HRESULT GetValues(LPCWSTR pszObjectID, IPortableDeviceKeyCollection* pKeys,
                    IPortableDeviceValues** ppValues) override {
    if (!pszObjectID || !ppValues) return E_POINTER;
    *ppValues = nullptr;
    const KeyList* keys = nullptr;
    if (pKeys)
      if (const HRESULT hr = SharedKeys(pKeys, keys); FAILED(hr)) return hr;
    // Read object after object, the identifier goes into the room of the one before. No call
    // below runs client code that could come back here on this thread.
    thread_local std::u16string objectId;
    objectId.assign(pszObjectID, platform::TextLength(pszObjectID));
    return DeviceCall(*session_, "IPortableDeviceProperties.GetValues", objectId, Access::Read, [&] {
      thread_local PropertySet values;  // its room kept from object to object
      const HRESULT hr = ReadValues(*session_->driver, objectId, keys, values);
      if (FAILED(hr)) return hr;
      *ppValues = ToValues(values).detach();
      return hr;
    });
  }

  HRESULT SetValues(LPCWSTR pszObjectID, IPortableDeviceValues* pValues, IPortableDeviceValues** ppResults) override {
    if (!pszObjectID || !pValues) return E_POINTER;
    if (ppResults) *ppResults = nullptr;
    PropertySet values;
    if (const HRESULT hr = FromValues(pValues, values); FAILED(hr)) return hr;
    const std::u16string objectId = pszObjectID;
    return DeviceCall(*session_, "IPortableDeviceProperties.SetValues", objectId, Access::Write, [&] {
      PropertySet results;
      const HRESULT hr = session_->driver->SetValues(objectId, values, results);
      if (FAILED(hr)) return hr;
      if (ppResults) *ppResults = ToValues(results).detach();
      return hr;
    });
  }

  // No device of this service removes single properties from an object.
  HRESULT Delete(LPCWSTR pszObjectID, IPortableDeviceKeyCollection* pKeys) override {
    if (!pszObjectID || !pKeys) return E_POINTER;
    return DeviceCall(*session_, "IPortableDeviceProperties.Delete", pszObjectID, Access::Write,
                      [] { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); });
  }

  HRESULT Cancel() override {
    return DeviceCall(*session_, "IPortableDeviceProperties.Cancel", {}, Access::Read, [] { return S_OK; });
  }

  // --- IPortableDevicePropertiesBulk

  HRESULT QueueGetValuesByObjectList(IPortableDevicePropVariantCollection* pObjectIDs,
                                     IPortableDeviceKeyCollection* pKeys,
                                     IPortableDevicePropertiesBulkCallback* pCallback, GUID* pContext) override {
    if (!pObjectIDs || !pCallback || !pContext) return E_POINTER;
    *pContext = GUID_NULL;
    auto operation = NewOperation(BulkOperation::Kind::GetByList, pCallback);
    if (const HRESULT hr = GuardAllocation([&] { return operation->objectIds.Take(pObjectIDs); }); FAILED(hr))
      return hr;
    if (const HRESULT hr = ReadKeys(pKeys, operation->keys); FAILED(hr)) return hr;
    return Queue("IPortableDevicePropertiesBulk.QueueGetValuesByObjectList", {}, Access::Read, operation, pContext);
  }

  HRESULT QueueGetValuesByObjectFormat(REFGUID pguidObjectFormat, LPCWSTR pszParentObjectID, DWORD dwDepth,
                                       IPortableDeviceKeyCollection* pKeys,
                                       IPortableDevicePropertiesBulkCallback* pCallback, GUID* pContext) override {
    if (!pszParentObjectID || !pCallback || !pContext) return E_POINTER;
    *pContext = GUID_NULL;
    auto operation = NewOperation(BulkOperation::Kind::GetByFormat, pCallback);
    operation->format = pguidObjectFormat;
    operation->parentId = pszParentObjectID;
    operation->depth = dwDepth;
    if (const HRESULT hr = ReadKeys(pKeys, operation->keys); FAILED(hr)) return hr;
    return Queue("IPortableDevicePropertiesBulk.QueueGetValuesByObjectFormat", operation->parentId, Access::Read,
                 operation, pContext);
  }

  HRESULT QueueSetValuesByObjectList(IPortableDeviceValuesCollection* pObjectValues,
                                     IPortableDevicePropertiesBulkCallback* pCallback, GUID* pContext) override {
    if (!pObjectValues || !pCallback || !pContext) return E_POINTER;
    *pContext = GUID_NULL;
    auto operation = NewOperation(BulkOperation::Kind::SetByList, pCallback);
    DWORD count = 0;
    if (const HRESULT hr = pObjectValues->GetCount(&count); FAILED(hr)) return hr;
    for (DWORD i = 0; i < count; ++i) {
      ComPtr<IPortableDeviceValues> values;
      if (const HRESULT hr = pObjectValues->GetAt(i, values.put()); FAILED(hr)) return hr;
      PropertySet set;
      if (const HRESULT hr = FromValues(values.get(), set); FAILED(hr)) return hr;
      // Each set names its object with WPD_OBJECT_ID; the other values are written.
      auto id = std::find_if(set.begin(), set.end(), [](const auto& entry) { return entry.first == WPD_OBJECT_ID; });
      if (id == set.end() || !id->second.get<std::u16string>()) return E_INVALIDARG;
      operation->objectIds.push_back(*id->second.get<std::u16string>());
      set.erase(id);
      operation->writes.push_back(std::move(set));
    }
    return Queue("IPortableDevicePropertiesBulk.QueueSetValuesByObjectList", {}, Access::Write, operation, pContext);
  }

  HRESULT Start(REFGUID pContext) override {
    return DeviceCall(*session_, "IPortableDevicePropertiesBulk.Start", {}, Access::Read, [&]() -> HRESULT {
      std::shared_ptr<BulkOperation> operation;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(pContext);
        if (it == pending_.end()) return E_INVALIDARG;
        operation = std::move(it->second);
        pending_.erase(it);
        running_[pContext] = operation;
      }
      ComPtr<PortableDeviceProperties> self(this);
      std::lock_guard lock(session_->workersMutex);
      session_->workers.emplace_back([self, operation] { self->Run(*operation); });
      return S_OK;
    });
  }

  // A queued operation is dropped; a running one stops before its next batch.
  HRESULT Cancel(REFGUID pContext) override {
    return DeviceCall(*session_, "IPortableDevicePropertiesBulk.Cancel", {}, Access::Read, [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (pending_.erase(pContext)) return S_OK;
      auto it = running_.find(pContext);
      if (it == running_.end()) return E_INVALIDARG;
      it->second->cancelled = true;
      return S_OK;
    });
  }

 private:
  std::shared_ptr<BulkOperation> NewOperation(BulkOperation::Kind kind,
                                              IPortableDevicePropertiesBulkCallback* callback) {
    auto operation = std::make_shared<BulkOperation>();
    operation->kind = kind;
    operation->callback = ComPtr<IPortableDevicePropertiesBulkCallback>(callback);
    return operation;
  }

  static HRESULT ReadKeys(IPortableDeviceKeyCollection* collection, std::optional<KeyList>& keys) {
    if (!collection) return S_OK;
    keys.emplace();
    return FromKeyCollection(collection, *keys);
  }

  HRESULT Queue(OperationName name, std::u16string_view objectId, Access access,
                std::shared_ptr<BulkOperation> operation, GUID* pContext) {
    return DeviceCall(*session_, name, objectId, access, [&] {
      operation->context = ServiceContext::Current().NewGuid();
      std::lock_guard lock(mutex_);
      pending_[operation->context] = operation;
      *pContext = operation->context;
      return S_OK;
    });
  }

  // The service thread of one operation: OnStart, OnProgress per batch, exactly one OnEnd.
  void Run(BulkOperation& operation) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IPortableDevicePropertiesBulkCallback> callback = std::move(operation.callback);
    HRESULT status = callback->OnStart(operation.context);
    if (SUCCEEDED(status))
      status = Guarded("IPortableDevicePropertiesBulk.Start", [&] { return Work(operation, *callback); });
    {
      std::lock_guard lock(mutex_);
      running_.erase(operation.context);
    }
    callback->OnEnd(operation.context, SUCCEEDED(status) ? S_OK : status);
    callback.reset();
    if (SUCCEEDED(com)) CoUninitialize();
  }

  HRESULT Work(BulkOperation& operation, IPortableDevicePropertiesBulkCallback& callback) {
    DeviceDriver& driver = *session_->driver;
    if (operation.kind == BulkOperation::Kind::GetByFormat) {
      std::lock_guard lock(driver.mutex());
      if (const HRESULT hr = FindByFormat(operation, operation.parentId, 0); FAILED(hr)) return hr;
    }
    const auto& ids = operation.objectIds;
    // The code every object failed with so far (S_OK while none failed, E_FAIL once two differ),
    // and whether any object succeeded or failed with a code of the device itself.
    HRESULT sameFailure = S_OK;
    bool anySucceeded = false, deviceFailureSeen = false;
    // For writes: the code every refused object was refused with (S_OK while none was, E_FAIL
    // once two differ). An object is refused when it failed or when one of its values was.
    HRESULT refusal = S_OK;
    for (std::size_t first = 0; first < ids.size(); first += kBulkBatchSize) {
      if (operation.cancelled) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
      if (!session_->open) return E_WPD_DEVICE_NOT_OPEN;
      auto batch = NewValuesCollection();
      {
        std::lock_guard lock(driver.mutex());
        driver.BatchStarts();
        for (std::size_t i = first; i < std::min(ids.size(), first + kBulkBatchSize); ++i) {
          std::u16string id = ids[i];
          PropertySet values;
          HRESULT hr = operation.kind == BulkOperation::Kind::SetByList
                           ? driver.SetValues(id, operation.writes[i], values)
                           : ReadValues(driver, id, operation.keys ? &*operation.keys : nullptr, values);
          anySucceeded |= SUCCEEDED(hr);
          if (FAILED(hr)) {
            sameFailure = sameFailure == S_OK || sameFailure == hr ? hr : E_FAIL;
            deviceFailureSeen |= IsDeviceFailure(hr);
            // The object could not be reached: every key carries the failure.
            values.clear();
            if (operation.kind == BulkOperation::Kind::SetByList)
              for (const auto& entry : operation.writes[i]) values.emplace_back(entry.first, ErrorCode{hr});
            else if (operation.keys)
              for (const auto& key : *operation.keys) values.emplace_back(key, ErrorCode{hr});
          }
          if (operation.kind == BulkOperation::Kind::SetByList) {
            HRESULT refused = FAILED(hr) ? hr : S_OK;
            for (const auto& entry : values)
              if (const ErrorCode* code = entry.second.get<ErrorCode>(); code && FAILED(code->value) && refused == S_OK)
                refused = code->value;
            if (refused != S_OK) refusal = refusal == S_OK || refusal == refused ? refused : E_FAIL;
          }
          PropertySet result;
          result.reserve(values.size() + 1);
          result.emplace_back(WPD_OBJECT_ID, std::move(id));
          for (auto& entry : values)
            if (!(entry.first == WPD_OBJECT_ID)) result.push_back(std::move(entry));
          if (const HRESULT added = batch->Add(ToValues(result).get()); FAILED(added)) return added;
        }
      }
      if (const HRESULT hr = callback.OnProgress(operation.context, batch.get()); FAILED(hr)) return hr;
    }
    // Objects that failed on their own leave a read a success; a device that failed fails it.
    // Every object failing with one device code says so, and so does a device that no longer
    // answers for itself after some of its objects failed that way.
    if (!anySucceeded && IsDeviceFailure(sameFailure)) return sameFailure;
    if (deviceFailureSeen) {
      static const KeyList idKey{WPD_OBJECT_ID};
      PropertySet probe;
      std::lock_guard lock(driver.mutex());
      if (const HRESULT hr = driver.GetValues(WPD_DEVICE_OBJECT_ID, &idKey, probe); FAILED(hr)) return hr;
    }
    // A write that some object refused has not done what was asked, even where the others took it.
    return refusal;
  }

  // The objects of the format up to depth levels below the parent, each before its children.
  // Only a parent that cannot be listed fails the operation; a child that cannot be listed
  // simply has no objects below it.
  HRESULT FindByFormat(BulkOperation& operation, const std::u16string& parentId, DWORD level) {
    if (level >= operation.depth) return S_OK;
    DeviceDriver& driver = *session_->driver;
    std::vector<std::u16string> children;
    if (const HRESULT hr = driver.EnumChildren(parentId, children); FAILED(hr)) return level == 0 ? hr : S_OK;
    static const KeyList formatKey{WPD_OBJECT_FORMAT};
    for (const auto& child : children) {
      PropertySet values;
      if (SUCCEEDED(driver.GetValues(child, &formatKey, values))) {
        const Value* format = FindValue(values, WPD_OBJECT_FORMAT);
        if (format && format->get<GUID>() && *format->get<GUID>() == operation.format)
          operation.objectIds.push_back(child);
      }
      FindByFormat(operation, child, level + 1);  // deeper failures only leave objects out
    }
    return S_OK;
  }

  const SessionPtr session_;
  std::mutex mutex_;
  std::map<GUID, std::shared_ptr<BulkOperation>> pending_;
  std::map<GUID, std::shared_ptr<BulkOperation>> running_;
};

}  // namespace

ComPtr<IPortableDeviceProperties> MakeProperties(SessionPtr session) {
  return platform::MakeCom<PortableDeviceProperties>(std::move(session));
}

}  // namespace wpd::service
