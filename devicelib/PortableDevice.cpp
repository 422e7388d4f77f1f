// The device manager and the open device.
#include <algorithm>
#include <iostream>

#include "devicelib/PortableDeviceUtils.h"
#include "platform/SystemServices.h"

namespace devicelib {

namespace {

using TNameQuery = HRESULT (IPortableDeviceManager::*)(LPCWSTR, WCHAR*, DWORD*);

// Stands in only when the name query fails; a device that reports a name of length 0 keeps an
// empty one.
constexpr const char16_t* UnknownDeviceName = u"<Unknown device>";

// Asks for the length first, then for the text into a buffer of that length. Returns the first
// failure code; the text ends at its first NUL.
HRESULT ReadManagerString(IPortableDeviceManager* AManager, TNameQuery AQuery, const std::u16string& ADeviceID,
                          std::u16string& AText) {
  // Emptied before the first call, so the caller finds no old text after a failure or a length of
  // 0.
  AText.clear();
  DWORD length = 0;
  HRESULT hr = (AManager->*AQuery)(ADeviceID.c_str(), nullptr, &length);
  if (FAILED(hr) || length == 0) return hr;
  std::u16string buffer(length, u'\0');
  hr = (AManager->*AQuery)(ADeviceID.c_str(), buffer.data(), &length);
  if (FAILED(hr)) return hr;
  // Goes through c_str so that the copy stops at the terminator: for "Phone" with a reported
  // length of 6, copying the whole buffer would leave a NUL as sixth character.
  AText.assign(buffer.c_str());
  return hr;
}

// Refuses a close while the content is being refreshed, with the same kind of exception a failed
// call gives.
[[noreturn]] void RaiseBusy(std::u16string_view AOperation) {
  RaiseDeviceError(HRESULT_FROM_WIN32(ERROR_BUSY), u"Error calling: " + std::u16string(AOperation));
}

}  // namespace

// ---------------------------------------------------------------------------
// TPortableDevice

TPortableDevice::TPortableDevice(TPortableDeviceManager* AManager, std::u16string ADeviceID)
    : FDeviceManager(AManager), FDeviceID(std::move(ADeviceID)) {
  // The destructor does not run for an object whose constructor throws, so the handler below has
  // to shut down whatever was opened so far.
  try {
    CheckDeviceResult(
        CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(pDevice.put())),
        u"TPortableDevice.Create:CoCreateInstance CLSID_PortableDeviceFTM");
    ComPtr<IPortableDeviceValues> clientInformation = FDeviceManager->GetClientInformation();
    CheckDeviceResult(pDevice->Open(FDeviceID.c_str(), clientInformation.get()),
                      u"TPortableDevice.Create:IPortableDevice.Open");
    // Must come before the device object, which is built on this content.
    FContent = std::make_unique<TPortableDeviceContent>(this);
    CheckDeviceResult(pDevice->Capabilities(pCapabilities.put()),
                      u"TPortableDevice.Create:IPortableDevice.Capabilities");
    FDeviceObject = std::make_unique<TPortableDeviceObject>(FContent.get(), WPD_DEVICE_OBJECT_ID, 0, 0);
  } catch (...) {
    // The open failure is what the caller needs to see, not a close failure after it.
    (void)Shutdown();
    throw;
  }
}

TPortableDevice::~TPortableDevice() {
  // After an explicit Close there is no device left, so this returns S_OK and nothing is logged. A
  // destructor must not throw, so a failure goes to the error stream instead.
  const HRESULT hr = Shutdown();
  if (FAILED(hr)) {
    // Building the message allocates memory and can throw, hence the handler.
    try {
      std::cerr << platform::ToUtf8(DeviceErrorMessage(hr, u"Error calling: TPortableDevice.Destroy:pDevice.Close"))
                << '\n';
    } catch (...) {
      // Nothing more can be done about a log line that cannot be written.
    }
  }
}

// Shared by the constructor's failure path, the destructor and Close. The content and the device
// object go before the device is closed, and the interfaces are released whether or not the close
// succeeds. A second call finds no device and returns S_OK.
HRESULT TPortableDevice::Shutdown() {
  FContent.reset();
  FDeviceObject.reset();
  HRESULT hr = S_OK;
  if (pDevice) hr = pDevice->Close();
  pDevice = nullptr;
  pCapabilities = nullptr;
  return hr;
}

void TPortableDevice::Close() {
  // Tested before anything is taken apart, so a refused close leaves the device usable. After a
  // shutdown there is no content, and a repeated Close passes.
  if (FContent && FContent->Refreshing()) RaiseBusy(u"TPortableDevice.Destroy:pDevice.Close");
  CheckDeviceResult(Shutdown(), u"TPortableDevice.Destroy:pDevice.Close");
}

// Asks the manager by device identifier rather than the open device, and throws on failure, where
// DeviceString and DeviceNumber fall back to an empty value.
std::u16string TPortableDevice::ManagerString(TNameQuery AQuery, std::u16string_view ACheckText) const {
  std::u16string text;
  CheckDeviceResult(ReadManagerString(FDeviceManager->DeviceManager(), AQuery, FDeviceID, text), ACheckText);
  return text;
}

