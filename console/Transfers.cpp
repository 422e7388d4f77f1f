// Menu entries that move object data: copying an object into a local file, deleting and moving
// objects, sending local files to the device, creating contacts and folders, adding a contact
// photo and replacing an object's data.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "console/Tolvern.h"
#include "platform/PageBuffer.h"
#include "platform/StagedFile.h"

namespace tolvern {

namespace {

// The transfer buffer for a device that recommends no size.
constexpr DWORD kDefaultTransferBufferSize = 512 * 1024;

const std::u16string kImageFilter = u"JPEG (*.JPG)|*.JPG|JPEG (*.JPEG)|*.JPEG|JPG (*.JPE)|*.JPE|JPG (*.JFIF)|*.JFIF";

std::string Utf8(const std::u16string& text) { return platform::ToUtf8(text); }

// Asks for one line; false for an empty answer or the end of input, which end the operation
// without output.
bool AskText(const std::string& prompt, std::u16string& answer) { return Ask(prompt, answer) && !answer.empty(); }

// The file name without its extension: cut before the last dot, whole when it has none.
std::u16string WithoutExtension(const std::u16string& name) {
  const auto dot = name.rfind(u'.');
  return dot == std::u16string::npos ? name : name.substr(0, dot);
}

HRESULT OpenFileForReading(const std::u16string& path, ComPtr<IStream>& stream) {
  return SHCreateStreamOnFileEx(path.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, stream.put());
}

HRESULT FileSize(IStream* file, ULONGLONG& size) {
  STATSTG stat{};
  const HRESULT hr = file->Stat(&stat, STATFLAG_NONAME);
  if (SUCCEEDED(hr)) size = stat.cbSize.QuadPart;
  return hr;
}

// A property-variant collection with one task-memory copy of an object identifier, as Delete and
// Move take it. The variant is cleared when the list goes, whichever step ended the operation.
class IdentifierList {
 public:
  ~IdentifierList() { PropVariantClear(&variant_); }
  ComPtr<IPortableDevicePropVariantCollection> collection;
  PROPVARIANT* variant() { return &variant_; }

 private:
  PROPVARIANT variant_{};
};

HRESULT CopyIdentifier(const std::u16string& id, PROPVARIANT* variant) {
  const HRESULT hr = SHStrDupW(id.c_str(), &variant->pwszVal);
  if (FAILED(hr)) {
    PropVariantInit(variant);
    return E_OUTOFMEMORY;
  }
  variant->vt = VT_LPWSTR;
  return S_OK;
}

// Puts a copy of id into the list; a failure is reported as failure followed by its reason.
HRESULT AddIdentifier(IdentifierList& list, const std::u16string& id, const char16_t* failure) {
  HRESULT hr = CopyIdentifier(id, list.variant());
  if (FAILED(hr)) {
    PrintHResult(failure + std::u16string(u" because we could not allocate memory for the object identifier string"),
                 hr);
    return hr;
  }
  hr = list.collection->Add(list.variant());
  if (FAILED(hr)) {
    PrintHResult(failure + std::u16string(u" because we could no add the object identifier string to the "
                                          u"IPortableDevicePropVariantCollection"),
                 hr);
  }
  return hr;
}

// The end of an operation on one object: the failure report, or "The object "<id>" was <done>",
// or, for a success other than S_OK, "... failed to be <done>".
void ReportOutcome(HRESULT hr, const std::u16string& objectId, const char16_t* failure, const char16_t* done) {
  if (FAILED(hr))
    PrintHResult(failure, hr);
  else if (hr == S_OK)
    WriteLine(u"The object \"" + objectId + u"\" was " + done);
  else
    WriteLine(u"The object \"" + objectId + u"\" failed to be " + done);
}

// A file in the current directory that receives a copy and takes its name only when complete,
// so a failed copy never leaves a partial file or destroys an earlier one.
class TemporaryFile {
 public:
  // Stages the file for name; its permissions follow the umask. A name that can never be
  // created fails here, before any data moves.
  HRESULT Create(const std::u16string& name) {
    if (const int error = file_.Create(AT_FDCWD, Utf8(name), 0666, kNaming)) return platform::HResultFromErrno(error);
    const int fd = ::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return platform::HResultFromErrno(errno);
    return platform::CreateStreamOnDescriptor(fd, STGM_WRITE, name, stream.put());
  }
  // Flushes and closes the data, then puts the file in place of its target.
  HRESULT Replace() {
    HRESULT hr = stream->Commit(STGC_DEFAULT);
    stream.reset();
    if (SUCCEEDED(hr))
      if (const int error = file_.Commit(true)) hr = platform::HResultFromErrno(error);
    return hr;
  }
  ComPtr<IStream> stream;

