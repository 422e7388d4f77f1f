// Resources of a device's objects (IPortableDeviceResources) and the data streams they hand
// out (IPortableDeviceDataStream): reading an object's data, and writing new objects,
// resources and updates that exist only once their stream is committed.
#include <algorithm>
#include <limits>

#include "wpd/service/ServiceContext.h"
#include "wpd/service/ServiceObjects.h"
#include "wpd/service/ValueConversion.h"

namespace wpd::service {
namespace {

// What both kinds of stream answer alike; Read, Write and Commit differ.
template <class Derived>
class DataStreamBase : public platform::ComObject<IPortableDeviceDataStream> {
 public:
  // Takes over a shared reference to the session, so the driver outlives the stream even when the
  // client has released the device object.
  DataStreamBase(SessionPtr session, std::u16string objectId)
      : session_(std::move(session)), objectId_(std::move(objectId)) {}

  // A position before the start, or beyond what a signed 64-bit offset holds, is refused; one
  // past the end is not. Each kind of stream decides whether it can move there.
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    // Runs under the driver's mutex because STREAM_SEEK_END asks the derived stream for its size,
    // and a move may reach the driver's reader.
    return Call("IStream.Seek", Access::Read, [&]() -> HRESULT {
      ULONGLONG from = 0;
      if (dwOrigin == STREAM_SEEK_CUR)
        from = position_;
      else if (dwOrigin == STREAM_SEEK_END)
        from = static_cast<Derived*>(this)->TotalSize();
      else if (dwOrigin != STREAM_SEEK_SET)
        return STG_E_INVALIDFUNCTION;
      LONGLONG target = 0;
      // From position 100 a move of -30 gives 70, while -101 gives -1 and is refused. The size of
      // from is checked first, since the cast to signed would turn a larger value negative; the
      // builtin then reports overflow instead of wrapping.
      if (from > static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()) ||
          __builtin_add_overflow(static_cast<LONGLONG>(from), dlibMove.QuadPart, &target) || target < 0)
        return STG_E_INVALIDFUNCTION;
      // A move to the current position succeeds without MoveTo. A client can therefore ask where
      // it is, with a zero move from STREAM_SEEK_CUR, even on a stream that refuses to seek.
      if (static_cast<ULONGLONG>(target) != position_) {
        const HRESULT hr = static_cast<Derived*>(this)->MoveTo(static_cast<ULONGLONG>(target));
        if (FAILED(hr)) return hr;
        // Set only after MoveTo succeeded, so a refused seek leaves the position as it was.
        position_ = static_cast<ULONGLONG>(target);
      }
      if (plibNewPosition) plibNewPosition->QuadPart = position_;
      return S_OK;
    });
  }
  // This and the other fixed refusals answer without Call: they neither consult fault injection
  // nor notice a closed device.
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Revert() override { return STG_E_INVALIDFUNCTION; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Clone(IStream** ppstm) override {
    if (ppstm) *ppstm = nullptr;
    return E_NOTIMPL;
  }
  // Has nothing to stop. It still goes through Call, so it waits for the driver's mutex and
  // reports a closed device or an injected failure.
  HRESULT Cancel() override {
    return Call("IPortableDeviceDataStream.Cancel", Access::Read, [] { return S_OK; });
  }

  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    // Cleared before the guard, so a refused call leaves a null name that the caller can free
    // without harm. The fields not set below stay zero.
    std::memset(pstatstg, 0, sizeof(*pstatstg));
    return Call("IStream.Stat", Access::Read, [&] {
      pstatstg->type = STGTY_STREAM;
      pstatstg->cbSize.QuadPart = static_cast<Derived*>(this)->TotalSize();
      pstatstg->grfMode = static_cast<Derived*>(this)->Mode();
      // The name is the object's identifier in task memory, which the caller frees. It is filled
      // last, so running out of memory here leaves no name behind.
      if (!(grfStatFlag & STATFLAG_NONAME)) pstatstg->pwcsName = TaskString(objectId_);
      return S_OK;
    });
  }

 protected:
  // The way into the device for both kinds of stream. The stream's identifier goes along for fault
  // injection, and body runs with the driver's mutex and then mutex_ held. Code called from body
  // must not take mutex_ again.
  template <class Body>
  HRESULT Call(OperationName operation, Access access, Body&& body) {
    return DeviceCall(*session_, operation, objectId_, access, [&] {
      std::lock_guard lock(mutex_);
      return body();
    });
  }

  // Belongs to the base, so it is still alive while the derived destructors lock the driver's
  // mutex through it.
  const SessionPtr session_;
  // Not const: a committed WriteStream replaces it with the identifier its writer reports.
  std::u16string objectId_;
  std::mutex mutex_;
  // Offset of the next byte from the start. In a WriteStream it is also the size, since nothing
  // there can move it back.
  ULONGLONG position_ = 0;
};

