// The device library: an object model over the portable-device service. A manager lists the
// attached devices and opens one at a time; an open device owns its content catalogue and its
// device object; the catalogue owns one content object per object found on the device.
//
// Ownership: the manager owns the open device, the device its catalogue and device object, the
// catalogue its objects and their identifiers. Pointers handed out by the lookups, and the
// identifiers objects give (views of the catalogue's text), stay valid only until the catalogue
// is refreshed or another device is selected; keep catalogue indexes, or copies, instead.
//
// Failures of the service calls the library checks raise EDeviceError (message and code);
// property getters never raise and give defaults. Single-threaded: use everything from the
// thread that created the manager.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileutils/FileUtils.h"
#include "platform/CodedError.h"
#include "platform/ComRuntime.h"
#include "wpd/PortableDeviceApi.h"

namespace devicelib {

using fileutils::TDateTime;

// ---------------------------------------------------------------------------
// Errors

// The last failure of a catalogue refresh: the failing code and the object it happened at.
struct TDeviceError {
  HRESULT ErrorCode = 0;
  std::u16string ErrorId;
};

// The library error: the message text and the result code that caused it.
class EDeviceError : public platform::CodedError<HRESULT> {
 public:
  using CodedError::CodedError;
};

// AText + " : " + the system's text for the code with its trailing blanks, control characters
// and full stops removed, then " (0x%.8X)"; "<Unknown error code>" when the system has no text.
std::u16string DeviceErrorMessage(HRESULT ACode, std::u16string_view AText);
// Raises EDeviceError with DeviceErrorMessage(ACode, AText) and ACode.
[[noreturn]] void RaiseDeviceError(HRESULT ACode, std::u16string_view AText);
// A failure code raises with "Error calling: " + ACallText; any success code passes.
void CheckDeviceResult(HRESULT AResult, std::u16string_view ACallText);

// ---------------------------------------------------------------------------
// Formats, types and properties

enum TObjectType : std::uint8_t { otUnknown, otDevice, otRoot, otFolder, otFile };

enum TObjectProperty : std::uint8_t { opCreationTime, opLastWriteTime, opSize };

// One enumerator per row of the object-format table; ofUnknown (the unspecified format) first.
enum TObjectFormat : std::uint8_t {
#define OBJECT_FORMAT(enumerator, format, extension) enumerator,
#include "devicelib/ObjectFormats.inc"
#undef OBJECT_FORMAT
};
constexpr int ObjectFormatCount = 0
#define OBJECT_FORMAT(enumerator, format, extension) +1
#include "devicelib/ObjectFormats.inc"
#undef OBJECT_FORMAT
    ;
constexpr int ContentTypeCount = 29;

struct TObjectFormatInfo {
  GUID Format;                // the WPD object format
  const char16_t* Extension;  // file-name extension without a dot; empty when the format has none
};
// Indexed by TObjectFormat.
extern const std::array<TObjectFormatInfo, ObjectFormatCount> ObjectFormats;

struct TContentTypeInfo {
  GUID ContentType;
  bool IsFile;  // objects of this content type are files
};
// The content-type table; the position of a content type decides whether it is a file.
extern const std::array<TContentTypeInfo, ContentTypeCount> ContentTypes;

// The first format whose GUID equals AFormat; ofUnknown when none does.
TObjectFormat ObjectFormatOf(const GUID& AFormat);
std::u16string ObjectFormatExtension(TObjectFormat AFormat);
// The first position in ContentTypes holding AContentType; 0 when none does.
int ContentTypePosition(const GUID& AContentType);
bool IsFileContentType(int APosition);
const PROPERTYKEY& ObjectPropertyKey(TObjectProperty AProperty);

// Case-insensitive equality of two texts, folding non-ASCII letters too ("ФОТО" equals "фото").
bool SameText(std::u16string_view A, std::u16string_view B);

// ---------------------------------------------------------------------------
// Identifier arrays

// Slots into which the service writes task-memory strings; each slot's string is freed when it
// is taken or when the array ends.
class TPCharArray {
 public:
  explicit TPCharArray(std::size_t ACount = 0) : FItems(ACount, nullptr) {}
  ~TPCharArray() { Clear(); }
  TPCharArray(const TPCharArray&) = delete;
  TPCharArray& operator=(const TPCharArray&) = delete;
  TPCharArray(TPCharArray&&) noexcept = default;
  TPCharArray& operator=(TPCharArray&& AOther) noexcept {
    Clear();
    FItems = std::move(AOther.FItems);
    return *this;
  }

