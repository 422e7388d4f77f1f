// The content of an open device (IPortableDeviceContent2) and its object enumerator.
#include <algorithm>
#include <utility>

#include "wpd/service/ServiceContext.h"
#include "wpd/service/ServiceObjects.h"
#include "wpd/service/ValueConversion.h"

namespace wpd::service {
namespace {

using Children = std::shared_ptr<const std::vector<std::u16string>>;

// Most objects of a device are files, without children: their enumerators share one empty list.
Children SharedChildren(std::vector<std::u16string> children) {
  // Made once, on the first call, and kept until the process ends. Enumerators of different
  // devices run under different mutexes and may read it at the same time, which works because the
  // vector is const.
  static const Children none = std::make_shared<const std::vector<std::u16string>>();
  if (children.empty()) return none;
  return std::make_shared<const std::vector<std::u16string>>(std::move(children));
}

// The children of one object as they were when EnumObjects was called. Every method runs under
// the driver's mutex (DeviceCall), which also guards the position.
class ObjectEnumerator final : public platform::ComObject<IEnumPortableDeviceObjectIDs> {
 public:
  // A clone shares the list of children.
  ObjectEnumerator(SessionPtr session, std::u16string parentId, Children children, std::size_t position = 0)
      : session_(std::move(session)),
        parentId_(std::move(parentId)),
        children_(std::move(children)),
        position_(position) {}

  HRESULT Next(ULONG cObjects, LPWSTR* pObjIDs, ULONG* pcFetched) override {
    // Without pcFetched the client could not tell how many strings it got, so that pointer may be
    // left out just for a request of one, where S_OK or S_FALSE says it.
    if (!pObjIDs || (!pcFetched && cObjects != 1)) return E_POINTER;
    if (pcFetched) *pcFetched = 0;
    return DeviceCall(*session_, "IEnumPortableDeviceObjectIDs.Next", parentId_, Access::Read, [&]() -> HRESULT {
      // With 5 children, position_ at 3 and 4 asked for, count is min(4, 2) = 2: two strings,
      // position_ 5 and S_FALSE. The next call gets none and S_FALSE again. The subtraction is
      // unsigned, so it needs position_ to stay at or below the size.
      const std::size_t count = std::min<std::size_t>(cObjects, children_->size() - position_);
      std::size_t made = 0;
      try {
        // made counts the strings already handed over: when TaskString throws on the third, the
        // handler frees exactly two. After a batch that succeeds the strings belong to the client.
        for (; made < count; ++made) pObjIDs[made] = TaskString((*children_)[position_ + made]);
      } catch (...) {
        // A failed batch hands out nothing.
        while (made > 0) CoTaskMemFree(std::exchange(pObjIDs[--made], nullptr));
        throw;
      }
      // The position moves after the loop that can throw, so a batch that failed there can be
      // asked for again and starts at the same child.
      position_ += count;
      // An empty batch, at the end of the list or for a request of 0, is not reported to the
      // driver.
      if (count > 0) session_->driver->BatchStarts();
      if (pcFetched) *pcFetched = static_cast<ULONG>(count);
      return count == cObjects ? S_OK : S_FALSE;
    });
  }

  // Asking for more than is left moves to the end and gives S_FALSE. Capping the step keeps
  // position_ within the list, which the subtraction in Next relies on.
  HRESULT Skip(ULONG cObjects) override {
    return DeviceCall(*session_, "IEnumPortableDeviceObjectIDs.Skip", parentId_, Access::Read, [&] {
      const std::size_t count = std::min<std::size_t>(cObjects, children_->size() - position_);
      position_ += count;
      return count == cObjects ? S_OK : S_FALSE;
    });
  }

  HRESULT Reset() override {
    return DeviceCall(*session_, "IEnumPortableDeviceObjectIDs.Reset", parentId_, Access::Read, [&] {
      // Goes back to the start of the same snapshot. Children added or removed on the device since
      // then show up after a new EnumObjects.
      position_ = 0;
      return S_OK;
    });
  }

