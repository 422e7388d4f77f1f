// Shared declarations of the console program: program-wide state, console I/O, failure
// reports, and the menu operations of every module.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/SystemServices.h"
#include "platform/UniqueHandle.h"
#include "wpd/PortableDeviceApi.h"

namespace tolvern {

// --- console I/O (Console.cpp). All output goes through these: one whole line at a time under
// one lock, so lines written by service threads (bulk and event callbacks) never cut others.
// On a terminal, control characters of the text (line ends included) are shown as escapes such
// as \n or \033, so that no text from a device can act on the terminal or forge a line; to a
// pipe or file every byte goes out as it is.
void WriteLine(const std::string& utf8 = {});
void WriteLine(const std::u16string& text);
// Several lines in one write, so that no line of another thread falls between them.
void WriteLines(std::initializer_list<std::u16string> lines);
// Lines gathered on the calling thread and written by Write in one go, so that no line of another
// thread falls between them; a listing of many objects converts and copies each text once. Texts
// are shown as WriteLine shows them.
class LineBuffer {
 public:
  LineBuffer& operator<<(std::string_view utf8);
  LineBuffer& operator<<(std::u16string_view text);
  LineBuffer& operator<<(const GUID& guid);  // in registry form, as GuidText gives it
  void AddSpaces(std::size_t count);
  // Ends the current line.
  void EndLine();
  // Writes the lines gathered so far and starts afresh.
  void Write();

 private:
  std::string text_;
};
// Text that begins or continues the calling thread's current line; it is written together with
// the next WriteLine or WritePrompt of the same thread.
void WriteText(const std::string& utf8);
void WriteText(const std::u16string& text);
// Keeps standard output to the program's own lines: its output goes on through a descriptor of
// its own, and what libraries below the service print to standard output (the MTP library does,
// from its USB event handling) goes to standard error. Called first thing in main.
void TakeStandardOutput();
// Lines a service thread writes while one of these lives on it are flushed together when it
// ends instead of one by one: a bulk callback's batch of objects costs a few writes, not
// several per object.
class OutputBatch {
 public:
  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
};
// A prompt: written without line end, then the output is flushed.
void WritePrompt(const std::string& utf8);
// Reads one line of standard input without its line end; false at the end of input.
bool ReadLine(std::string& line);
// Reads a number as the menu does: blanks and empty lines are skipped, one token of at most 32
// characters, the rest of the line discarded. false at the end of input (the program then ends
// as after entry 99); valid false when the token is not a decimal number of 64 bits.
bool ReadNumber(long long& number, bool& valid);
// Asks for a line of text after a prompt; false at the end of input.
bool Ask(const std::string& prompt, std::u16string& answer);
// True once standard input has ended (the menu loop then ends as after entry 99).
bool InputEnded();

// --- failure reports (Console.cpp)
std::u16string HResultText(const std::u16string& message, HRESULT hr);
void PrintHResult(const std::u16string& message, HRESULT hr);
void PrintError(const std::u16string& message);

// --- the interfaces an operation starts from (Interfaces.cpp); each failure is reported
// "Failed to get IPortableDeviceContent from IPortableDevice".
HRESULT GetContent(IPortableDevice* device, ComPtr<IPortableDeviceContent>& content);
// failure: the report of a failed Properties call.
HRESULT GetProperties(IPortableDeviceContent* content, ComPtr<IPortableDeviceProperties>& properties,
                      const char16_t* failure = u"Failed to get IPortableDeviceProperties from IPortableDevice");
// "Failed to get IPortableDeviceResources from IPortableDeviceContent".
HRESULT GetResources(IPortableDeviceContent* content, ComPtr<IPortableDeviceResources>& resources);
// A new in-process object of class clsid through its interface; the caller reports a failure.
template <class Interface>
HRESULT CreateInProcess(REFCLSID clsid, ComPtr<Interface>& object) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(object.put()));
}

// --- program-wide state (Tolvern.cpp)
struct ProgramState {
  ComPtr<IPortableDevice> CurrentDevice;
  std::u16string EventCookie;
  platform::UniqueHandle BulkDoneEvent;
};

