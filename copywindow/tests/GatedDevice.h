// A device whose data reads wait at a gate the test opens read by read, so that a test can look
// at the window while a file's data is on its way, and which the test can pull out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ErrorInfo.h"
#include "wpd/driver/DeviceDriver.h"

namespace ferrant::testing {

// Counts the reads and lets them pass only as far as the test allows. Shared by the device and
// its readers, which may outlive it.
class TReadGate {
 public:
  // Lets ACount more reads pass.
  void Allow(int ACount) {
    {
      std::lock_guard lock(FMutex);
      FAllowed += ACount;
    }
    FChanged.notify_all();
  }
  // Lets every read pass from now on.
  void Open() { Allow(1 << 30); }
  // The device is pulled out: reads that pass the gate from now on fail as a read on a vanished
  // disk does, and the device no longer answers for itself.
  void Unplug() { FUnplugged = true; }
  bool Unplugged() const { return FUnplugged; }
  int Passed() const {
    std::lock_guard lock(FMutex);
    return FPassed;
  }
  // True once a read is waiting at the gate.
  bool Waiting() const {
    std::lock_guard lock(FMutex);
    return FWaiting > 0;
  }
  void Pass() {
    std::unique_lock lock(FMutex);
    ++FWaiting;
    FChanged.wait(lock, [this] { return FAllowed > 0; });
    --FWaiting;
    --FAllowed;
    ++FPassed;
  }

 private:
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  int FAllowed = 0;
  int FPassed = 0;
  int FWaiting = 0;
  std::atomic<bool> FUnplugged{false};
};

// Forwards everything to another device; every read of a data stream waits at the gate first.
class TGatedDevice final : public wpd::driver::DeviceDriver {
 public:
  TGatedDevice(std::shared_ptr<wpd::driver::DeviceDriver> AInner, std::shared_ptr<TReadGate> AGate)
      : FInner(std::move(AInner)), FGate(std::move(AGate)) {}

  // When set before the device is attached, another program holds the device: every open is
  // refused as busy, with this description of who holds it left for the caller.
  std::optional<std::u16string> HeldBy;

  std::u16string DeviceId() const override { return FInner->DeviceId(); }
  HRESULT GetManagerString(wpd::driver::ManagerString which, std::u16string& text) override {
    return FInner->GetManagerString(which, text);
  }
  HRESULT Open(bool readWrite) override {
    if (!HeldBy) return FInner->Open(readWrite);
    platform::SetErrorDescription(HRESULT_FROM_WIN32(ERROR_BUSY), *HeldBy);
    return HRESULT_FROM_WIN32(ERROR_BUSY);
  }
  void Close() override { FInner->Close(); }
  HRESULT EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) override {
    return FInner->EnumChildren(parentId, children);
  }
  HRESULT GetValues(const std::u16string& objectId, const wpd::driver::KeyList* keys,
                    wpd::driver::PropertySet& values) override {
    if (FGate->Unplugged() && objectId == u"DEVICE") return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    return FInner->GetValues(objectId, keys, values);
  }
  HRESULT GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                wpd::driver::PropertySet& attributes) override {
    return FInner->GetPropertyAttributes(objectId, key, attributes);
  }
  HRESULT SetValues(const std::u16string& objectId, const wpd::driver::PropertySet& values,
                    wpd::driver::PropertySet& results) override {
    return FInner->SetValues(objectId, values, results);
  }
  HRESULT GetSupportedResources(const std::u16string& objectId, wpd::driver::KeyList& resources) override {
    return FInner->GetSupportedResources(objectId, resources);
  }
  HRESULT GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                wpd::driver::PropertySet& attributes) override {
    return FInner->GetResourceAttributes(objectId, resource, attributes);
  }
  HRESULT OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                       std::unique_ptr<wpd::driver::DataReader>& reader, DWORD& optimalBufferSize) override {
    const HRESULT hr = FInner->OpenResource(objectId, resource, reader, optimalBufferSize);
    if (SUCCEEDED(hr) && reader) reader = std::make_unique<TGatedReader>(std::move(reader), FGate);
    return hr;
  }
  HRESULT CreateObject(const wpd::driver::PropertySet& properties, std::u16string& objectId) override {
    return FInner->CreateObject(properties, objectId);
  }
  HRESULT CreateObjectWithData(const wpd::driver::PropertySet& properties,
                               std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) override {
    return FInner->CreateObjectWithData(properties, writer, optimalBufferSize);
  }
  HRESULT CreateResource(const wpd::driver::PropertySet& attributes, std::unique_ptr<wpd::driver::DataWriter>& writer,
                         DWORD& optimalBufferSize) override {
    return FInner->CreateResource(attributes, writer, optimalBufferSize);
  }
  HRESULT UpdateObject(const std::u16string& objectId, const wpd::driver::PropertySet& properties,
                       std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) override {
    return FInner->UpdateObject(objectId, properties, writer, optimalBufferSize);
  }
  HRESULT Delete(const std::u16string& objectId, bool recursive) override {
    return FInner->Delete(objectId, recursive);
  }
  HRESULT Move(const std::u16string& objectId, const std::u16string& destinationFolderId) override {
    return FInner->Move(objectId, destinationFolderId);
  }
  HRESULT ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) override {
    return FInner->ObjectIdFromPersistentId(persistentId, objectId);
  }
  const wpd::driver::DeviceCapabilities& Capabilities() override { return FInner->Capabilities(); }
  HRESULT GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) override {
    return FInner->GetFunctionalObjects(category, objectIds);
  }
  HRESULT SendCommand(const wpd::driver::PropertySet& parameters, wpd::driver::PropertySet& results) override {
    return FInner->SendCommand(parameters, results);
  }
  bool SupportsBulk() const override { return FInner->SupportsBulk(); }
  void BatchStarts() override { FInner->BatchStarts(); }
  void SetEventSink(wpd::driver::EventSink sink) override { FInner->SetEventSink(std::move(sink)); }
  HRESULT InjectedResult(wpd::driver::OperationName operation, std::u16string_view objectId) override {
    return FInner->InjectedResult(operation, objectId);
  }
  std::vector<wpd::driver::ValueSetFault> PlannedValueSetFaults() const override {
    return FInner->PlannedValueSetFaults();
  }

 private:
  class TGatedReader final : public wpd::driver::DataReader {
   public:
    TGatedReader(std::unique_ptr<wpd::driver::DataReader> AInner, std::shared_ptr<TReadGate> AGate)
        : FInner(std::move(AInner)), FGate(std::move(AGate)) {}
    HRESULT Read(void* buffer, ULONG size, ULONG& read) override {
      FGate->Pass();
      if (FGate->Unplugged()) {
        read = 0;
        return HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
      }
      return FInner->Read(buffer, size, read);
    }
    ULONGLONG Size() const override { return FInner->Size(); }

   private:
    std::unique_ptr<wpd::driver::DataReader> FInner;
    std::shared_ptr<TReadGate> FGate;
  };

  std::shared_ptr<wpd::driver::DeviceDriver> FInner;
  std::shared_ptr<TReadGate> FGate;
};

}  // namespace ferrant::testing