 private:
  static constexpr platform::TemporaryNaming kNaming{".tolvern-", ".part"};
  platform::StagedFile file_;
};

// The last part of a name or path after its last slash (the whole text when it has none); a
// backslash or colon is an ordinary character of a file name here. A name from the device
// thereby always lands directly in the current directory.
std::u16string NamePart(const std::u16string& name) {
  const auto cut = name.rfind(u'/');
  return cut == std::u16string::npos ? name : name.substr(cut + 1);
}

// The object's size as the device lists it; false when the device gives none.
bool ReadObjectSize(IPortableDeviceProperties* properties, const std::u16string& objectId, ULONGLONG& size) {
  ComPtr<IPortableDeviceKeyCollection> keys;
  ComPtr<IPortableDeviceValues> values;
  if (FAILED(CreateInProcess(CLSID_PortableDeviceKeyCollection, keys)) || FAILED(keys->Add(WPD_OBJECT_SIZE)) ||
      FAILED(properties->GetValues(objectId.c_str(), keys.get(), values.put())))
    return false;
  return SUCCEEDED(values->GetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, &size));
}

HRESULT ReadObjectStringProperty(IPortableDeviceProperties* properties, const std::u16string& objectId,
                                 REFPROPERTYKEY key, std::u16string& value) {
  ComPtr<IPortableDeviceKeyCollection> keys;
  ComPtr<IPortableDeviceValues> values;
  HRESULT hr = CreateInProcess(CLSID_PortableDeviceKeyCollection, keys);
  if (SUCCEEDED(hr)) {
    const HRESULT added = keys->Add(key);
    if (FAILED(added)) PrintHResult(u"Failed to add PROPERTYKEY to IPortableDeviceKeyCollection", added);
    hr = properties->GetValues(objectId.c_str(), keys.get(), values.put());
  }
  if (FAILED(hr)) return hr;
  LPWSTR text = nullptr;
  hr = values->GetStringValue(key, &text);
  const platform::TaskMemString owned(text);
  if (SUCCEEDED(hr))
    value = text ? text : u"";
  else
    PrintHResult(u"Failed to find property in IPortableDeviceValues", hr);
  return hr;
}

}  // namespace

