// Shared declarations of the console program: program-wide state, console I/O, failure
// reports, and the menu operations of every module.
#pragma once

#include <string>

#include "platform/SystemServices.h"
#include "wpd/PortableDeviceApi.h"

namespace tolvern {

// --- console I/O (Console.cpp). All output goes through these: one whole line at a time under
// one lock, so lines written by service threads (bulk and event callbacks) never cut others.
void WriteLine(const std::string& utf8 = {});
void WriteLine(const std::u16string& text);
// A prompt: written without line end, then the output is flushed.
void WritePrompt(const std::string& utf8);
// Reads one line of standard input without its line end; false at the end of input.
bool ReadLine(std::string& line);
// Reads a number as the menu does: blanks and empty lines are skipped, one token of at most 32
// characters, the rest of the line discarded. false at the end of input (the program then ends
// as after entry 99); valid false when the token is not a decimal number.
bool ReadNumber(long long& number, bool& valid);
// Asks for a line of text after a prompt; false at the end of input.
bool Ask(const std::string& prompt, std::u16string& answer);

// --- failure reports (Console.cpp)
std::u16string HResultText(const std::u16string& message, HRESULT hr);
void PrintHResult(const std::u16string& message, HRESULT hr);
void PrintError(const std::u16string& message);

// --- program-wide state (Tolvern.cpp)
struct ProgramState {
  ComPtr<IPortableDevice> CurrentDevice;
  std::u16string EventCookie;
  HANDLE BulkDoneEvent = nullptr;
};

// --- menu operations, each in the module of its subject
// Devices.cpp
unsigned EnumerateAllDevices();
void ChooseDevice(ComPtr<IPortableDevice>& device);
// Listings.cpp
void ListDeviceContent(IPortableDevice* device);
void ListContentHintFolders(IPortableDevice* device);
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
// Properties.cpp
void ShowObjectProperties(IPortableDevice* device);
void ChangeObjectName(IPortableDevice* device);
void LookUpObjectByPuid(IPortableDevice* device);
// Capabilities.cpp
void ShowFunctionalCategories(IPortableDevice* device);
void ShowFunctionalObjects(IPortableDevice* device);
void ShowContentTypesByCategory(IPortableDevice* device);
void ShowRenderingProfiles(IPortableDevice* device);
void ShowSupportedEvents(IPortableDevice* device);
bool HasFunctionalCategory(IPortableDevice* device, REFGUID category);
bool HasCommand(IPortableDevice* device, REFPROPERTYKEY command);
// Bulk.cpp
void BulkReadAllObjects(IPortableDevice* device, ProgramState& state);
void BulkRenameAllObjects(IPortableDevice* device, ProgramState& state);
void BulkReadByFormat(IPortableDevice* device, ProgramState& state);
// Events.cpp
void SubscribeDeviceEvents(IPortableDevice* device, std::u16string& eventCookie);
void UnsubscribeDeviceEvents(IPortableDevice* device, std::u16string& eventCookie);

}  // namespace tolvern