// Hands out the bytes of a DataReader it owns. The reader is touched only under the driver's
// mutex, in the destructor as well as in the calls.
class ReadStream final : public DataStreamBase<ReadStream> {
 public:
  ReadStream(SessionPtr session, std::u16string objectId, std::unique_ptr<DataReader> reader)
      : DataStreamBase(std::move(session), std::move(objectId)), reader_(std::move(reader)) {}
  // The reader is dropped here by hand because members are destroyed after the destructor's body,
  // when the lock would already be gone. The lock is taken directly, not through Call, so the
  // release also happens on a closed session.
  ~ReadStream() override {
    std::lock_guard lock(session_->driver->mutex());
    reader_.reset();
  }

  // Fills as much as the data allows; S_OK with 0 bytes at the end.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (!pv) return STG_E_INVALIDPOINTER;
    // Zeroed before the guard, so the count is defined even when the device is closed.
    if (pcbRead) *pcbRead = 0;
    return Call("IStream.Read", Access::Read, [&]() -> HRESULT {
      ULONG total = 0;
      auto* bytes = static_cast<BYTE*>(pv);
      // One driver read may deliver less than was asked for. With cb 10 and reads of 6 and 4 bytes
      // the loop runs twice and reports 10; with cb 0 the reader is not called.
      while (total < cb) {
        ULONG read = 0;
        const HRESULT hr = reader_->Read(bytes + total, cb - total, read);
        if (FAILED(hr)) return hr;
        // A successful read of 0 bytes marks the end of the data; without this break the loop
        // would never finish there.
        if (read == 0) break;
        total += read;
      }
      position_ += total;
      if (pcbRead) *pcbRead = total;
      return S_OK;
    });
  }
  // Refused without asking the device, whatever the session's access.
  HRESULT Write(const void*, ULONG, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    return STG_E_ACCESSDENIED;
  }
  // Nothing is pending on a read stream, so this succeeds unless the guard refuses the call.
  HRESULT Commit(DWORD) override {
    return Call("IStream.Commit", Access::Read, [] { return S_OK; });
  }
  HRESULT GetObjectID(LPWSTR* ppszObjectID) override {
    if (!ppszObjectID) return E_POINTER;
    *ppszObjectID = nullptr;
    return Call("IPortableDeviceDataStream.GetObjectID", Access::Read, [&] {
      *ppszObjectID = TaskString(objectId_);
      return S_OK;
    });
  }

  ULONGLONG TotalSize() const { return reader_->Size(); }
  DWORD Mode() const { return STGM_READ; }
  // A reader that reads front to back only refuses as a stream that cannot seek does.
  HRESULT MoveTo(ULONGLONG position) {
    // Called from Seek with the driver's mutex held and a target that differs from the current
    // position. Other failures of the reader pass through unchanged.
    const HRESULT hr = reader_->Seek(position);
    return hr == E_NOTIMPL ? STG_E_INVALIDFUNCTION : hr;
  }

 private:
  std::unique_ptr<DataReader> reader_;
};

// Passes bytes in order to a DataWriter it owns. It starts uncommitted, and a successful Commit
// ends the writing for good; from then on the stream only answers questions about itself.
class WriteStream final : public DataStreamBase<WriteStream> {
 public:
  WriteStream(SessionPtr session, std::u16string objectId, std::unique_ptr<DataWriter> writer)
      : DataStreamBase(std::move(session), std::move(objectId)), writer_(std::move(writer)) {}
  // Released without Commit: the writer goes and leaves nothing behind.
  ~WriteStream() override {
    // As in ReadStream, the writer must go while the driver's mutex is held, so it is reset here
    // and not left to member destruction.
    std::lock_guard lock(session_->driver->mutex());
    writer_.reset();
  }