std::u16string TPortableDevice::DeviceName() const {
  return ManagerString(&IPortableDeviceManager::GetDeviceFriendlyName,
                       u"TPortableDevice.GetDeviceName:IDeviceManager.GetDeviceFriendlyName");
}

std::u16string TPortableDevice::Manufacturer() const {
  return ManagerString(&IPortableDeviceManager::GetDeviceManufacturer,
                       u"TPortableDevice.GetDeviceName:IDeviceManager.GetDeviceManufacturer");
}

std::u16string TPortableDevice::Description() const {
  return ManagerString(&IPortableDeviceManager::GetDeviceDescription,
                       u"TPortableDevice.GetDeviceName:IDeviceManager.GetDeviceDescription");
}

std::u16string TPortableDevice::DeviceString(const PROPERTYKEY& AKey) const {
  // There is no device object after a shutdown; the answer is then empty, not an error.
  if (!FDeviceObject) return {};
  platform::PropVariantHolder value;
  // The variant's type is checked before its pointer is read. A failed read, another type or a
  // null string all end in the empty text.
  if (SUCCEEDED(FDeviceObject->GetProperty(AKey, value.get())) && value->vt == VT_LPWSTR && value->pwszVal)
    return value->pwszVal;
  return {};
}

// Gives 0 for a property that is absent or not a VT_UI4, so a caller cannot tell that from a
// reported 0.
std::uint32_t TPortableDevice::DeviceNumber(const PROPERTYKEY& AKey) const {
  if (!FDeviceObject) return 0;
  platform::PropVariantHolder value;
  if (SUCCEEDED(FDeviceObject->GetProperty(AKey, value.get())) && value->vt == VT_UI4) return value->ulVal;
  return 0;
}

std::u16string TPortableDevice::Firmware() const { return DeviceString(WPD_DEVICE_FIRMWARE_VERSION); }
std::u16string TPortableDevice::Model() const { return DeviceString(WPD_DEVICE_MODEL); }
std::u16string TPortableDevice::Protocol() const { return DeviceString(WPD_DEVICE_PROTOCOL); }
std::u16string TPortableDevice::SerialNumber() const { return DeviceString(WPD_DEVICE_SERIAL_NUMBER); }
std::uint32_t TPortableDevice::PowerLevel() const { return DeviceNumber(WPD_DEVICE_POWER_LEVEL); }
std::uint32_t TPortableDevice::PowerSource() const { return DeviceNumber(WPD_DEVICE_POWER_SOURCE); }
std::uint32_t TPortableDevice::DeviceType() const { return DeviceNumber(WPD_DEVICE_TYPE); }
// A power source that cannot be read arrives as 0 and therefore shows as "Battery".
std::u16string TPortableDevice::PowerSourceAsString() const { return PowerSourceText(PowerSource()); }
std::u16string TPortableDevice::DeviceTypeAsString() const { return DeviceTypeText(DeviceType()); }

// ---------------------------------------------------------------------------
// TDeviceList

void TDeviceList::Add(std::u16string ADeviceID, std::unique_ptr<TDeviceData> AData) {
  FItems.push_back(TEntry{std::move(ADeviceID), std::move(AData)});
}

// ---------------------------------------------------------------------------
// TPortableDeviceManager

TPortableDeviceManager::TPortableDeviceManager() { Refresh(); }

TPortableDeviceManager::~TPortableDeviceManager() = default;

void TPortableDeviceManager::Refresh() {
  // Held in a local until it has been created, so a failure here leaves the previous manager in
  // place.
  ComPtr<IPortableDeviceManager> manager;
  CheckDeviceResult(
      CoCreateInstance(CLSID_PortableDeviceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.put())),
      u"TPortableDeviceManager.Refresh: CoCreateInstance CLSID_PortableDeviceManager");
  pDeviceManager = std::move(manager);

  // Stays 0 if a call below throws. The searches by name and by identifier are limited by this
  // count and then find nothing, although the old list is still there.
  FDeviceCount = 0;
  DWORD count = 0;
  CheckDeviceResult(pDeviceManager->GetDevices(nullptr, &count),
                    u"TPortableDeviceManager.Refresh:IDeviceManager.GetDevices: DeviceCount");
  FDeviceCount = count;

  // At least one slot, so that the second call never passes a null array (which would ask for
  // the count again).
  TPCharArray deviceIDs(std::max<DWORD>(count, 1));
  // Goes in as the number of slots and comes back as the number of identifiers written.
  DWORD written = count;
  CheckDeviceResult(pDeviceManager->GetDevices(deviceIDs.Data(), &written),
                    u"TPortableDeviceManager.Refresh:IDeviceManager.GetDevices: DeviceIDs");
  // The devices can change between the two calls. With a count of 2, a reported 3 is cut to 2 to
  // stay inside the array, and a reported 1 shortens the loop below.
  FDeviceCount = std::min(written, count);

  // The old list is dropped only once both calls have succeeded. A device that is open at this
  // time stays open.
  FDeviceList.Clear();
  for (std::uint32_t i = 0; i < FDeviceCount; ++i) {
    const std::u16string deviceID = deviceIDs.Take(i);
    std::u16string name;
    // One device without a readable name must not spoil the whole list, so the failure is not
    // raised.
    if (FAILED(ReadManagerString(pDeviceManager.get(), &IPortableDeviceManager::GetDeviceFriendlyName, deviceID, name)))
      name = UnknownDeviceName;
    FDeviceList.Add(deviceID, std::make_unique<TDeviceData>(std::move(name)));
  }
}