HRESULT CopyStreamData(IStream* destination, IStream* source, DWORD bufferSize, ULONGLONG* copied) {
  if (copied) *copied = 0;
  // The size comes from the device and may be far larger than its data: the buffer is left
  // uninitialised, so only the bytes actually read take memory, and a size that cannot be had
  // is reported instead of ending the program. A device that recommends no size (0) gets the
  // default; a buffer of 0 bytes would read nothing and copy an empty file.
  if (bufferSize == 0) bufferSize = kDefaultTransferBufferSize;
  const auto buffer = platform::PageBuffer::TryAllocate(bufferSize);
  if (!buffer) {
    PrintHResult(
        u"Failed to allocate " + platform::FromUtf8(std::to_string(bufferSize)) + u" bytes for the transfer buffer",
        E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  ULONG read = 0;
  do {
    read = 0;
    hr = source->Read(buffer.data(), bufferSize, &read);
    if (FAILED(hr)) {
      PrintHResult(
          u"Failed to read " + platform::FromUtf8(std::to_string(bufferSize)) + u" bytes from the source stream", hr);
    } else if (read > 0) {
      ULONG written = 0;
      hr = destination->Write(buffer.data(), read, &written);
      // A write that takes fewer bytes than it was given has lost data: the copy fails.
      if (SUCCEEDED(hr) && written != read) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
      if (FAILED(hr)) {
        PrintHResult(u"Failed to write " + platform::FromUtf8(std::to_string(read)) +
                         u" bytes of object data to the destination stream",
                     hr);
      } else {
        if (copied) *copied += written;
        WriteLine("Read " + std::to_string(read) + " bytes from the source stream...Wrote " + std::to_string(written) +
                  " bytes to the destination stream...");
      }
    }
  } while (SUCCEEDED(hr) && read > 0);
  return hr;
}

std::u16string BuildDialogFilter(const std::u16string& filterText) {
  if (filterText.empty()) return {};
  std::u16string filter = filterText + u'\0';
  for (auto& c : filter)
    if (c == u'|') c = u'\0';
  return filter;
}

namespace {

bool AskForSourceFile(const std::u16string& filterText, const std::u16string& defaultExtension, std::u16string& path) {
  std::vector<WCHAR> buffer(262, 0);
  const std::u16string filter = BuildDialogFilter(filterText);
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(OPENFILENAMEW);
  dialog.hwndOwner = nullptr;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = 260;
  dialog.lpstrFilter = filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrDefExt = defaultExtension.c_str();
  if (!GetOpenFileNameW(&dialog)) return false;
  path = buffer.data();
  return true;
}

// A dialog closed without a choice is reported; the end of input is not, since it ends the
// program as entry 99 does.
void ReportCancelled(const char* text) {
  if (!InputEnded()) WriteLine(text);
}

}  // namespace

// --- transfer from the device, delete and move

void CopyObjectToLocalFile(IPortableDevice* device) {
  std::u16string objectId;
  if (!AskText("Enter the identifier of the object you wish to transfer: ", objectId)) return;

  ComPtr<IPortableDeviceContent> content;
  ComPtr<IPortableDeviceResources> resources;
  if (FAILED(GetContent(device, content)) || FAILED(GetResources(content.get(), resources))) return;
  ComPtr<IStream> objectData;
  DWORD optimalBufferSize = 0;
  HRESULT hr =
      resources->GetStream(objectId.c_str(), WPD_RESOURCE_DEFAULT, STGM_READ, &optimalBufferSize, objectData.put());
  if (FAILED(hr)) {
    return PrintHResult(u"Failed to get IStream (representing object data on the device) from IPortableDeviceResources",
                        hr);
  }
  ComPtr<IPortableDeviceProperties> properties;
  if (FAILED(GetProperties(content.get(), properties,
                           u"Failed to get IPortableDeviceProperties from IPortableDeviceContent")))
    return;

  std::u16string deviceName;
  hr = ReadObjectStringProperty(properties.get(), objectId, WPD_OBJECT_ORIGINAL_FILE_NAME, deviceName);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to read WPD_OBJECT_ORIGINAL_FILE_NAME on object \"" + objectId + u"\"", hr);
    deviceName = objectId + u".data";
  }

  // The name comes from the device: only its last part is used, and a part that names no file
  // of its own (empty, "." or "..") is refused.
  const std::u16string fileName = NamePart(deviceName);
  TemporaryFile file;
  hr = (fileName.empty() || fileName == u"." || fileName == u"..") ? E_INVALIDARG : file.Create(fileName);
  if (FAILED(hr)) {
    return PrintHResult(
        u"Failed to create a temporary file named (" + fileName + u") to transfer object (" + objectId + u")", hr);
  }
  ULONGLONG expected = 0, copied = 0;
  const bool sizeKnown = ReadObjectSize(properties.get(), objectId, expected);
  hr = CopyStreamData(file.stream.get(), objectData.get(), optimalBufferSize, &copied);
  // Data that does not match the listed size is not the object (it changed on the way, or the
  // stream ended early): an earlier file stays rather than be replaced by it.
  if (SUCCEEDED(hr) && sizeKnown && copied != expected) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  if (SUCCEEDED(hr)) hr = file.Replace();
  if (FAILED(hr)) return PrintHResult(u"Failed to transfer object from device", hr);
  WriteLine(u"Transferred object \"" + objectId + u"\" to \"" + fileName + u"\"");
}

void DeleteDeviceObject(IPortableDevice* device) {
  std::u16string objectId;
  if (!AskText("Enter the identifier of the object you wish to delete: ", objectId)) return;

  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  const char16_t* const failure = u"Failed to delete an object from the device";
  IdentifierList list;
  HRESULT hr = CreateInProcess(CLSID_PortableDevicePropVariantCollection, list.collection);
  if (FAILED(hr)) {
    return PrintHResult(
        u"Failed to delete an object from the device because we were returned a nullptr "
        u"IPortableDevicePropVariantCollection interface pointer",
        hr);
  }
  if (FAILED(AddIdentifier(list, objectId, failure))) return;
  hr = content->Delete(PORTABLE_DEVICE_DELETE_NO_RECURSION, list.collection.get(), nullptr);
  ReportOutcome(hr, objectId, failure, u"deleted from the device.");
}

