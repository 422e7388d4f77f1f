// The WPD interfaces, with the real method names, argument order and results.
#pragma once

#include "platform/ComRuntime.h"
#include "wpd/IStreamApi.h"
#include "wpd/PortableDeviceDefs.h"

// Declares the abstract COM interfaces for finding a portable device, opening it and working with
// the objects on it. A caller gets an identifier from IPortableDeviceManager, passes it to
// IPortableDevice::Open, and goes through Content to enumeration, properties and resource streams.
// Values, keys and PROPVARIANT collections carry the arguments and results between them. The
// interfaces name one another in their parameters, so they are listed here before their
// definitions, and the base given here has to match the one in the struct. Methods report through
// an HRESULT and hand results out through pointers; their order in a struct fixes the vtable, so
// callers and implementations must be built with the same order.
COM_INTERFACE(IPortableDeviceValues, IUnknown, IID_IPortableDeviceValues)
COM_INTERFACE(IPortableDeviceKeyCollection, IUnknown, IID_IPortableDeviceKeyCollection)
COM_INTERFACE(IPortableDevicePropVariantCollection, IUnknown, IID_IPortableDevicePropVariantCollection)
COM_INTERFACE(IPortableDeviceValuesCollection, IUnknown, IID_IPortableDeviceValuesCollection)
COM_INTERFACE(IPortableDeviceManager, IUnknown, IID_IPortableDeviceManager)
COM_INTERFACE(IPortableDevice, IUnknown, IID_IPortableDevice)
COM_INTERFACE(IPortableDeviceContent, IUnknown, IID_IPortableDeviceContent)
COM_INTERFACE(IPortableDeviceContent2, IPortableDeviceContent, IID_IPortableDeviceContent2)
COM_INTERFACE(IEnumPortableDeviceObjectIDs, IUnknown, IID_IEnumPortableDeviceObjectIDs)
COM_INTERFACE(IPortableDeviceProperties, IUnknown, IID_IPortableDeviceProperties)
COM_INTERFACE(IPortableDevicePropertiesBulk, IUnknown, IID_IPortableDevicePropertiesBulk)
COM_INTERFACE(IPortableDevicePropertiesBulkCallback, IUnknown, IID_IPortableDevicePropertiesBulkCallback)
COM_INTERFACE(IPortableDeviceResources, IUnknown, IID_IPortableDeviceResources)
COM_INTERFACE(IPortableDeviceCapabilities, IUnknown, IID_IPortableDeviceCapabilities)
COM_INTERFACE(IPortableDeviceEventCallback, IUnknown, IID_IPortableDeviceEventCallback)
COM_INTERFACE(IPortableDeviceDataStream, IStream, IID_IPortableDeviceDataStream)