// Builds a new set of values on each call; the TPortableDevice constructor passes it to Open. Any
// value that cannot be set throws, and the device is then not opened.
ComPtr<IPortableDeviceValues> TPortableDeviceManager::GetClientInformation() const {
  ComPtr<IPortableDeviceValues> values;
  CheckDeviceResult(
      CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(values.put())),
      u"TPortableDeviceManager.GetClientInformation:CoCreateInstance CLSID_PortableDeviceValues");
  CheckDeviceResult(values->SetStringValue(WPD_CLIENT_NAME, u"Orvel PortableDeviceUtils"),
                    u"TPortableDeviceManager.GetClientInformation:WPD_CLIENT_NAME");
  CheckDeviceResult(values->SetUnsignedIntegerValue(WPD_CLIENT_MAJOR_VERSION, 1),
                    u"TPortableDeviceManager.GetClientInformation:WPD_CLIENT_MAJOR_VERSION");
  CheckDeviceResult(values->SetUnsignedIntegerValue(WPD_CLIENT_MINOR_VERSION, 0),
                    u"TPortableDeviceManager.GetClientInformation:WPD_CLIENT_MINOR_VERSION");
  CheckDeviceResult(values->SetUnsignedIntegerValue(WPD_CLIENT_REVISION, 2),
                    u"TPortableDeviceManager.GetClientInformation:WPD_CLIENT_REVISION");
  CheckDeviceResult(values->SetSignedIntegerValue(WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, SECURITY_IMPERSONATION),
                    u"TPortableDeviceManager.GetClientInformation:WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE");
  return values;
}

// Every lookup runs this first, so the manager holds at most one open device. While a refresh runs
// it throws before giving up ownership, and the current device stays as it was.
void TPortableDeviceManager::CloseCurrentDevice() {
  if (!FCurrentDevice) return;
  if (FCurrentDevice->Content() && FCurrentDevice->Content()->Refreshing())
    RaiseBusy(u"TPortableDevice.Destroy:pDevice.Close");
  // The device is freed even when its close fails; the failure then reaches the caller.
  std::unique_ptr<TPortableDevice> device = std::move(FCurrentDevice);
  // If this throws, the manager already has no current device. The destructor that follows finds
  // the device shut down and neither closes it again nor logs.
  device->Close();
}

// Expects a valid index and the previous device already closed. If opening throws, nothing is
// assigned and there is still no current device.
TPortableDevice* TPortableDeviceManager::OpenEntry(std::int32_t AIndex) {
  FCurrentDevice = std::make_unique<TPortableDevice>(this, FDeviceList.Strings(AIndex));
  return FCurrentDevice.get();
}

// The pointer stays owned by the manager and is valid until the next lookup closes the device. An
// index outside the list, such as -1, closes the current device and returns null.
TPortableDevice* TPortableDeviceManager::GetDevice(std::int32_t Index) {
  CloseCurrentDevice();
  if (Index >= 0 && Index < FDeviceList.Count()) OpenEntry(Index);
  return FCurrentDevice.get();
}

TPortableDevice* TPortableDeviceManager::GetDeviceByName(std::u16string_view DeviceName) {
  CloseCurrentDevice();
  const std::int32_t count = std::min<std::int32_t>(static_cast<std::int32_t>(FDeviceCount), FDeviceList.Count());
  // Upper and lower case count as equal, and the first match wins when several devices have the
  // same name.
  for (std::int32_t i = 0; i < count; ++i)
    if (SameText(FDeviceList.Objects(i).FriendlyName, DeviceName)) return OpenEntry(i);
  return nullptr;
}

TPortableDevice* TPortableDeviceManager::GetDeviceByID(std::u16string_view DeviceID) {
  // The current device is closed even if it is the one asked for; it is then opened anew, and
  // pointers to the old object are no longer valid.
  CloseCurrentDevice();
  const std::int32_t count = std::min<std::int32_t>(static_cast<std::int32_t>(FDeviceCount), FDeviceList.Count());
  for (std::int32_t i = 0; i < count; ++i)
    if (SameText(FDeviceList.Strings(i), DeviceID)) return OpenEntry(i);
  return nullptr;
}

}  // namespace devicelib