void MoveDeviceObject(IPortableDevice* device) {
  if (!HasCommand(device, WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS)) {
    return WriteLine(
        "This device does not support the move operation (i.e. The WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS "
        "command)");
  }
  std::u16string objectId;
  if (!AskText("Enter the identifier of the object you wish to move: ", objectId)) return;
  std::u16string destinationId;
  if (!AskText("Enter the identifier of the object you wish to move \"" + Utf8(objectId) + "\" to: ", destinationId))
    return;

  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  IdentifierList list;
  HRESULT hr = CreateInProcess(CLSID_PortableDevicePropVariantCollection, list.collection);
  if (FAILED(hr)) return PrintHResult(u"Failed to CoCreateInstance CLSID_PortableDevicePropVariantCollection", hr);
  const char16_t* const failure = u"Failed to move an object on the device";
  if (FAILED(AddIdentifier(list, objectId, failure))) return;
  hr = content->Move(list.collection.get(), destinationId.c_str(), nullptr);
  ReportOutcome(hr, objectId, failure, u"moved on the device.");
}

// --- transfer to the device and creating content

namespace {

HRESULT SetTypeProperties(IPortableDeviceValues* values, REFGUID contentType, const char16_t* contentTypeFailure,
                          REFGUID format, const char16_t* formatFailure) {
  HRESULT hr = values->SetGuidValue(WPD_OBJECT_CONTENT_TYPE, contentType);
  if (FAILED(hr)) {
    PrintHResult(contentTypeFailure, hr);
    return hr;
  }
  hr = values->SetGuidValue(WPD_OBJECT_FORMAT, format);
  if (FAILED(hr)) PrintHResult(formatFailure, hr);
  return hr;
}

// Creates the values a new object is described by; reports only an empty answer.
HRESULT CreateObjectValues(ComPtr<IPortableDeviceValues>& values) {
  HRESULT hr = CreateInProcess(CLSID_PortableDeviceValues, values);
  if (SUCCEEDED(hr) && !values) {
    hr = E_UNEXPECTED;
    PrintHResult(
        u"Failed to create property information because we were returned a nullptr IPortableDeviceValues interface "
        u"pointer",
        hr);
  }
  return hr;
}

// Sets one property after another, each only while everything before succeeded; a failing one
// is reported with its own message.
class PropertyWriter {
 public:
  explicit PropertyWriter(IPortableDeviceValues* values) : values_(values) {}
  PropertyWriter& String(REFPROPERTYKEY key, const std::u16string& value, const char16_t* failure) {
    if (SUCCEEDED(hr_)) Check(values_->SetStringValue(key, value.c_str()), failure);
    return *this;
  }
  PropertyWriter& Guid(REFPROPERTYKEY key, REFGUID value, const char16_t* failure) {
    if (SUCCEEDED(hr_)) Check(values_->SetGuidValue(key, value), failure);
    return *this;
  }
  HRESULT result() const { return hr_; }

 private:
  void Check(HRESULT hr, const char16_t* failure) {
    hr_ = hr;
    if (FAILED(hr)) PrintHResult(failure, hr);
  }
  IPortableDeviceValues* values_;
  HRESULT hr_ = S_OK;
};

// Sets WPD_OBJECT_ORIGINAL_FILE_NAME from the path's name part; E_INVALIDARG for a path that
// names no file.
HRESULT SetOriginalFileName(IPortableDeviceValues* values, const std::u16string& path, std::u16string& fileName) {
  fileName = NamePart(path);
  if (fileName.empty()) {
    PrintHResult(u"Failed to extract the filename from the file path", E_INVALIDARG);
    return E_INVALIDARG;
  }
  const HRESULT hr = values->SetStringValue(WPD_OBJECT_ORIGINAL_FILE_NAME, fileName.c_str());
  if (FAILED(hr)) PrintHResult(u"Failed to set WPD_OBJECT_ORIGINAL_FILE_NAME", hr);
  return hr;
}

HRESULT AddCommonTransferProperties(IPortableDeviceValues* values, const std::u16string& parentId,
                                    const std::u16string& filePath, IStream* fileStream) {
  HRESULT hr = values->SetStringValue(WPD_OBJECT_PARENT_ID, parentId.c_str());
  if (FAILED(hr)) {
    PrintHResult(u"Failed to set WPD_OBJECT_PARENT_ID", hr);
    return hr;
  }
  ULONGLONG size = 0;
  hr = FileSize(fileStream, size);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get file's total size", hr);
    return hr;
  }
  hr = values->SetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, size);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to set WPD_OBJECT_SIZE", hr);
    return hr;
  }
  std::u16string fileName;
  hr = SetOriginalFileName(values, filePath, fileName);
  if (FAILED(hr)) return hr;
  hr = values->SetStringValue(WPD_OBJECT_NAME, WithoutExtension(fileName).c_str());
  if (FAILED(hr)) PrintHResult(u"Failed to set WPD_OBJECT_NAME", hr);
  return hr;
}