  HRESULT Read(void*, ULONG, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (!pv) return STG_E_INVALIDPOINTER;
    if (pcbWritten) *pcbWritten = 0;
    return Call("IStream.Write", Access::Write, [&]() -> HRESULT {
      // After a commit the writer has finished its object, so later bytes are refused instead of
      // reaching it.
      if (committed_) return STG_E_REVERTED;
      ULONG total = 0;
      const auto* bytes = static_cast<const BYTE*>(pv);
      // The writer may take less than it is offered, so the rest is offered again from where it
      // stopped.
      while (total < cb) {
        ULONG written = 0;
        const HRESULT hr = writer_->Write(bytes + total, cb - total, written);
        if (FAILED(hr)) return hr;
        // A writer that reports success but takes nothing would keep this loop running forever, so
        // that counts as a write fault.
        if (written == 0) return STG_E_WRITEFAULT;
        total += written;
      }
      position_ += total;
      if (pcbWritten) *pcbWritten = total;
      return S_OK;
    });
  }
  // Needs write access, so a read-only session is refused before the writer is asked.
  HRESULT Commit(DWORD) override {
    return Call("IStream.Commit", Access::Write, [&]() -> HRESULT {
      // A repeated Commit succeeds without calling the writer a second time.
      if (committed_) return S_OK;
      std::u16string objectId;
      const HRESULT hr = writer_->Commit(objectId);
      // committed_ stays false here, so the stream still accepts Write and another Commit.
      if (FAILED(hr)) return hr;
      committed_ = true;
      // A writer that reports no identifier leaves the one the stream was made with.
      if (!objectId.empty()) objectId_ = std::move(objectId);
      // Returns hr and not S_OK, so that a success code with a meaning of its own reaches the
      // client.
      return hr;
    });
  }
  // The new object's identifier, known once the stream is committed.
  HRESULT GetObjectID(LPWSTR* ppszObjectID) override {
    if (!ppszObjectID) return E_POINTER;
    *ppszObjectID = nullptr;
    return Call("IPortableDeviceDataStream.GetObjectID", Access::Read, [&] {
      // Until then objectId_ is the identifier the stream was made with, for a new object its
      // parent, which would mislead the caller.
      if (!committed_) return E_WPD_OBJECT_NOT_COMMITED;
      *ppszObjectID = TaskString(objectId_);
      return S_OK;
    });
  }

  // Equal to the position, so a zero move from STREAM_SEEK_END succeeds here although other moves
  // are refused.
  ULONGLONG TotalSize() const { return position_; }
  DWORD Mode() const { return STGM_WRITE; }
  // New data is written front to back.
  HRESULT MoveTo(ULONGLONG) { return STG_E_INVALIDFUNCTION; }

 private:
  std::unique_ptr<DataWriter> writer_;
  // Set once by Commit and never cleared; guarded by the mutexes that Call takes.
  bool committed_ = false;
};

// Turns client calls into driver calls. Out-parameters are cleared before the guard and filled
// only after the driver has succeeded, so a failed call hands out no object that the client would
// have to release.
class PortableDeviceResources final : public platform::ComObject<IPortableDeviceResources> {
 public:
  explicit PortableDeviceResources(SessionPtr session) : session_(std::move(session)) {}

  HRESULT GetSupportedResources(LPCWSTR pszObjectID, IPortableDeviceKeyCollection** ppKeys) override {
    if (!pszObjectID || !ppKeys) return E_POINTER;
    *ppKeys = nullptr;
    const std::u16string objectId = pszObjectID;
    return DeviceCall(*session_, "IPortableDeviceResources.GetSupportedResources", objectId, Access::Read, [&] {
      KeyList resources;
      // Results go into a local list first; the COM collection is made only when the driver
      // succeeded.
      const HRESULT hr = session_->driver->GetSupportedResources(objectId, resources);
      if (FAILED(hr)) return hr;
      *ppKeys = ToKeyCollection(resources).detach();
      return hr;
    });
  }

  HRESULT GetResourceAttributes(LPCWSTR pszObjectID, REFPROPERTYKEY Key,
                                IPortableDeviceValues** ppResourceAttributes) override {
    if (!pszObjectID || !ppResourceAttributes) return E_POINTER;
    *ppResourceAttributes = nullptr;
    const std::u16string objectId = pszObjectID;
    return DeviceCall(*session_, "IPortableDeviceResources.GetResourceAttributes", objectId, Access::Read, [&] {
      PropertySet attributes;
      // The driver judges whether the object has this resource; its failure code is returned as it
      // is.
      const HRESULT hr = session_->driver->GetResourceAttributes(objectId, Key, attributes);
      if (FAILED(hr)) return hr;
      *ppResourceAttributes = ToValues(attributes).detach();
      return hr;
    });
  }