  std::size_t Count() const { return FItems.size(); }
  // Frees every string still held and resizes to ACount empty slots.
  void SetLength(std::size_t ACount);
  LPWSTR* Data() { return FItems.data(); }
  bool Holds(std::size_t AIndex) const { return FItems[AIndex] != nullptr; }
  // Copies the slot's string, frees it and clears the slot.
  std::u16string Take(std::size_t AIndex);
  // Hands the slot's string over and clears the slot.
  platform::TaskMemString Release(std::size_t AIndex) {
    return platform::TaskMemString(std::exchange(FItems[AIndex], nullptr));
  }
  void Clear();

 private:
  std::vector<LPWSTR> FItems;
};

class TPortableDeviceManager;
class TPortableDevice;
class TPortableDeviceContent;

// Texts kept together in large blocks, each followed by a NUL, until the store is cleared: one
// allocation for many short texts rather than one each. A text once added never moves.
class TTextStore {
 public:
  std::u16string_view Add(std::u16string_view AText);
  void Clear();

 private:
  static constexpr std::size_t BlockLength = 32 * 1024;
  std::vector<std::unique_ptr<char16_t[]>> FBlocks;
  std::size_t FUsed = 0;
  std::size_t FCapacity = 0;
};

// ---------------------------------------------------------------------------
// Content objects

class TPortableDeviceObject {
 public:
  // AObjectID must stay in place, followed by a NUL, while the object lives: a text of the
  // catalogue's store or a constant.
  TPortableDeviceObject(TPortableDeviceContent* AContent, std::u16string_view AObjectID, std::int32_t AParentIndex,
                        std::int32_t ALevel);
  TPortableDeviceObject(const TPortableDeviceObject&) = delete;
  TPortableDeviceObject& operator=(const TPortableDeviceObject&) = delete;

  // One property of the object into an empty variant that the caller clears.
  HRESULT GetProperty(const PROPERTYKEY& PropertyKey, PROPVARIANT* pv) const;
  bool CanWriteProperty(TObjectProperty ObjectProperty) const;
  // Fills the record (name, size, times, attributes, and for a file with AGetStream its stream).
  HRESULT GetFileData(fileutils::TFileData& AFileData, bool AGetStream) const;
  HRESULT GetFileStream(fileutils::TFileStreamData& AStreamData) const;
  // Copies the object's data into a local file (replaced only when the copy succeeded). Raises
  // EDeviceError when the device refuses the transfer or the stream; returns the codes of the
  // local file, the copy and the commit.
  HRESULT CopyToFile(const std::u16string& AFilename) const;
  // AFilename with "." + ObjectExtension added when it has no extension of its own.
  std::u16string AddNameExtension(const std::u16string& AFilename) const;

  void AddChild(std::int32_t AIndex);
  // The Index-th child, or none.
  TPortableDeviceObject* GetChild(std::int32_t Index) const;
  TPortableDeviceObject* GetChildByName(std::u16string_view AName) const;
  TPortableDeviceObject* GetChildByOriginalName(std::u16string_view AName) const;

  std::u16string_view ObjectID() const { return FObjectID; }
  std::u16string ParentID() const;
  std::u16string ObjectName() const;
  std::u16string OriginalName() const;
  std::u16string DisplayName() const;
  std::u16string ObjectExtension() const;
  std::u16string Path() const;
  GUID ContentType() const;
  TObjectFormat ObjectFormat() const;
  TObjectType ObjectType() const;
  std::int32_t Index() const { return FIndex; }
  std::int32_t ParentIndex() const { return FParentIndex; }
  std::int32_t Level() const { return FLevel; }
  // The number of children at the first request; later requests give that same number.
  std::int32_t ChildCount() const;
  TDateTime CreationTime() const;
  TDateTime LastWriteTime() const;
  std::int64_t Size() const;
  // The two times and the size at once, in one request to the device (which also reads the
  // cached properties when they have not been read yet); each falls back as its own read does
  // when the device cannot give it.
  struct TDetails {
    TDateTime Created;
    TDateTime Modified;
    std::int64_t Size;
  };
  TDetails Details() const;
  // What a file list shows of an object beside its type and original name: its modification
  // time and size, in one request that also brings the type and the original name while they
  // are not cached yet (the other cached properties are read when they are asked for).
  struct TListedDetails {
    TDateTime Modified;
    std::int64_t Size;
  };
  TListedDetails ListedDetails() const;

