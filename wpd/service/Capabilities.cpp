// What a device can do (IPortableDeviceCapabilities), from the driver's capability value.
#include "wpd/service/ServiceObjects.h"
#include "wpd/service/ValueConversion.h"

namespace wpd::service {
namespace {

// Each list or option query names its operation and passes Fetch a lambda that fills a plain C++
// value; Fetch runs it through DeviceCall and converts the result to the COM collection the client
// asked for.
class PortableDeviceCapabilities final : public platform::ComObject<IPortableDeviceCapabilities> {
 public:
  // No method checks session_ before dereferencing it, so session must not be null.
  explicit PortableDeviceCapabilities(SessionPtr session) : session_(std::move(session)) {}

  HRESULT GetSupportedCommands(IPortableDeviceKeyCollection** ppCommands) override {
    return Fetch<KeyList>("IPortableDeviceCapabilities.GetSupportedCommands", ppCommands,
                          [&](KeyList& commands) { return Answer(commands, Served().Commands()); });
  }
  HRESULT GetCommandOptions(REFPROPERTYKEY Command, IPortableDeviceValues** ppOptions) override {
    return Fetch<PropertySet>("IPortableDeviceCapabilities.GetCommandOptions", ppOptions,
                              [&](PropertySet& options) { return Options(options, Served().CommandOptions(Command)); });
  }
  HRESULT GetFunctionalCategories(IPortableDevicePropVariantCollection** ppCategories) override {
    return Fetch<std::vector<GUID>>("IPortableDeviceCapabilities.GetFunctionalCategories", ppCategories,
                                    [&](std::vector<GUID>& list) { return Answer(list, Served().Categories()); });
  }
  HRESULT GetFunctionalObjects(REFGUID Category, IPortableDevicePropVariantCollection** ppObjectIDs) override {
    // Asks the driver afresh instead of reading its capability value, because storages come and go
    // while the device is open. The driver's own HRESULT reaches Fetch unchanged.
    return Fetch<std::vector<std::u16string>>(
        "IPortableDeviceCapabilities.GetFunctionalObjects", ppObjectIDs,
        [&](std::vector<std::u16string>& list) { return session_->driver->GetFunctionalObjects(Category, list); });
  }
  HRESULT GetSupportedContentTypes(REFGUID Category, IPortableDevicePropVariantCollection** ppContentTypes) override {
    // WPD_FUNCTIONAL_CATEGORY_ALL merges the lists without duplicates: categories holding {x, y}
    // and {y, z} give x, y, z. A category the device does not list gives an empty collection with
    // S_OK, not an error.
    return Fetch<std::vector<GUID>>(
        "IPortableDeviceCapabilities.GetSupportedContentTypes", ppContentTypes,
        [&](std::vector<GUID>& list) { return Answer(list, Served().ContentTypes(Category)); });
  }
  HRESULT GetSupportedFormats(REFGUID ContentType, IPortableDevicePropVariantCollection** ppFormats) override {
    return Fetch<std::vector<GUID>>(
        "IPortableDeviceCapabilities.GetSupportedFormats", ppFormats,
        [&](std::vector<GUID>& list) { return Answer(list, Served().Formats(ContentType)); });
  }
  // Drivers describe properties per object, not per format.
  HRESULT GetSupportedFormatProperties(REFGUID Format, IPortableDeviceKeyCollection** ppKeys) override {
    (void)Format;
    if (!ppKeys) return E_POINTER;
    *ppKeys = nullptr;
    // The answer is fixed, yet it still goes through DeviceCall under its own operation name,
    // since a driver's InjectedResult is to be consulted on every service call.
    return DeviceCall(*session_, "IPortableDeviceCapabilities.GetSupportedFormatProperties", {}, Access::Read,
                      [] { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); });
  }
  HRESULT GetFixedPropertyAttributes(REFGUID Format, REFPROPERTYKEY Key,
                                     IPortableDeviceValues** ppAttributes) override {
    (void)Format;
    (void)Key;
    if (!ppAttributes) return E_POINTER;
    *ppAttributes = nullptr;
    return DeviceCall(*session_, "IPortableDeviceCapabilities.GetFixedPropertyAttributes", {}, Access::Read,
                      [] { return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED); });
  }
  HRESULT Cancel() override {
    // There is nothing pending to stop: the queries of this class do their work within the call
    // that asked for it.
    return DeviceCall(*session_, "IPortableDeviceCapabilities.Cancel", {}, Access::Read, [] { return S_OK; });
  }
  HRESULT GetSupportedEvents(IPortableDevicePropVariantCollection** ppEvents) override {
    return Fetch<std::vector<GUID>>("IPortableDeviceCapabilities.GetSupportedEvents", ppEvents,
                                    [&](std::vector<GUID>& list) { return Answer(list, Served().Events()); });
  }
  HRESULT GetEventOptions(REFGUID Event, IPortableDeviceValues** ppOptions) override {
    return Fetch<PropertySet>("IPortableDeviceCapabilities.GetEventOptions", ppOptions,
                              [&](PropertySet& options) { return Options(options, Served().EventOptions(Event)); });
  }