// A set of property values by key. A missing key reads as HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
// a key of another type as DISP_E_TYPEMISMATCH. Strings and arrays handed out are task memory.
struct IPortableDeviceValues : IUnknown {
  virtual HRESULT GetCount(DWORD* pcelt) = 0;
  // Walks the set together with GetCount, with indexes from 0 to count - 1. The caller clears
  // *pValue with PropVariantClear, as it may own a string or a reference.
  virtual HRESULT GetAt(DWORD index, PROPERTYKEY* pKey, PROPVARIANT* pValue) = 0;
  // Takes a value of any VARTYPE, while the typed setters below fix the type. That type decides
  // which typed getter can read the value later.
  virtual HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT* pValue) = 0;
  virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pValue) = 0;
  virtual HRESULT SetStringValue(REFPROPERTYKEY key, LPCWSTR Value) = 0;
  // The caller frees *pValue with CoTaskMemFree.
  virtual HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* pValue) = 0;
  virtual HRESULT SetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG Value) = 0;
  virtual HRESULT GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* pValue) = 0;
  virtual HRESULT SetSignedIntegerValue(REFPROPERTYKEY key, LONG Value) = 0;
  virtual HRESULT GetSignedIntegerValue(REFPROPERTYKEY key, LONG* pValue) = 0;
  // For numbers past the 32 bits of a ULONG, whose largest value is 4,294,967,295: the size of a 5
  // GB file needs this one. Readers have to use the large getter too, because the types differ.
  virtual HRESULT SetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG Value) = 0;
  virtual HRESULT GetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG* pValue) = 0;
  virtual HRESULT SetSignedLargeIntegerValue(REFPROPERTYKEY key, LONGLONG Value) = 0;
  virtual HRESULT GetSignedLargeIntegerValue(REFPROPERTYKEY key, LONGLONG* pValue) = 0;
  virtual HRESULT SetFloatValue(REFPROPERTYKEY key, FLOAT Value) = 0;
  virtual HRESULT GetFloatValue(REFPROPERTYKEY key, FLOAT* pValue) = 0;
  virtual HRESULT SetErrorValue(REFPROPERTYKEY key, HRESULT Value) = 0;
  // Two results to keep apart: the returned HRESULT says whether the key could be read, and
  // *pValue is the HRESULT stored under it. The per-key results of
  // IPortableDeviceProperties::SetValues are read this way.
  virtual HRESULT GetErrorValue(REFPROPERTYKEY key, HRESULT* pValue) = 0;
  // The value is itself a property key. Both parameters have the same type, so swapped arguments
  // still compile.
  virtual HRESULT SetKeyValue(REFPROPERTYKEY key, REFPROPERTYKEY Value) = 0;
  virtual HRESULT GetKeyValue(REFPROPERTYKEY key, PROPERTYKEY* pValue) = 0;
  virtual HRESULT SetBoolValue(REFPROPERTYKEY key, BOOL Value) = 0;
  // Gives a BOOL, whereas a VT_BOOL read through GetValue holds VARIANT_TRUE, which is -1 and does
  // not equal TRUE.
  virtual HRESULT GetBoolValue(REFPROPERTYKEY key, BOOL* pValue) = 0;
  virtual HRESULT SetIUnknownValue(REFPROPERTYKEY key, IUnknown* pValue) = 0;
  // By the COM rule for interfaces handed out, the caller owns a reference and releases it. The
  // same holds for the interface getters further down.
  virtual HRESULT GetIUnknownValue(REFPROPERTYKEY key, IUnknown** ppValue) = 0;
  virtual HRESULT SetGuidValue(REFPROPERTYKEY key, REFGUID Value) = 0;
  virtual HRESULT GetGuidValue(REFPROPERTYKEY key, GUID* pValue) = 0;
  virtual HRESULT SetBufferValue(REFPROPERTYKEY key, BYTE* pValue, DWORD cbValue) = 0;
  // *pcbValue is the length in bytes. It is the only way to know where the data ends, as a buffer
  // has no terminator.
  virtual HRESULT GetBufferValue(REFPROPERTYKEY key, BYTE** ppValue, DWORD* pcbValue) = 0;
  // Sets can be nested, so one value of a set can be a whole further set.
  virtual HRESULT SetIPortableDeviceValuesValue(REFPROPERTYKEY key, IPortableDeviceValues* pValue) = 0;
  virtual HRESULT GetIPortableDeviceValuesValue(REFPROPERTYKEY key, IPortableDeviceValues** ppValue) = 0;
  virtual HRESULT SetIPortableDevicePropVariantCollectionValue(REFPROPERTYKEY key,
                                                               IPortableDevicePropVariantCollection* pValue) = 0;
  virtual HRESULT GetIPortableDevicePropVariantCollectionValue(REFPROPERTYKEY key,
                                                               IPortableDevicePropVariantCollection** ppValue) = 0;
  virtual HRESULT SetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY key, IPortableDeviceKeyCollection* pValue) = 0;
  virtual HRESULT GetIPortableDeviceKeyCollectionValue(REFPROPERTYKEY key, IPortableDeviceKeyCollection** ppValue) = 0;
  virtual HRESULT SetIPortableDeviceValuesCollectionValue(REFPROPERTYKEY key,
                                                          IPortableDeviceValuesCollection* pValue) = 0;
  virtual HRESULT GetIPortableDeviceValuesCollectionValue(REFPROPERTYKEY key,
                                                          IPortableDeviceValuesCollection** ppValue) = 0;
  // Changes the count, so a walk by GetAt has to take GetCount again after a removal.
  virtual HRESULT RemoveValue(REFPROPERTYKEY key) = 0;
  virtual HRESULT Clear() = 0;
};