 private:
  friend class TPortableDeviceContent;

  HRESULT ReadValues(std::span<const PROPERTYKEY> AKeys, ComPtr<IPortableDeviceValues>& AValues) const;
  HRESULT GetCachedProperty(const PROPERTYKEY& AKey, PROPVARIANT* pv) const;
  // Fills the caches still empty with the cached properties among AKeys that AValues holds, but
  // for ASkipped.
  void StoreCachedValues(IPortableDeviceValues& AValues, std::span<const PROPERTYKEY> AKeys,
                         const PROPERTYKEY* ASkipped) const;
  static void StoreString(std::u16string& ACache, const PROPVARIANT& AValue);
  static GUID GuidOrUnspecified(const PROPVARIANT& AValue, const GUID& AUnspecified);
  std::u16string CachedString(std::u16string& ACache, const PROPERTYKEY& AKey) const;
  TDateTime DateProperty(const PROPERTYKEY& AKey) const;
  static TDateTime DateOrNow(const PROPVARIANT& AValue);
  static std::int64_t SizeOrZero(const PROPVARIANT& AValue);
  HRESULT OpenStream(IPortableDeviceResources* AResources, fileutils::TFileStreamData& AStreamData) const;

  // Followed by a NUL, so that it can be handed to the service as it is.
  std::u16string_view FObjectID;
  mutable std::u16string FParentID;
  mutable std::u16string FObjectName;
  mutable std::u16string FOriginalName;
  mutable GUID FContentType = GUID_NULL;
  mutable GUID FObjectFormat = GUID_NULL;
  // Whether the cached properties have been read together once.
  mutable bool FCachedKeysRead = false;
  TPortableDeviceContent* FContent;
  std::vector<std::int32_t> FChildObjects;
  mutable std::int32_t FChildCount = -1;
  std::int32_t FIndex = 0;
  std::int32_t FParentIndex;
  std::int32_t FLevel;
};

// ---------------------------------------------------------------------------
// Content catalogue

// Progress of a refresh: the new entry's index and identifier.
using TFindObjects = std::function<void(std::int32_t Index, std::u16string_view AObjectID)>;

// The catalogue's objects in blocks of many that never move: an object stays where it was made
// while the list grows, and the list makes one allocation per block rather than per object.
class TObjectList {
 public:
  TObjectList() = default;
  ~TObjectList() { Clear(); }
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;

  std::size_t Size() const { return FSize; }
  TPortableDeviceObject& operator[](std::size_t AIndex) const {
    return FBlocks[AIndex / BlockSize].get()[AIndex % BlockSize];
  }
  template <typename... TArgs>
  TPortableDeviceObject& Add(TArgs&&... AArgs) {
    if (FSize == FBlocks.size() * BlockSize) {
      // Owned before the list grows, so that a failure to grow frees it.
      std::unique_ptr<TPortableDeviceObject, TBlockFree> block(
          std::allocator<TPortableDeviceObject>().allocate(BlockSize));
      FBlocks.push_back(std::move(block));
    }
    TPortableDeviceObject* slot = FBlocks.back().get() + FSize % BlockSize;
    std::construct_at(slot, std::forward<TArgs>(AArgs)...);
    ++FSize;
    return *slot;
  }
  void Clear();