// --- menu operations, each in the module of its subject
// Devices.cpp
unsigned EnumerateAllDevices();
void ChooseDevice(ComPtr<IPortableDevice>& device);
// Listings.cpp
void ListDeviceContent(IPortableDevice* device);
void ListContentHintFolders(IPortableDevice* device);
// The identifiers of all objects ("DEVICE" first, then depth-first pre-order) as VT_LPWSTR
// variants. Returns the result of creating the collection; failures of the walk are reported.
HRESULT CollectAllObjectIds(IPortableDeviceContent* content, ComPtr<IPortableDevicePropVariantCollection>& collection);
// Transfers.cpp
void CopyObjectToLocalFile(IPortableDevice* device);
void DeleteDeviceObject(IPortableDevice* device);
void MoveDeviceObject(IPortableDevice* device);
void SendFileToDevice(IPortableDevice* device, REFGUID contentType, const std::u16string& filter,
                      const std::u16string& extension);
void CreatePropertiesOnlyContact(IPortableDevice* device);
void CreateDeviceFolder(IPortableDevice* device);
void AddContactPhoto(IPortableDevice* device);
void UpdateObjectFromFile(IPortableDevice* device, REFGUID contentType, const std::u16string& filter,
                          const std::u16string& extension);
// Copies source into destination in chunks of bufferSize bytes (a default for 0) with one
// progress line per chunk; a write that takes fewer bytes than it was given fails the copy.
// copied receives the number of bytes written.
HRESULT CopyStreamData(IStream* destination, IStream* source, DWORD bufferSize, ULONGLONG* copied = nullptr);
// The open-file dialog's form of "description|pattern|...": NUL-separated, two NULs at the end.
std::u16string BuildDialogFilter(const std::u16string& filterText);
// Properties.cpp
void ShowObjectProperties(IPortableDevice* device);
void ChangeObjectName(IPortableDevice* device);
void LookUpObjectByPuid(IPortableDevice* device);
// Value formatters: "label: value", "<Not Found>", "<empty string value>" (see Properties.cpp).
std::u16string StringPropertyText(IPortableDeviceValues* values, REFPROPERTYKEY key, const std::u16string& label);
bool FetchStringProperty(IPortableDeviceValues* values, REFPROPERTYKEY key, std::u16string& text);
// The text a listing shows of a string property ("<empty string value>" for an empty one), held by
// owner; none when the property is missing.
std::optional<std::u16string_view> StringValue(IPortableDeviceValues* values, REFPROPERTYKEY key,
                                               platform::TaskMemString& owner);
std::u16string GuidPropertyText(IPortableDeviceValues* values, REFPROPERTYKEY key, const std::u16string& label);
// Registry form, upper case: "{EF6B490D-5CD8-437A-AFFC-DA8B60EE4A3C}".
std::u16string GuidText(REFGUID guid);
// Adds key, reporting "Failed to add <key name> to IPortableDeviceKeyCollection" on failure.
void AddKeyReported(IPortableDeviceKeyCollection* keys, REFPROPERTYKEY key);
// The seven keys of the object property listing, in key-set order.
void AddObjectKeySet(IPortableDeviceKeyCollection* keys);
// The seven lines of the object property listing of one values set, added to lines or printed.
void AddObjectProperties(LineBuffer& lines, IPortableDeviceValues* values);
void PrintObjectProperties(IPortableDeviceValues* values);
// Capabilities.cpp
void ShowFunctionalCategories(IPortableDevice* device);
void ShowFunctionalObjects(IPortableDevice* device);
void ShowContentTypesByCategory(IPortableDevice* device);
void ShowRenderingProfiles(IPortableDevice* device);
void ShowSupportedEvents(IPortableDevice* device);
bool HasFunctionalCategory(IPortableDevice* device, REFGUID category);
bool HasCommand(IPortableDevice* device, REFPROPERTYKEY command);
// Name tables: the WPD name of a known GUID, otherwise its GUID text.
struct NamedGuid {
  GUID guid;
  const char* name;
};
std::span<const NamedGuid> CategoryNames();
std::span<const NamedGuid> EventNames();
std::span<const NamedGuid> ContentTypeNames();
std::u16string CategoryName(REFGUID guid);
std::u16string EventName(REFGUID guid);
std::u16string ContentTypeName(REFGUID guid);
// Bulk.cpp
void BulkReadAllObjects(IPortableDevice* device, ProgramState& state);
void BulkRenameAllObjects(IPortableDevice* device, ProgramState& state);
void BulkReadByFormat(IPortableDevice* device, ProgramState& state);
// Events.cpp
void SubscribeDeviceEvents(IPortableDevice* device, std::u16string& eventCookie);
void UnsubscribeDeviceEvents(IPortableDevice* device, std::u16string& eventCookie);

}  // namespace tolvern