HRESULT AddImageTypeProperties(IPortableDeviceValues* values) {
  return SetTypeProperties(values, WPD_CONTENT_TYPE_IMAGE,
                           u"Failed to set WPD_OBJECT_CONTENT_TYPE to WPD_CONTENT_TYPE_IMAGE", WPD_OBJECT_FORMAT_EXIF,
                           u"Failed to set WPD_OBJECT_FORMAT to WPD_OBJECT_FORMAT_EXIF");
}

HRESULT AddMusicTypeProperties(IPortableDeviceValues* values) {
  return SetTypeProperties(values, WPD_CONTENT_TYPE_AUDIO,
                           u"Failed to set WPD_OBJECT_CONTENT_TYPE to WPD_CONTENT_TYPE_AUDIO", WPD_OBJECT_FORMAT_MP3,
                           u"Failed to set WPD_OBJECT_FORMAT to WPD_OBJECT_FORMAT_MP3");
}

HRESULT AddContactTypeProperties(IPortableDeviceValues* values) {
  return SetTypeProperties(values, WPD_CONTENT_TYPE_CONTACT,
                           u"Failed to set WPD_OBJECT_CONTENT_TYPE to WPD_CONTENT_TYPE_CONTACT",
                           WPD_OBJECT_FORMAT_VCARD2, u"Failed to set WPD_OBJECT_FORMAT to WPD_OBJECT_FORMAT_VCARD2");
}

HRESULT BuildTransferProperties(REFGUID contentType, const std::u16string& parentId, const std::u16string& filePath,
                                IStream* fileStream, ComPtr<IPortableDeviceValues>& out) {
  ComPtr<IPortableDeviceValues> values;
  HRESULT hr = CreateObjectValues(values);
  if (FAILED(hr)) return hr;
  hr = AddCommonTransferProperties(values.get(), parentId, filePath, fileStream);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get required properties common to ALL content types", hr);
    return hr;
  }
  if (contentType == WPD_CONTENT_TYPE_IMAGE)
    hr = AddImageTypeProperties(values.get());
  else if (contentType == WPD_CONTENT_TYPE_AUDIO)
    hr = AddMusicTypeProperties(values.get());
  else if (contentType == WPD_CONTENT_TYPE_CONTACT)
    hr = AddContactTypeProperties(values.get());
  if (SUCCEEDED(hr)) out = std::move(values);
  return hr;
}

HRESULT BuildContactProperties(const std::u16string& parentId, ComPtr<IPortableDeviceValues>& out) {
  ComPtr<IPortableDeviceValues> values;
  HRESULT hr = CreateObjectValues(values);
  if (FAILED(hr)) return hr;
  hr = PropertyWriter(values.get())
           .String(WPD_OBJECT_PARENT_ID, parentId, u"Failed to set WPD_OBJECT_PARENT_ID")
           .String(WPD_OBJECT_NAME, u"Paul Vorlage", u"Failed to set WPD_OBJECT_NAME")
           .Guid(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_CONTACT,
                 u"Failed to set WPD_OBJECT_CONTENT_TYPE to WPD_CONTENT_TYPE_CONTACT")
           .String(WPD_CONTACT_DISPLAY_NAME, u"Paul Vorlage", u"Failed to set WPD_CONTACT_DISPLAY_NAME")
           .String(WPD_CONTACT_PRIMARY_PHONE, u"0123-456789", u"Failed to set WPD_CONTACT_PRIMARY_PHONE")
           .result();
  if (SUCCEEDED(hr)) out = std::move(values);
  return hr;
}