  // Streams open for reading only (STGM_READ, share flags aside).
  HRESULT GetStream(LPCWSTR pszObjectID, REFPROPERTYKEY Key, DWORD dwMode, DWORD* pdwOptimalBufferSize,
                    IStream** ppStream) override {
    if (!pszObjectID || !ppStream) return E_POINTER;
    *ppStream = nullptr;
    if (pdwOptimalBufferSize) *pdwOptimalBufferSize = 0;
    const std::u16string objectId = pszObjectID;
    return DeviceCall(*session_, "IPortableDeviceResources.GetStream", objectId, Access::Read, [&]() -> HRESULT {
      // STGM_READ is zero, so reading is recognised by the absence of both write bits. STGM_READ
      // with STGM_SHARE_DENY_WRITE passes, STGM_READWRITE does not. The test sits inside the
      // guard, so a closed device is reported before a bad mode.
      if ((dwMode & (STGM_WRITE | STGM_READWRITE)) != 0) return E_INVALIDARG;
      std::unique_ptr<DataReader> reader;
      DWORD optimal = 0;
      const HRESULT hr = session_->driver->OpenResource(objectId, Key, reader, optimal);
      if (FAILED(hr)) return hr;
      // The stream uses its reader without a null check, so a driver that succeeds without giving
      // one is stopped here.
      if (!reader) return E_UNEXPECTED;
      *ppStream = MakeReadStream(session_, objectId, std::move(reader)).detach();
      // Written after the stream exists, so the size stays 0 if making the stream throws.
      if (pdwOptimalBufferSize) *pdwOptimalBufferSize = optimal;
      return hr;
    });
  }

  // No device of this service removes single resources.
  HRESULT Delete(LPCWSTR pszObjectID, IPortableDeviceKeyCollection* pKeys) override {
    if (!pszObjectID || !pKeys) return E_POINTER;
    // The guard comes first: a closed device, an injected failure or a read-only session is
    // reported before the lack of support.
    return DeviceCall(*session_, "IPortableDeviceResources.Delete", pszObjectID, Access::Write,
                      [] { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); });
  }

  HRESULT Cancel() override {
    return DeviceCall(*session_, "IPortableDeviceResources.Cancel", {}, Access::Read, [] { return S_OK; });
  }

  HRESULT CreateResource(IPortableDeviceValues* pResourceAttributes, IStream** ppData, DWORD* pdwOptimalWriteBufferSize,
                         LPWSTR* ppszCookie) override {
    if (!pResourceAttributes || !ppData) return E_POINTER;
    *ppData = nullptr;
    if (ppszCookie) *ppszCookie = nullptr;
    PropertySet attributes;
    // Converted before the guard, so the client's value set is read without holding the driver's
    // mutex, and a bad set is reported even on a closed device.
    if (const HRESULT hr = FromValues(pResourceAttributes, attributes); FAILED(hr)) return hr;
    const Value* id = FindValue(attributes, WPD_OBJECT_ID);
    // Used for fault injection and as the stream's first identifier. A missing or non-string
    // WPD_OBJECT_ID gives an empty text and is no error here; the driver gets the full attributes
    // and can judge for itself.
    const std::u16string objectId = id && id->get<std::u16string>() ? *id->get<std::u16string>() : std::u16string();
    return DeviceCall(*session_, "IPortableDeviceResources.CreateResource", objectId, Access::Write, [&] {
      std::unique_ptr<DataWriter> writer;
      DWORD optimal = 0;
      const HRESULT hr = session_->driver->CreateResource(attributes, writer, optimal);
      if (FAILED(hr)) return hr;
      if (!writer) return E_UNEXPECTED;
      // Owns the cookie until everything else has succeeded. If making the stream throws, the text
      // is freed and the caller's pointer stays null.
      platform::TaskMemString cookie;
      if (ppszCookie)
        cookie.reset(TaskString(platform::FromUtf8(platform::GuidToString(ServiceContext::Current().NewGuid()))));
      *ppData = MakeWriteStream(session_, objectId, std::move(writer)).detach();
      if (pdwOptimalWriteBufferSize) *pdwOptimalWriteBufferSize = optimal;
      if (ppszCookie) *ppszCookie = cookie.release();
      return hr;
    });
  }

 private:
  const SessionPtr session_;
};

}  // namespace

// The session is shared with the streams that the resources object opens, so those outlive it.
ComPtr<IPortableDeviceResources> MakeResources(SessionPtr session) {
  return platform::MakeCom<PortableDeviceResources>(std::move(session));
}

// Ownership of the reader passes to the stream. It must not be null, which GetStream checks before
// calling.
ComPtr<IPortableDeviceDataStream> MakeReadStream(SessionPtr session, std::u16string objectId,
                                                 std::unique_ptr<DataReader> reader) {
  return platform::MakeCom<ReadStream>(std::move(session), std::move(objectId), std::move(reader));
}

// Ownership of the writer passes to the stream, which uses it without a null check.
ComPtr<IPortableDeviceDataStream> MakeWriteStream(SessionPtr session, std::u16string objectId,
                                                  std::unique_ptr<DataWriter> writer) {
  return platform::MakeCom<WriteStream>(std::move(session), std::move(objectId), std::move(writer));
}

}  // namespace wpd::service