// Names properties without values: the choice of what to read in GetValues, or the answer to what
// an object supports.
struct IPortableDeviceKeyCollection : IUnknown {
  virtual HRESULT GetCount(DWORD* pcElems) = 0;
  virtual HRESULT GetAt(DWORD dwIndex, PROPERTYKEY* pKey) = 0;
  virtual HRESULT Add(REFPROPERTYKEY Key) = 0;
  virtual HRESULT Clear() = 0;
  // Removing from the highest index down keeps the indexes still to be visited valid.
  virtual HRESULT RemoveAt(DWORD dwIndex) = 0;
};

// A list that carries object identifiers as strings into Delete, Move and Copy, and GUIDs out of
// the capability queries.
struct IPortableDevicePropVariantCollection : IUnknown {
  virtual HRESULT GetCount(DWORD* pcElems) = 0;
  // Copies element dwIndex into pValue (the caller clears it).
  virtual HRESULT GetAt(DWORD dwIndex, PROPVARIANT* pValue) = 0;
  // The parameter is const, so the caller's own PROPVARIANT stays the caller's to clear.
  virtual HRESULT Add(const PROPVARIANT* pValue) = 0;
  virtual HRESULT GetType(VARTYPE* pvt) = 0;
  // Takes no index, like GetType: the type belongs to the collection as a whole, not to one
  // element.
  virtual HRESULT ChangeType(VARTYPE vt) = 0;
  virtual HRESULT Clear() = 0;
  virtual HRESULT RemoveAt(DWORD dwIndex) = 0;
};

// A list of value sets, used by the bulk interfaces, where one call covers many objects and each
// has its own set.
struct IPortableDeviceValuesCollection : IUnknown {
  virtual HRESULT GetCount(DWORD* pcElems) = 0;
  // The caller releases the set it receives.
  virtual HRESULT GetAt(DWORD dwIndex, IPortableDeviceValues** ppValues) = 0;
  virtual HRESULT Add(IPortableDeviceValues* pValues) = 0;
  virtual HRESULT Clear() = 0;
  virtual HRESULT RemoveAt(DWORD dwIndex) = 0;
};

// The source of the identifiers that IPortableDevice::Open takes. Listing needs two calls: with
// three devices the first sets the count to 3, the caller makes an array of three pointers, and
// the second fills it. Each string is then freed with CoTaskMemFree.
struct IPortableDeviceManager : IUnknown {
  // Without an array (pPnPDeviceIDs null) *pcPnPDeviceIDs receives the count; with one it gives
  // at most *pcPnPDeviceIDs identifiers in task memory and sets the number written.
  virtual HRESULT GetDevices(LPWSTR* pPnPDeviceIDs, DWORD* pcPnPDeviceIDs) = 0;
  // A device connected while the manager exists may be absent from GetDevices until this is
  // called, so a program waiting for a device calls it before counting again.
  virtual HRESULT RefreshDeviceList() = 0;
  // Without a buffer *pcchName receives the length in characters, final NUL included.
  virtual HRESULT GetDeviceFriendlyName(LPCWSTR pszPnPDeviceID, WCHAR* pDeviceFriendlyName,
                                        DWORD* pcchDeviceFriendlyName) = 0;
  // Measured in characters like the friendly name: the text "Camera" needs room for 7.
  virtual HRESULT GetDeviceDescription(LPCWSTR pszPnPDeviceID, WCHAR* pDeviceDescription,
                                       DWORD* pcchDeviceDescription) = 0;
  virtual HRESULT GetDeviceManufacturer(LPCWSTR pszPnPDeviceID, WCHAR* pDeviceManufacturer,
                                        DWORD* pcchDeviceManufacturer) = 0;
  // *pcbData counts bytes, unlike the three methods above: a UTF-16 text of 7 characters takes 14.
  // *pdwType tells how to read them.
  virtual HRESULT GetDeviceProperty(LPCWSTR pszPnPDeviceID, LPCWSTR pszDevicePropertyName, BYTE* pData, DWORD* pcbData,
                                    DWORD* pdwType) = 0;
  virtual HRESULT GetPrivateDevices(LPWSTR* pPnPDeviceIDs, DWORD* pcPnPDeviceIDs) = 0;
};