  HRESULT Clone(IEnumPortableDeviceObjectIDs** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // The clone starts at the current position and moves on its own from there. The position is
    // read under the driver's mutex, so a Next on another thread cannot change it meanwhile.
    return DeviceCall(*session_, "IEnumPortableDeviceObjectIDs.Clone", parentId_, Access::Read, [&] {
      *ppEnum = platform::MakeCom<ObjectEnumerator>(session_, parentId_, children_, position_).detach();
      return S_OK;
    });
  }

  HRESULT Cancel() override {
    return DeviceCall(*session_, "IEnumPortableDeviceObjectIDs.Cancel", parentId_, Access::Read, [] { return S_OK; });
  }

 private:
  const SessionPtr session_;
  // Passed to DeviceCall with each operation; the children are not looked up by it again.
  const std::u16string parentId_;
  const Children children_;
  // Index of the next child to hand out, from 0 to children_->size(), where the size means the
  // end. It is the one field that changes between calls.
  std::size_t position_;
};

// The enumerator of an object without children on a device that injects no faults: it answers
// as an empty list does, at once, without the driver. A walk makes one per file: they are recycled.
class NoChildren final : public platform::RecycledComObject<NoChildren, 8, IEnumPortableDeviceObjectIDs> {
 public:
  explicit NoChildren(SessionPtr session) : session_(std::move(session)) {}
  // Lets go of the session, so that an enumerator kept for reuse does not hold it alive. Renew has
  // to set the next one before any other method runs, since they all read session_->open.
  bool Retire() {
    session_.reset();
    return true;
  }
  void Renew(SessionPtr session) { session_ = std::move(session); }

  HRESULT Next(ULONG cObjects, LPWSTR* pObjIDs, ULONG* pcFetched) override {
    // The same pointer rules as in ObjectEnumerator::Next, so a client gets the same answers from
    // either enumerator.
    if (!pObjIDs || (!pcFetched && cObjects != 1)) return E_POINTER;
    if (pcFetched) *pcFetched = 0;
    // pObjIDs is not written to; the count of 0 and S_FALSE tell the client that there is nothing
    // to read or free.
    return Answer(cObjects);
  }
  HRESULT Skip(ULONG cObjects) override { return Answer(cObjects); }
  HRESULT Reset() override { return Answer(0); }
  HRESULT Clone(IEnumPortableDeviceObjectIDs** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // No DeviceCall stands in front of the methods of this class, so they check for a closed
    // session themselves.
    if (!session_->open) return E_WPD_DEVICE_NOT_OPEN;
    // Clone is the one method here that makes an object, so it alone needs Guarded; the driver's
    // mutex is not involved.
    return Guarded("IEnumPortableDeviceObjectIDs.Clone", [&] {
      *ppEnum = NoChildren::Make(session_).detach();
      return S_OK;
    });
  }
  HRESULT Cancel() override { return Answer(0); }

 private:
  // S_OK when nothing was asked for, S_FALSE otherwise: there is nothing to give.
  HRESULT Answer(ULONG asked) const {
    if (!session_->open) return E_WPD_DEVICE_NOT_OPEN;
    // Next(10) gives S_FALSE, Next(0) gives S_OK. Reset and Cancel ask for 0, so on an open
    // session they succeed.
    return asked == 0 ? S_OK : S_FALSE;
  }

  SessionPtr session_;
};

// The parent a new object goes to, for fault injection on its stream.
std::u16string ParentOf(const PropertySet& properties) {
  // A parent that is missing, or whose value is not text, gives an empty string instead of an
  // error; judging the properties is left to the driver.
  const Value* parent = FindValue(properties, WPD_OBJECT_PARENT_ID);
  const std::u16string* text = parent ? parent->get<std::u16string>() : nullptr;
  return text ? *text : std::u16string();
}

// The entry point to the objects of one open session. Its methods check pointers and clear their
// outputs first, then copy the client's collections and values, and only then enter DeviceCall or
// DeviceCallForAll, where the driver does the work. What it hands out (enumerators, properties,
// resources, write streams) gets its own copy of the session pointer and does not need this object
// to live on.
class PortableDeviceContent final : public platform::ComObject<IPortableDeviceContent2> {
 public:
  explicit PortableDeviceContent(SessionPtr session) : session_(std::move(session)) {}