 private:
  static constexpr std::size_t BlockSize = 1024;
  struct TBlockFree {
    void operator()(TPortableDeviceObject* ABlock) const {
      std::allocator<TPortableDeviceObject>().deallocate(ABlock, BlockSize);
    }
  };
  std::vector<std::unique_ptr<TPortableDeviceObject, TBlockFree>> FBlocks;
  std::size_t FSize = 0;
};

class TPortableDeviceContent {
 public:
  // Obtains the device's content interface; raises when it cannot.
  explicit TPortableDeviceContent(TPortableDevice* ADevice);
  ~TPortableDeviceContent();
  TPortableDeviceContent(const TPortableDeviceContent&) = delete;
  TPortableDeviceContent& operator=(const TPortableDeviceContent&) = delete;

  // Rebuilds the catalogue by a pre-order walk from "DEVICE"; true when every enumeration
  // succeeded. Earlier objects are freed. Calling it again from inside ACallBack raises.
  bool Refresh(TFindObjects ACallBack = {});
  // True while a refresh runs (the callback may let other code run).
  bool Refreshing() const { return FRefreshing; }

  TPortableDeviceObject* GetObject(std::int32_t Index) const;
  // The first object of that type at or after AIndex (AIndex is moved onto it, or to
  // ObjectCount when there is none).
  TPortableDeviceObject* FindNextObject(TObjectType AObjectType, std::int32_t& AIndex) const;
  TPortableDeviceObject* GetObjectByID(std::u16string_view AObjectID) const;
  // "Storage\Folder\Name": the first component a root object's display name, later ones the
  // children's object names, letter case ignored.
  TPortableDeviceObject* GetObjectByPath(std::u16string_view APath) const;
  std::int32_t GetObjectIndexByPath(std::u16string_view APath) const;
  TPortableDeviceObject* GetRootObject(std::int32_t Index) const;

  const TDeviceError& LastError() const { return FLastError; }
  std::int32_t ObjectCount() const { return static_cast<std::int32_t>(FObjectList.Size()); }
  TPortableDeviceObject* DeviceObject() const;
  std::int32_t FolderCount() const;
  std::int32_t RootCount() const;

  // The device's content interface, shared by the catalogue's objects.
  IPortableDeviceContent* Content() const { return pContent.get(); }

 private:
  friend class TPortableDeviceObject;

  // The values of AKeys for one object in one request, through a property reader and key
  // collections made once and shared by the catalogue's objects.
  HRESULT ReadValues(LPCWSTR AObjectID, std::span<const PROPERTYKEY> AKeys,
                     ComPtr<IPortableDeviceValues>& AValues) const;
  bool EnumerateObject(std::u16string_view AObjectID, TPortableDeviceObject* AParent);
  std::int32_t CountObjects(TObjectType AObjectType) const;

  ComPtr<IPortableDeviceContent> pContent;
  TPortableDevice* FDevice;
  // Entry i is the object at index i; its identifier is the object's ObjectID, kept in
  // FObjectIDs. The lookups are const, yet the objects they hand out fill their caches as they
  // are read.
  TObjectList FObjectList;
  TTextStore FObjectIDs;
  TFindObjects FFindCallback;
  TDeviceError FLastError;
  // Made on the first read; a reader the device refused is asked for again at the next one.
  mutable ComPtr<IPortableDeviceProperties> FProperties;
  struct TKeySet {
    std::vector<PROPERTYKEY> Keys;
    ComPtr<IPortableDeviceKeyCollection> Collection;
  };
  mutable std::vector<TKeySet> FKeySets;
  bool FRefreshing = false;
};

// ---------------------------------------------------------------------------
// Devices

class TPortableDevice {
 public:
  // Opens the device; raises on any failure (with nothing left open).
  TPortableDevice(TPortableDeviceManager* AManager, std::u16string ADeviceID);
  // Closes the device if Close was not called; a failed close is logged to standard error.
  ~TPortableDevice();
  TPortableDevice(const TPortableDevice&) = delete;
  TPortableDevice& operator=(const TPortableDevice&) = delete;

  // Frees the catalogue and device object and closes the connection; raises EDeviceError
  // ("Error calling: TPortableDevice.Destroy:pDevice.Close : ...") when the close fails. The
  // device is closed afterwards in either case; a second call does nothing.
  void Close();
  bool IsOpen() const { return pDevice != nullptr; }