// Implemented by the client and passed to Advise. The parameters are lent for the call, so a
// handler that keeps them adds a reference. Nothing here ties the call to the thread that called
// Advise, so state shared with that thread needs a guard.
struct IPortableDeviceEventCallback : IUnknown {
  virtual HRESULT OnEvent(IPortableDeviceValues* pEventParameters) = 0;
};

struct IPortableDevice : IUnknown {
  // Comes before the other work on the device. pClientInfo is a value set in which the program
  // describes itself.
  virtual HRESULT Open(LPCWSTR pszPnPDeviceID, IPortableDeviceValues* pClientInfo) = 0;
  // Has two levels of result: the HRESULT tells whether the command was delivered, and the
  // driver's own outcome is a value in *ppResults that has to be checked as well.
  virtual HRESULT SendCommand(DWORD dwFlags, IPortableDeviceValues* pParameters, IPortableDeviceValues** ppResults) = 0;
  virtual HRESULT Content(IPortableDeviceContent** ppContent) = 0;
  virtual HRESULT Capabilities(IPortableDeviceCapabilities** ppCapabilities) = 0;
  // The calls block, so a cancel has to come from another thread than the one that waits.
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Close() = 0;
  // *ppszCookie identifies this registration. The caller keeps it for Unadvise and afterwards
  // frees it as task memory.
  virtual HRESULT Advise(DWORD dwFlags, IPortableDeviceEventCallback* pCallback, IPortableDeviceValues* pParameters,
                         LPWSTR* ppszCookie) = 0;
  virtual HRESULT Unadvise(LPCWSTR pszCookie) = 0;
  virtual HRESULT GetPnPDeviceID(LPWSTR* ppszPnPDeviceID) = 0;
};

// With 25 objects and batches of 10, Next gives 10, 10 and then 5 with S_FALSE. SUCCEEDED accepts
// S_FALSE, so a loop has to test for S_OK or look at the number fetched, and the last short batch
// still has to be used. Each identifier is task memory of the caller.
struct IEnumPortableDeviceObjectIDs : IUnknown {
  // S_OK when all cObjects were fetched, S_FALSE with fewer (the last batch).
  virtual HRESULT Next(ULONG cObjects, LPWSTR* pObjIDs, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cObjects) = 0;
  virtual HRESULT Reset() = 0;
  // Gives a second enumerator with a position of its own, so moving one does not move the other.
  virtual HRESULT Clone(IEnumPortableDeviceObjectIDs** ppEnum) = 0;
  virtual HRESULT Cancel() = 0;
};

struct IPortableDeviceProperties : IUnknown {
  virtual HRESULT GetSupportedProperties(LPCWSTR pszObjectID, IPortableDeviceKeyCollection** ppKeys) = 0;
  // Describes the property itself, such as whether it can be written, not its value.
  virtual HRESULT GetPropertyAttributes(LPCWSTR pszObjectID, REFPROPERTYKEY Key,
                                        IPortableDeviceValues** ppAttributes) = 0;
  // pKeys null: every property of the object.
  virtual HRESULT GetValues(LPCWSTR pszObjectID, IPortableDeviceKeyCollection* pKeys,
                            IPortableDeviceValues** ppValues) = 0;
  // ppResults holds one VT_ERROR per key; S_FALSE when any key failed.
  virtual HRESULT SetValues(LPCWSTR pszObjectID, IPortableDeviceValues* pValues, IPortableDeviceValues** ppResults) = 0;
  // Removes the properties named in pKeys from the object; the object itself goes through
  // IPortableDeviceContent::Delete.
  virtual HRESULT Delete(LPCWSTR pszObjectID, IPortableDeviceKeyCollection* pKeys) = 0;
  virtual HRESULT Cancel() = 0;
};