HRESULT BuildFolderProperties(const std::u16string& parentId, const std::u16string& folderName,
                              ComPtr<IPortableDeviceValues>& out) {
  ComPtr<IPortableDeviceValues> values;
  HRESULT hr = CreateObjectValues(values);
  if (FAILED(hr)) return hr;
  hr = PropertyWriter(values.get())
           .String(WPD_OBJECT_PARENT_ID, parentId, u"Failed to set WPD_OBJECT_PARENT_ID")
           .String(WPD_OBJECT_NAME, folderName, u"Failed to set WPD_OBJECT_NAME")
           .Guid(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER,
                 u"Failed to set WPD_OBJECT_CONTENT_TYPE to WPD_CONTENT_TYPE_FOLDER")
           .result();
  if (SUCCEEDED(hr)) out = std::move(values);
  return hr;
}

// Asks for the local file to send and opens it; false once a cancelled dialog or a file that
// cannot be opened has been reported.
bool OpenSourceFile(const std::u16string& filter, const std::u16string& extension, const char* cancelled,
                    std::u16string& path, ComPtr<IStream>& file) {
  if (!AskForSourceFile(filter, extension, path)) {
    ReportCancelled(cancelled);
    return false;
  }
  const HRESULT hr = OpenFileForReading(path, file);
  if (FAILED(hr)) PrintHResult(u"Failed to open file named (" + path + u") to transfer to device", hr);
  return SUCCEEDED(hr);
}

// The data stream behind objectData; opened is the result of the call that gave objectData.
HRESULT AsDataStream(HRESULT opened, ComPtr<IStream>& objectData, ComPtr<IPortableDeviceDataStream>& dataStream) {
  if (FAILED(opened)) return opened;
  const HRESULT hr = objectData.As(&dataStream);
  if (FAILED(hr)) PrintHResult(u"Failed to QueryInterface for IPortableDeviceDataStream", hr);
  return hr;
}

// Copies the local file into the device's stream and commits it, reporting a failure of either.
HRESULT SendAndCommit(IStream* destination, IStream* file, DWORD bufferSize, const char16_t* copyFailure,
                      const char16_t* commitFailure) {
  HRESULT hr = CopyStreamData(destination, file, bufferSize);
  if (FAILED(hr)) {
    PrintHResult(copyFailure, hr);
    return hr;
  }
  hr = destination->Commit(STGC_DEFAULT);
  if (FAILED(hr)) PrintHResult(commitFailure, hr);
  return hr;
}

// The report of a created object: what was created, then its new identifier on a line of its own.
void ReportCreated(const std::u16string& created, LPCWSTR newId) {
  WriteLines({created, u"The newly created object's ID is \"" + std::u16string(newId ? newId : u"") + u"\""});
}

// Creates an object from properties alone; built is the result of making them. Success is
// reported as created with the new object's identifier.
void CreatePropertiesOnlyObject(IPortableDeviceContent* content, HRESULT built, IPortableDeviceValues* values,
                                const char16_t* failure, const std::u16string& created) {
  if (FAILED(built))
    return PrintHResult(u"Failed to get required properties needed to transfer an image file to the device", built);
  LPWSTR newId = nullptr;
  const HRESULT hr = content->CreateObjectWithPropertiesOnly(values, &newId);
  const platform::TaskMemString owned(newId);
  if (FAILED(hr)) return PrintHResult(failure, hr);
  ReportCreated(created, newId);
}

}  // namespace

void SendFileToDevice(IPortableDevice* device, REFGUID contentType, const std::u16string& filter,
                      const std::u16string& extension) {
  std::u16string parentId;
  if (!AskText("Enter the identifier of the parent object which the file will be transferred under: ", parentId))
    return;
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  std::u16string path;
  ComPtr<IStream> file;
  if (!OpenSourceFile(filter, extension, "The transfer operation was cancelled.", path, file)) return;
  ComPtr<IPortableDeviceValues> values;
  HRESULT hr = BuildTransferProperties(contentType, parentId, path, file.get(), values);
  if (FAILED(hr)) return PrintHResult(u"Failed to get required properties needed to transfer a file to the device", hr);

  ComPtr<IStream> objectData;
  DWORD optimalBufferSize = 0;
  ComPtr<IPortableDeviceDataStream> dataStream;
  hr = AsDataStream(
      content->CreateObjectWithPropertiesAndData(values.get(), objectData.put(), &optimalBufferSize, nullptr),
      objectData, dataStream);
  if (FAILED(hr)) {
    return PrintHResult(
        u"Failed to get IStream (representing destination object data on the device) from IPortableDeviceContent", hr);
  }
  if (FAILED(SendAndCommit(dataStream.get(), file.get(), optimalBufferSize, u"Failed to transfer object to device",
                           u"Failed to commit object to device")))
    return;
  LPWSTR newId = nullptr;
  hr = dataStream->GetObjectID(&newId);
  const platform::TaskMemString owned(newId);
  if (FAILED(hr)) return PrintHResult(u"Failed to get the newly transferred object's identifier from the device", hr);
  ReportCreated(u"The file \"" + path + u"\" was transferred to the device.", newId);
}