  TPortableDeviceContent* Content() const { return FContent.get(); }
  const std::u16string& DeviceID() const { return FDeviceID; }
  // These three ask the manager and raise on a failure code.
  std::u16string DeviceName() const;
  std::u16string Manufacturer() const;
  std::u16string Description() const;
  // These read the device object and never raise.
  std::u16string Firmware() const;
  std::u16string Model() const;
  std::u16string Protocol() const;
  std::u16string SerialNumber() const;
  std::uint32_t PowerLevel() const;
  std::uint32_t PowerSource() const;
  std::uint32_t DeviceType() const;
  std::u16string PowerSourceAsString() const;
  std::u16string DeviceTypeAsString() const;

  // The open connection, used by the catalogue.
  IPortableDevice* Connection() const { return pDevice.get(); }

 private:
  using TNameQuery = HRESULT (IPortableDeviceManager::*)(LPCWSTR, WCHAR*, DWORD*);
  std::u16string ManagerString(TNameQuery AQuery, std::u16string_view ACheckText) const;
  std::u16string DeviceString(const PROPERTYKEY& AKey) const;
  std::uint32_t DeviceNumber(const PROPERTYKEY& AKey) const;
  HRESULT Shutdown();

  ComPtr<IPortableDevice> pDevice;
  ComPtr<IPortableDeviceCapabilities> pCapabilities;
  TPortableDeviceManager* FDeviceManager;
  std::unique_ptr<TPortableDeviceContent> FContent;
  std::unique_ptr<TPortableDeviceObject> FDeviceObject;
  std::u16string FDeviceID;
};

// One entry of the device list.
class TDeviceData {
 public:
  explicit TDeviceData(std::u16string AName) : FriendlyName(std::move(AName)) {}
  // As the service reported it at the last refresh, or "<Unknown device>".
  std::u16string FriendlyName;
};

// Device identifiers with their data, in service order.
class TDeviceList {
 public:
  std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
  const std::u16string& Strings(std::int32_t Index) const { return FItems.at(Index).DeviceID; }
  const TDeviceData& Objects(std::int32_t Index) const { return *FItems.at(Index).Data; }
  void Add(std::u16string ADeviceID, std::unique_ptr<TDeviceData> AData);
  void Clear() { FItems.clear(); }

 private:
  struct TEntry {
    std::u16string DeviceID;
    std::unique_ptr<TDeviceData> Data;
  };
  std::vector<TEntry> FItems;
};

class TPortableDeviceManager {
 public:
  // Reads the list of attached devices; raises what Refresh raises.
  TPortableDeviceManager();
  ~TPortableDeviceManager();
  TPortableDeviceManager(const TPortableDeviceManager&) = delete;
  TPortableDeviceManager& operator=(const TPortableDeviceManager&) = delete;

  // Rebuilds the device list; the open device stays open. On a failure the list keeps its
  // previous entries.
  void Refresh();
  // The value set that identifies this program to the service.
  ComPtr<IPortableDeviceValues> GetClientInformation() const;

  // Each of these first closes the open device (raising when that close fails), then opens the
  // chosen one, if any, and returns it; none for an index out of range or no match.
  TPortableDevice* GetDevice(std::int32_t Index);
  TPortableDevice* GetDeviceByName(std::u16string_view DeviceName);
  TPortableDevice* GetDeviceByID(std::u16string_view DeviceID);

  std::uint32_t DeviceCount() const { return FDeviceCount; }
  TPortableDevice* SelectedDevice() const { return FCurrentDevice.get(); }
  const TDeviceList& DeviceList() const { return FDeviceList; }

  // The service's device manager, asked by the devices for their names.
  IPortableDeviceManager* DeviceManager() const { return pDeviceManager.get(); }

 private:
  void CloseCurrentDevice();
  TPortableDevice* OpenEntry(std::int32_t AIndex);

  ComPtr<IPortableDeviceManager> pDeviceManager;
  std::uint32_t FDeviceCount = 0;
  TDeviceList FDeviceList;
  std::unique_ptr<TPortableDevice> FCurrentDevice;
};

// The text of a power-source value ("Battery", "External") or of a device type ("Generic" to
// "Audio Recorder"); empty for a value outside the table.
std::u16string PowerSourceText(std::uint32_t AValue);
std::u16string DeviceTypeText(std::uint32_t AValue);

}  // namespace devicelib