// Implemented by the client. The context is the GUID given when the request was queued, so one
// callback can serve several requests and tell them apart.
struct IPortableDevicePropertiesBulkCallback : IUnknown {
  virtual HRESULT OnStart(REFGUID pContext) = 0;
  // Delivers part of the results, one value set per object, and can come several times between
  // OnStart and OnEnd.
  virtual HRESULT OnProgress(REFGUID pContext, IPortableDeviceValuesCollection* pResults) = 0;
  // hrStatus is the outcome of the whole request, and no results follow it, so a thread waiting
  // for the request is woken here.
  virtual HRESULT OnEnd(REFGUID pContext, HRESULT hrStatus) = 0;
};

// Queueing only prepares a request and returns its context; Start with that context runs it, and
// the results arrive at the callback instead of in a return value.
struct IPortableDevicePropertiesBulk : IUnknown {
  virtual HRESULT QueueGetValuesByObjectList(IPortableDevicePropVariantCollection* pObjectIDs,
                                             IPortableDeviceKeyCollection* pKeys,
                                             IPortableDevicePropertiesBulkCallback* pCallback, GUID* pContext) = 0;
  // Chooses the objects by format below a parent, down to dwDepth levels, so the caller need not
  // enumerate them first.
  virtual HRESULT QueueGetValuesByObjectFormat(REFGUID pguidObjectFormat, LPCWSTR pszParentObjectID, DWORD dwDepth,
                                               IPortableDeviceKeyCollection* pKeys,
                                               IPortableDevicePropertiesBulkCallback* pCallback, GUID* pContext) = 0;
  virtual HRESULT QueueSetValuesByObjectList(IPortableDeviceValuesCollection* pObjectValues,
                                             IPortableDevicePropertiesBulkCallback* pCallback, GUID* pContext) = 0;
  virtual HRESULT Start(REFGUID pContext) = 0;
  // Takes a context, unlike the other Cancel methods here, so it ends one request and leaves the
  // rest alone.
  virtual HRESULT Cancel(REFGUID pContext) = 0;
};

// Reaches the data of an object, where a property key names the resource, for instance the file's
// content or its thumbnail.
struct IPortableDeviceResources : IUnknown {
  virtual HRESULT GetSupportedResources(LPCWSTR pszObjectID, IPortableDeviceKeyCollection** ppKeys) = 0;
  virtual HRESULT GetResourceAttributes(LPCWSTR pszObjectID, REFPROPERTYKEY Key,
                                        IPortableDeviceValues** ppResourceAttributes) = 0;
  // *pdwOptimalBufferSize is the block size to read or write with; smaller blocks work but cost
  // more round trips.
  virtual HRESULT GetStream(LPCWSTR pszObjectID, REFPROPERTYKEY Key, DWORD dwMode, DWORD* pdwOptimalBufferSize,
                            IStream** ppStream) = 0;
  // Removes resources from an object and leaves the object in place.
  virtual HRESULT Delete(LPCWSTR pszObjectID, IPortableDeviceKeyCollection* pKeys) = 0;
  virtual HRESULT Cancel() = 0;
  // The resource exists once the returned stream is committed.
  virtual HRESULT CreateResource(IPortableDeviceValues* pResourceAttributes, IStream** ppData,
                                 DWORD* pdwOptimalWriteBufferSize, LPWSTR* ppszCookie) = 0;
};