  HRESULT EnumObjects(DWORD dwFlags, LPCWSTR pszParentObjectID, IPortableDeviceValues* pFilter,
                      IEnumPortableDeviceObjectIDs** ppEnum) override {
    (void)dwFlags;  // no flags are defined
    (void)pFilter;  // filters are ignored, as the interface allows
    if (!pszParentObjectID || !ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // A walk asks object after object: the identifier goes into the room of the one before. No
    // call below runs client code that could come back here on this thread.
    thread_local std::u16string parentId;
    parentId.assign(pszParentObjectID, platform::TextLength(pszParentObjectID));
    return DeviceCall(*session_, "IPortableDeviceContent.EnumObjects", parentId, Access::Read, [&] {
      std::vector<std::u16string> children;
      const HRESULT hr = session_->driver->EnumChildren(parentId, children);
      // On failure *ppEnum stays null, as set above.
      if (FAILED(hr)) return hr;
      // Most objects are files: their enumerators need nothing of the driver when it injects no
      // faults, not even the identifier.
      if (children.empty() && !session_->injectsFaults)
        *ppEnum = NoChildren::Make(session_).detach();
      else
        *ppEnum = MakeObjectEnumerator(session_, parentId, std::move(children)).detach();
      // Any success code of the driver becomes S_OK here, while the create and update methods pass
      // the driver's own code on.
      return S_OK;
    });
  }

  HRESULT Properties(IPortableDeviceProperties** ppProperties) override {
    if (!ppProperties) return E_POINTER;
    *ppProperties = nullptr;
    return DeviceCall(*session_, "IPortableDeviceContent.Properties", {}, Access::Read, [&] {
      *ppProperties = MakeProperties(session_).detach();
      return S_OK;
    });
  }

  HRESULT Transfer(IPortableDeviceResources** ppResources) override {
    if (!ppResources) return E_POINTER;
    *ppResources = nullptr;
    return DeviceCall(*session_, "IPortableDeviceContent.Transfer", {}, Access::Read, [&] {
      *ppResources = MakeResources(session_).detach();
      return S_OK;
    });
  }

  HRESULT CreateObjectWithPropertiesOnly(IPortableDeviceValues* pValues, LPWSTR* ppszObjectID) override {
    if (!pValues) return E_POINTER;
    if (ppszObjectID) *ppszObjectID = nullptr;
    PropertySet properties;
    // Reads the client's values before the driver's mutex is taken, so calls into the client's
    // object do not run under it.
    if (const HRESULT hr = FromValues(pValues, properties); FAILED(hr)) return hr;
    return DeviceCall(*session_, "IPortableDeviceContent.CreateObjectWithPropertiesOnly", ParentOf(properties),
                      Access::Write, [&] {
                        std::u16string objectId;
                        const HRESULT hr = session_->driver->CreateObject(properties, objectId);
                        // The identifier is optional: a client that passes no ppszObjectID still
                        // gets the object created.
                        if (SUCCEEDED(hr) && ppszObjectID) *ppszObjectID = TaskString(objectId);
                        return hr;
                      });
  }

  HRESULT CreateObjectWithPropertiesAndData(IPortableDeviceValues* pValues, IStream** ppData,
                                            DWORD* pdwOptimalWriteBufferSize, LPWSTR* ppszCookie) override {
    if (!pValues || !ppData) return E_POINTER;
    *ppData = nullptr;
    // Cleared before the first step that can fail, so that a client never finds a stale pointer to
    // free after an error.
    if (ppszCookie) *ppszCookie = nullptr;
    PropertySet properties;
    if (const HRESULT hr = FromValues(pValues, properties); FAILED(hr)) return hr;
    // Kept in a local because both the call and the stream made inside it need the parent.
    const std::u16string parentId = ParentOf(properties);
    return DeviceCall(
        *session_, "IPortableDeviceContent.CreateObjectWithPropertiesAndData", parentId, Access::Write, [&] {
          std::unique_ptr<DataWriter> writer;
          DWORD optimal = 0;
          const HRESULT hr = session_->driver->CreateObjectWithData(properties, writer, optimal);
          if (FAILED(hr)) return hr;
          // Success without a writer would leave the stream with nothing to write to, so it counts
          // as an error.
          if (!writer) return E_UNEXPECTED;
          // Owns the cookie until the end: if making the stream throws, the string is freed and
          // the client's pointer is still null.
          platform::TaskMemString cookie;
          if (ppszCookie)
            cookie.reset(TaskString(platform::FromUtf8(platform::GuidToString(ServiceContext::Current().NewGuid()))));
          auto stream = MakeWriteStream(session_, parentId, std::move(writer));
          // From here on nothing can throw, so the client gets the outputs together or not at all.
          if (pdwOptimalWriteBufferSize) *pdwOptimalWriteBufferSize = optimal;
          if (ppszCookie) *ppszCookie = cookie.release();
          *ppData = stream.detach();
          return hr;
        });
  }

  HRESULT Delete(DWORD dwOptions, IPortableDevicePropVariantCollection* pObjectIDs,
                 IPortableDevicePropVariantCollection** ppResults) override {
    if (!pObjectIDs) return E_POINTER;
    if (ppResults) *ppResults = nullptr;
    // Compared for equality, not tested as flags: any other value is refused before an object is
    // touched.
    if (dwOptions != PORTABLE_DEVICE_DELETE_NO_RECURSION && dwOptions != PORTABLE_DEVICE_DELETE_WITH_RECURSION)
      return E_INVALIDARG;
    std::vector<std::u16string> ids;
    if (const HRESULT hr = FromStringCollection(pObjectIDs, ids); FAILED(hr)) return hr;
    const bool recursive = dwOptions == PORTABLE_DEVICE_DELETE_WITH_RECURSION;
    // The lambda holds ids and recursive by reference, which works because ForEachObject runs it
    // before returning and does not keep it.
    return ForEachObject("IPortableDeviceContent.Delete", ids, ppResults,
                         [&](const std::u16string& id) { return session_->driver->Delete(id, recursive); });
  }

  HRESULT GetObjectIDsFromPersistentUniqueIDs(IPortableDevicePropVariantCollection* pPersistentUniqueIDs,
                                              IPortableDevicePropVariantCollection** ppObjectIDs) override {
    if (!pPersistentUniqueIDs || !ppObjectIDs) return E_POINTER;
    *ppObjectIDs = nullptr;
    std::vector<std::u16string> persistentIds;
    if (const HRESULT hr = FromStringCollection(pPersistentUniqueIDs, persistentIds); FAILED(hr)) return hr;
    return DeviceCall(*session_, "IPortableDeviceContent.GetObjectIDsFromPersistentUniqueIDs", {}, Access::Read,
                      [&]() -> HRESULT {
                        // An identifier the device does not know gives an empty string in its place.
                        std::vector<std::u16string> objectIds;
                        objectIds.reserve(persistentIds.size());
                        // Results keep the order of the request: for A, B, C with B unknown the
                        // client gets three entries, the middle one empty. Any other failure ends
                        // the loop and gives no collection at all.
                        for (const auto& persistentId : persistentIds) {
                          std::u16string objectId;
                          const HRESULT hr = session_->driver->ObjectIdFromPersistentId(persistentId, objectId);
                          if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
                            objectId.clear();
                          else if (FAILED(hr))
                            return hr;
                          objectIds.push_back(std::move(objectId));
                        }
                        *ppObjectIDs = ToStringCollection(objectIds).detach();
                        return S_OK;
                      });
  }

  HRESULT Cancel() override {
    return DeviceCall(*session_, "IPortableDeviceContent.Cancel", {}, Access::Read, [] { return S_OK; });
  }

  HRESULT Move(IPortableDevicePropVariantCollection* pObjectIDs, LPCWSTR pszDestinationFolderObjectID,
               IPortableDevicePropVariantCollection** ppResults) override {
    if (!pObjectIDs || !pszDestinationFolderObjectID) return E_POINTER;
    if (ppResults) *ppResults = nullptr;
    std::vector<std::u16string> ids;
    if (const HRESULT hr = FromStringCollection(pObjectIDs, ids); FAILED(hr)) return hr;
    // Copied once up front, so the moves do not read the client's buffer.
    const std::u16string destination = pszDestinationFolderObjectID;
    return ForEachObject("IPortableDeviceContent.Move", ids, ppResults,
                         [&](const std::u16string& id) { return session_->driver->Move(id, destination); });
  }

  // No device of this service copies objects within itself.
  HRESULT Copy(IPortableDevicePropVariantCollection* pObjectIDs, LPCWSTR pszDestinationFolderObjectID,
               IPortableDevicePropVariantCollection** ppResults) override {
    (void)pObjectIDs;
    (void)pszDestinationFolderObjectID;
    if (ppResults) *ppResults = nullptr;
    return E_NOTIMPL;
  }

  HRESULT UpdateObjectWithPropertiesAndData(LPCWSTR pszObjectID, IPortableDeviceValues* pProperties, IStream** ppData,
                                            DWORD* pdwOptimalWriteBufferSize) override {
    if (!pszObjectID || !pProperties || !ppData) return E_POINTER;
    *ppData = nullptr;
    PropertySet properties;
    if (const HRESULT hr = FromValues(pProperties, properties); FAILED(hr)) return hr;
    const std::u16string objectId = pszObjectID;
    return DeviceCall(*session_, "IPortableDeviceContent2.UpdateObjectWithPropertiesAndData", objectId, Access::Write,
                      [&] {
                        std::unique_ptr<DataWriter> writer;
                        DWORD optimal = 0;
                        const HRESULT hr = session_->driver->UpdateObject(objectId, properties, writer, optimal);
                        if (FAILED(hr)) return hr;
                        // As in CreateObjectWithPropertiesAndData, a stream needs a writer.
                        if (!writer) return E_UNEXPECTED;
                        *ppData = MakeWriteStream(session_, objectId, std::move(writer)).detach();
                        if (pdwOptimalWriteBufferSize) *pdwOptimalWriteBufferSize = optimal;
                        return hr;
                      });
  }

 private:
  // Delete and Move: one result per object, S_FALSE when any object failed.
  template <class Action>
  HRESULT ForEachObject(OperationName operation, const std::vector<std::u16string>& ids,
                        IPortableDevicePropVariantCollection** ppResults, Action&& action) {
    // The batch is a single Write operation, not one per object.
    return DeviceCallForAll(*session_, operation, ids, Access::Write, [&] {
      std::vector<HRESULT> results;
      results.reserve(ids.size());
      // A failed object does not stop the batch: with three identifiers and the second failing,
      // the third is still tried, and result i belongs to ids[i].
      for (const auto& id : ids) results.push_back(action(id));
      if (ppResults) *ppResults = ToErrorCollection(results).detach();
      // An empty batch gives S_OK, since all_of is true for no elements. With S_FALSE the client
      // finds the failed objects in ppResults, if it asked for them.
      return std::all_of(results.begin(), results.end(), [](HRESULT hr) { return SUCCEEDED(hr); }) ? S_OK : S_FALSE;
    });
  }

  const SessionPtr session_;
};

}  // namespace

ComPtr<IPortableDeviceContent2> MakeContent(SessionPtr session) {
  return platform::MakeCom<PortableDeviceContent>(std::move(session));
}

// Makes the full enumerator even for an empty list, so its calls still go through DeviceCall;
// EnumObjects counts on that for sessions that inject faults.
ComPtr<IEnumPortableDeviceObjectIDs> MakeObjectEnumerator(SessionPtr session, std::u16string parentId,
                                                          std::vector<std::u16string> children) {
  return platform::MakeCom<ObjectEnumerator>(std::move(session), std::move(parentId),
                                             SharedChildren(std::move(children)));
}

}  // namespace wpd::service