 private:
  // The list type given to Fetch selects the overload, and its result must match the interface of
  // the out parameter. A query with a new list type needs its own Convert.
  static ComPtr<IPortableDeviceKeyCollection> Convert(const KeyList& list) { return ToKeyCollection(list); }
  static ComPtr<IPortableDeviceValues> Convert(const PropertySet& set) { return ToValues(set); }
  static ComPtr<IPortableDevicePropVariantCollection> Convert(const std::vector<GUID>& list) {
    return ToGuidCollection(list);
  }
  static ComPtr<IPortableDevicePropVariantCollection> Convert(const std::vector<std::u16string>& list) {
    return ToStringCollection(list);
  }

  // Returns a reference into the driver, which is to be read under mutex(). Call it only from
  // within a query run by DeviceCall, not before it.
  const DeviceCapabilities& Served() const { return session_->driver->Capabilities(); }

  template <class List>
  static HRESULT Answer(List& out, List answer) {
    // An empty answer is still a success, so the client receives an empty collection and not a
    // null pointer.
    out = std::move(answer);
    return S_OK;
  }
  // A command or event the device does not list is not supported.
  static HRESULT Options(PropertySet& out, const PropertySet* options) {
    // Null means not listed at all. A command listed without options arrives as a pointer to an
    // empty set and succeeds with an empty value set.
    if (!options) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    // Copied because options points into the driver's own capability value, which must stay as it
    // is.
    out = *options;
    return S_OK;
  }

  // One query: the driver fills a list, the client gets it as a COM collection.
  template <class List, class Interface, class Query>
  HRESULT Fetch(OperationName operation, Interface** out, Query&& query) {
    // The out pointer is checked and cleared before the device call, so a client sees null
    // whenever the call fails, whether in the query or ahead of it.
    if (!out) return E_POINTER;
    *out = nullptr;
    return DeviceCall(*session_, operation, {}, Access::Read, [&] {
      List list;
      const HRESULT hr = query(list);
      // Tests for failure rather than for S_OK: a query answering S_FALSE still delivers its
      // collection, and the client gets that S_FALSE back. On success detach gives the client the
      // reference, which it must release.
      if (FAILED(hr)) return hr;
      *out = Convert(list).detach();
      return hr;
    });
  }

  const SessionPtr session_;
};

}  // namespace

// The class is local to this file, so the rest of the service obtains it here, as an interface
// pointer that owns the new object.
ComPtr<IPortableDeviceCapabilities> MakeCapabilities(SessionPtr session) {
  return platform::MakeCom<PortableDeviceCapabilities>(std::move(session));
}

}  // namespace wpd::service