struct IPortableDeviceContent : IUnknown {
  // Lists only the direct children of the parent, so a caller that wants a whole tree enumerates
  // again for each folder found.
  virtual HRESULT EnumObjects(DWORD dwFlags, LPCWSTR pszParentObjectID, IPortableDeviceValues* pFilter,
                              IEnumPortableDeviceObjectIDs** ppEnum) = 0;
  virtual HRESULT Properties(IPortableDeviceProperties** ppProperties) = 0;
  virtual HRESULT Transfer(IPortableDeviceResources** ppResources) = 0;
  // For objects without data, such as folders. There is no stream to commit, so the identifier is
  // handed out at once.
  virtual HRESULT CreateObjectWithPropertiesOnly(IPortableDeviceValues* pValues, LPWSTR* ppszObjectID) = 0;
  // The object exists once the returned stream is committed; the stream is an
  // IPortableDeviceDataStream whose GetObjectID then names it.
  virtual HRESULT CreateObjectWithPropertiesAndData(IPortableDeviceValues* pValues, IStream** ppData,
                                                    DWORD* pdwOptimalWriteBufferSize, LPWSTR* ppszCookie) = 0;
  // dwOptions decides whether children go too; without recursion a folder that still has children
  // is not deleted. *ppResults holds an outcome for each identifier.
  virtual HRESULT Delete(DWORD dwOptions, IPortableDevicePropVariantCollection* pObjectIDs,
                         IPortableDevicePropVariantCollection** ppResults) = 0;
  // Object identifiers may change between sessions. A program that remembers objects stores the
  // persistent ones and translates them here after opening the device.
  virtual HRESULT GetObjectIDsFromPersistentUniqueIDs(IPortableDevicePropVariantCollection* pPersistentUniqueIDs,
                                                      IPortableDevicePropVariantCollection** ppObjectIDs) = 0;
  virtual HRESULT Cancel() = 0;
  // One destination serves all the identifiers, and single objects can fail, so *ppResults has to
  // be read as well as the HRESULT.
  virtual HRESULT Move(IPortableDevicePropVariantCollection* pObjectIDs, LPCWSTR pszDestinationFolderObjectID,
                       IPortableDevicePropVariantCollection** ppResults) = 0;
  virtual HRESULT Copy(IPortableDevicePropVariantCollection* pObjectIDs, LPCWSTR pszDestinationFolderObjectID,
                       IPortableDevicePropVariantCollection** ppResults) = 0;
};

// Begins with the methods of IPortableDeviceContent, so a pointer to it serves wherever that
// interface is expected. A caller holding only the base asks for this one with QueryInterface,
// which can fail.
struct IPortableDeviceContent2 : IPortableDeviceContent {
  // The new data and properties replace the old once the returned stream is committed.
  virtual HRESULT UpdateObjectWithPropertiesAndData(LPCWSTR pszObjectID, IPortableDeviceValues* pProperties,
                                                    IStream** ppData, DWORD* pdwOptimalWriteBufferSize) = 0;
};

// The queries build on one another: a category leads to its objects and content types, a content
// type to its formats, and a format to its property keys.
struct IPortableDeviceCapabilities : IUnknown {
  virtual HRESULT GetSupportedCommands(IPortableDeviceKeyCollection** ppCommands) = 0;
  virtual HRESULT GetCommandOptions(REFPROPERTYKEY Command, IPortableDeviceValues** ppOptions) = 0;
  virtual HRESULT GetFunctionalCategories(IPortableDevicePropVariantCollection** ppCategories) = 0;
  virtual HRESULT GetFunctionalObjects(REFGUID Category, IPortableDevicePropVariantCollection** ppObjectIDs) = 0;
  virtual HRESULT GetSupportedContentTypes(REFGUID Category, IPortableDevicePropVariantCollection** ppContentTypes) = 0;
  virtual HRESULT GetSupportedFormats(REFGUID ContentType, IPortableDevicePropVariantCollection** ppFormats) = 0;
  virtual HRESULT GetSupportedFormatProperties(REFGUID Format, IPortableDeviceKeyCollection** ppKeys) = 0;
  // Asks by format and needs no object, so it covers only attributes that are the same for every
  // object of that format.
  virtual HRESULT GetFixedPropertyAttributes(REFGUID Format, REFPROPERTYKEY Key,
                                             IPortableDeviceValues** ppAttributes) = 0;
  virtual HRESULT Cancel() = 0;
  virtual HRESULT GetSupportedEvents(IPortableDevicePropVariantCollection** ppEvents) = 0;
  virtual HRESULT GetEventOptions(REFGUID Event, IPortableDeviceValues** ppOptions) = 0;
};

// Reached with QueryInterface from the IStream that creating an object returned. The order is to
// write, Commit and then call GetObjectID, since the object has no identifier before the commit.
struct IPortableDeviceDataStream : IStream {
  virtual HRESULT GetObjectID(LPWSTR* ppszObjectID) = 0;
  virtual HRESULT Cancel() = 0;
};