void CreatePropertiesOnlyContact(IPortableDevice* device) {
  std::u16string parentId;
  if (!AskText("Enter the identifier of the parent object which the contact will be transferred under: ", parentId))
    return;
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  ComPtr<IPortableDeviceValues> values;
  const HRESULT built = BuildContactProperties(parentId, values);
  CreatePropertiesOnlyObject(content.get(), built, values.get(), u"Failed to transfer contact object to the device",
                             u"The contact was transferred to the device.");
}

void CreateDeviceFolder(IPortableDevice* device) {
  std::u16string parentId;
  if (!AskText("Enter the identifier of the parent object which the folder will be created under: ", parentId)) return;
  std::u16string folderName;
  if (!AskText("Enter the name of the the folder to create: ", folderName)) return;
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  ComPtr<IPortableDeviceValues> values;
  const HRESULT built = BuildFolderProperties(parentId, folderName, values);
  CreatePropertiesOnlyObject(content.get(), built, values.get(), u"Failed to create a new folder on the device",
                             u"The folder \"" + folderName + u"\" was created on the device.");
}

// --- contact photo and content update

void AddContactPhoto(IPortableDevice* device) {
  std::u16string objectId;
  if (!AskText("Enter the identifier of the object to which we will add a photograph: ", objectId)) return;
  ComPtr<IPortableDeviceContent> content;
  ComPtr<IPortableDeviceResources> resources;
  if (FAILED(GetContent(device, content)) || FAILED(GetResources(content.get(), resources))) return;
  std::u16string path;
  if (!AskForSourceFile(kImageFilter, u"jpg", path)) return ReportCancelled("The transfer operation was cancelled.");

  ComPtr<IStream> file;
  ComPtr<IPortableDeviceValues> attributes;
  HRESULT hr = OpenFileForReading(path, file);
  if (SUCCEEDED(hr)) hr = CreateInProcess(CLSID_PortableDeviceValues, attributes);
  if (SUCCEEDED(hr)) {
    hr = attributes->SetStringValue(WPD_OBJECT_ID, objectId.c_str());
    if (FAILED(hr)) PrintHResult(u"Failed to set WPD_OBJECT_ID when creating a resource", hr);
  }
  if (SUCCEEDED(hr)) {
    hr = attributes->SetKeyValue(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_CONTACT_PHOTO);
    if (FAILED(hr)) PrintHResult(u"Failed to set WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_CONTACT_PHOTO", hr);
  }
  if (SUCCEEDED(hr)) {
    ULONGLONG size = 0;
    hr = FileSize(file.get(), size);
    if (FAILED(hr)) {
      PrintHResult(u"Failed to get file's total size", hr);
    } else {
      hr = attributes->SetUnsignedLargeIntegerValue(WPD_RESOURCE_ATTRIBUTE_TOTAL_SIZE, size);
      if (FAILED(hr)) PrintHResult(u"Failed to set WPD_RESOURCE_ATTRIBUTE_TOTAL_SIZE", hr);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = attributes->SetGuidValue(WPD_RESOURCE_ATTRIBUTE_FORMAT, WPD_OBJECT_FORMAT_EXIF);
    if (FAILED(hr)) PrintHResult(u"Failed to set WPD_RESOURCE_ATTRIBUTE_FORMAT to WPD_OBJECT_FORMAT_EXIF", hr);
  }
  if (FAILED(hr)) return PrintHResult(u"Failed to open file named \"" + path + u"\" to transfer to device", hr);

  ComPtr<IStream> resourceData;
  DWORD optimalBufferSize = 0;
  hr = resources->CreateResource(attributes.get(), resourceData.put(), &optimalBufferSize, nullptr);
  if (FAILED(hr)) {
    return PrintHResult(
        u"Failed to get IStream (representing destination object data on the device) from IPortableDeviceContent", hr);
  }
  if (FAILED(SendAndCommit(resourceData.get(), file.get(), optimalBufferSize, u"Failed to transfer object from device",
                           u"Failed to commit object to device")))
    return;
  WriteLine(u"The photograph \"" + path + u"\" was added to the device");
}

namespace {

HRESULT BuildUpdateProperties(const std::u16string& filePath, IStream* fileStream, ComPtr<IPortableDeviceValues>& out) {
  ComPtr<IPortableDeviceValues> values;
  HRESULT hr = CreateInProcess(CLSID_PortableDeviceValues, values);
  if (FAILED(hr)) return hr;
  // A size that cannot be read or set is reported, and the update goes on without it.
  ULONGLONG size = 0;
  hr = FileSize(fileStream, size);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to get file's total size", hr);
  } else {
    hr = values->SetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, size);
    if (FAILED(hr)) PrintHResult(u"Failed to Failed to set WPD_OBJECT_SIZE", hr);
  }
  std::u16string fileName;
  hr = SetOriginalFileName(values.get(), filePath, fileName);
  if (FAILED(hr)) return hr;
  hr = values->SetStringValue(WPD_OBJECT_NAME, WithoutExtension(fileName).c_str());
  if (SUCCEEDED(hr)) out = std::move(values);
  return hr;
}

}  // namespace

void UpdateObjectFromFile(IPortableDevice* device, REFGUID contentType, const std::u16string& filter,
                          const std::u16string& extension) {
  std::u16string objectId;
  if (!AskText("Enter the identifier of the object to update: ", objectId)) return;
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(GetContent(device, content))) return;
  ComPtr<IPortableDeviceContent2> content2;
  HRESULT hr = content.As(&content2);
  if (FAILED(hr)) return PrintHResult(u"Failed to get IPortableDeviceContent2 from IPortableDeviceContent", hr);
  ComPtr<IPortableDeviceProperties> properties;
  if (FAILED(GetProperties(content2.get(), properties,
                           u"Failed to get IPortableDeviceProperties from IPortableDeviceContent2")))
    return;
  ComPtr<IPortableDeviceValues> objectProperties;
  hr = properties->GetValues(objectId.c_str(), nullptr, objectProperties.put());
  if (FAILED(hr)) return PrintHResult(u"Failed to get all properties for object (" + objectId + u")", hr);
  GUID objectType{};
  hr = objectProperties->GetGuidValue(WPD_OBJECT_CONTENT_TYPE, &objectType);
  if (FAILED(hr)) return PrintHResult(u"Failed to get WPD_OBJECT_CONTENT_TYPE for object (" + objectId + u")", hr);
  if (!(objectType == contentType))
    return PrintHResult(u"Object (" + objectId + u") is not of the correct content type", E_INVALIDARG);

  std::u16string path;
  ComPtr<IStream> file;
  if (!OpenSourceFile(filter, extension, "The update operation was cancelled.", path, file)) return;
  ComPtr<IPortableDeviceValues> values;
  hr = BuildUpdateProperties(path, file.get(), values);
  if (FAILED(hr)) return PrintHResult(u"Failed to get properties needed to transfer a file to the device", hr);

  ComPtr<IStream> objectData;
  DWORD optimalBufferSize = 0;
  ComPtr<IPortableDeviceDataStream> dataStream;
  hr = AsDataStream(
      content2->UpdateObjectWithPropertiesAndData(objectId.c_str(), values.get(), objectData.put(), &optimalBufferSize),
      objectData, dataStream);
  if (FAILED(hr)) {
    return PrintHResult(
        u"Failed to get IStream (representing destination object data on the device) from "
        u"UpdateObjectWithPropertiesAndData",
        hr);
  }
  if (FAILED(SendAndCommit(dataStream.get(), file.get(), optimalBufferSize, u"Failed to transfer object data to device",
                           u"Failed to commit new object data to device")))
    return;
  WriteLine(u"The file \"" + path + u"\" was transferred to the device to object \"" + objectId + u"\"");
}

}  // namespace tolvern
