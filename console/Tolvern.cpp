// Program start and the numbered menu: one table row per printed line, with its handler.
#include "console/Tolvern.h"

#include <cstdlib>

#include "drivers/DriverTable.h"
#include "wpd/service/ServiceContext.h"

namespace tolvern {
namespace {

// Prepares output, device sources and COM, has the user choose a device, then runs the numbered
// menu until exit. kMenu drives the menu: PrintMenu prints its rows, MenuLoop matches the number
// read against them, and Run calls the row's handler. ProgramState is created in main and passed
// by reference to the handlers, which take the open device and the event cookie from it. Handlers
// of rows marked Needs::Device rely on Run to stop them when no device is open, since they pass
// the pointer on unchecked.
constexpr long long kExit = 99;

// Pairs of shown text and file pattern, separated by '|': four pairs here, so eight fields. Add or
// remove both halves together, or the later fields change roles.
constexpr const char16_t* kImageFilter =
    u"JPEG (*.JPG)|*.JPG|JPEG (*.JPEG)|*.JPEG|JPG (*.JPE)|*.JPE|JPG (*.JFIF)|*.JFIF";
constexpr const char16_t* kMusicFilter = u"MP3 (*.MP3)|*.MP3";
constexpr const char16_t* kContactFilter = u"VCARD (*.VCF)|*.VCF";

// What a row runs; entries from 2 on need an open device.
enum class Needs { Nothing, Device };
using Handler = void (*)(ProgramState&);

// One printed line and, where it has one, the entry behind it. The number to type and the number
// shown in line are separate, so keep them in step.
struct MenuRow {
  long long number;  // -1: a line without an entry
  const char* line;
  Needs needs;
  Handler run;  // nullptr: the entry runs nothing
};

// Lends the pointer without adding a reference: state goes on owning the device, and the result is
// null when none is open.
IPortableDevice* Device(ProgramState& state) { return state.CurrentDevice.get(); }

// Rows print in this order, headings included. The lambdas capture nothing, which lets them
// convert to the plain function pointer Handler.
const MenuRow kMenu[] = {
    {-1, "Orvel Tolvern Application", Needs::Nothing, nullptr},
    {-1, "=======================================", Needs::Nothing, nullptr},
    {0, "0.  Enumerate all Devices", Needs::Nothing, [](ProgramState&) { EnumerateAllDevices(); }},
    {1, "1.  Choose a Device", Needs::Nothing,
     [](ProgramState& s) {
       // An event registration ends with the device it belongs to.
       s.CurrentDevice = nullptr;
       // A cookie left over from the former device would make SubscribeDeviceEvents refuse to
       // register with the new one.
       s.EventCookie.clear();
       ChooseDevice(s.CurrentDevice);
     }},
    {2, "2.  Enumerate all content on the device", Needs::Device,
     [](ProgramState& s) { ListDeviceContent(Device(s)); }},
    {3, "3.  Transfer content from the device", Needs::Device,
     [](ProgramState& s) { CopyObjectToLocalFile(Device(s)); }},
    {4, "4.  Delete content from the device", Needs::Device, [](ProgramState& s) { DeleteDeviceObject(Device(s)); }},
    {5, "5.  Move content already on the device to another location on the device", Needs::Device,
     [](ProgramState& s) { MoveDeviceObject(Device(s)); }},
    {6, "6   Transfer Image content to the device", Needs::Device,
     [](ProgramState& s) { SendFileToDevice(Device(s), WPD_CONTENT_TYPE_IMAGE, kImageFilter, u"jpg"); }},
    {7, "7.  Transfer Music content to the device", Needs::Device,
     [](ProgramState& s) { SendFileToDevice(Device(s), WPD_CONTENT_TYPE_AUDIO, kMusicFilter, u"mp3"); }},
    {8, "8.  Transfer Contact (VCARD file) content to the device", Needs::Device,
     [](ProgramState& s) { SendFileToDevice(Device(s), WPD_CONTENT_TYPE_CONTACT, kContactFilter, u"vcf"); }},
    {9, "9.  Transfer Contact (Defined by Properties Only) to the device", Needs::Device,
     [](ProgramState& s) { CreatePropertiesOnlyContact(Device(s)); }},
    {10, "10. Create a folder on the device", Needs::Device, [](ProgramState& s) { CreateDeviceFolder(Device(s)); }},
    {11, "11. Add a Contact Photo resource to an object", Needs::Device,
     [](ProgramState& s) { AddContactPhoto(Device(s)); }},
    {12, "12. Read properties on a content object", Needs::Device,
     [](ProgramState& s) { ShowObjectProperties(Device(s)); }},
    {13, "13. Write properties on a content object", Needs::Device,
     [](ProgramState& s) { ChangeObjectName(Device(s)); }},
    {14, "14. Get an object identifier from a Persistent Unique Identifier (PUID)", Needs::Device,
     [](ProgramState& s) { LookUpObjectByPuid(Device(s)); }},
    {15, "15. List all functional categories supported by the device", Needs::Device,
     [](ProgramState& s) { ShowFunctionalCategories(Device(s)); }},
    {16, "16. List all functional objects on the device", Needs::Device,
     [](ProgramState& s) { ShowFunctionalObjects(Device(s)); }},
    {17, "17. List all content types supported by the device", Needs::Device,
     [](ProgramState& s) { ShowContentTypesByCategory(Device(s)); }},
    {18, "18. List rendering capabilities supported by the device", Needs::Device,
     [](ProgramState& s) { ShowRenderingProfiles(Device(s)); }},
    {19, "19. Register to receive device event notifications", Needs::Device,
     [](ProgramState& s) { SubscribeDeviceEvents(Device(s), s.EventCookie); }},
    {20, "20. Unregister from receiving device event notifications", Needs::Device,
     [](ProgramState& s) { UnsubscribeDeviceEvents(Device(s), s.EventCookie); }},
    {21, "21. List all events supported by the device", Needs::Device,
     [](ProgramState& s) { ShowSupportedEvents(Device(s)); }},
    {22, "22. List all hint locations supported by the device", Needs::Device,
     [](ProgramState& s) { ListContentHintFolders(Device(s)); }},
    {-1, "==(Advanced BULK property operations)==", Needs::Nothing, nullptr},
    {23, "23. Read properties on multiple content objects", Needs::Device,
     [](ProgramState& s) { BulkReadAllObjects(Device(s), s); }},
    {24, "24. Write properties on multiple content objects", Needs::Device,
     [](ProgramState& s) { BulkRenameAllObjects(Device(s), s); }},
    {25, "25. Read properties on multiple content objects using object format", Needs::Device,
     [](ProgramState& s) { BulkReadByFormat(Device(s), s); }},
    {-1, "==(Update content operations)==", Needs::Nothing, nullptr},
    {26, "26. Update Image content (properties and data) on the device", Needs::Device,
     [](ProgramState& s) { UpdateObjectFromFile(Device(s), WPD_CONTENT_TYPE_IMAGE, kImageFilter, u"jpg"); }},
    {27, "27. Update Music content (properties and data) on the device", Needs::Device,
     [](ProgramState& s) { UpdateObjectFromFile(Device(s), WPD_CONTENT_TYPE_AUDIO, kMusicFilter, u"mp3"); }},
    {28, "28. Update Contact content (properties and data) on the device", Needs::Device,
     [](ProgramState& s) { UpdateObjectFromFile(Device(s), WPD_CONTENT_TYPE_CONTACT, kContactFilter, u"vcf"); }},
    {29, "29  List all resource types supported by the device", Needs::Nothing, nullptr},
    {kExit, "99. Exit", Needs::Nothing, nullptr},
};

void PrintMenu() {
  WriteLine();
  for (const MenuRow& row : kMenu) WriteLine(row.line);
  WritePrompt("Enter number selection: ");
}

// A row without a handler returns before the device check, so it gives no message. The check keeps
// a null device from the handlers; entry 1 clears the old device first, so none is open if
// ChooseDevice sets none.
void Run(const MenuRow& row, ProgramState& state) {
  if (!row.run) return;
  if (row.needs == Needs::Device && !state.CurrentDevice) {
    PrintError(u"No device is open. Choose a device with menu entry 1 first");
    return;
  }
  row.run(state);
}

// Runs the menu until entry 99 or the end of standard input.
void MenuLoop(ProgramState& state) {
  for (;;) {
    PrintMenu();
    long long number = 0;
    bool valid = false;
    // Typing 99 leaves here, so the exit row needs no handler; valid is tested first because
    // number means nothing without it.
    if (!ReadNumber(number, valid) || (valid && number == kExit)) return;
    // A token that is not a number runs nothing, like a number without an entry.
    if (valid) {
      // The test for 0 or more keeps a typed -1 from matching the heading rows.
      for (const MenuRow& row : kMenu)
        if (row.number >= 0 && row.number == number) Run(row, state);
    }
    // A handler may have reached the end of input in one of its own questions; leaving here avoids
    // printing the menu once more.
    if (InputEnded()) return;
  }
}

}  // namespace
}  // namespace tolvern

int main() {
  using namespace tolvern;
  TakeStandardOutput();
  // The open-file dialog asks on this console, through the same output lock.
  platform::SetDialogConsole({[](const std::string& line) { WriteLine(line); },
                              [](const std::string& prompt) { WritePrompt(prompt); },
                              [](std::string& line) { return ReadLine(line); }});

  ProgramState state;
  // Comes before ChooseDevice, the first step here that deals with devices.
  wpd::service::ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  // Undo an initialisation the thread may have had, so the multithreaded one below holds.
  CoUninitialize();
  // On a thread already in a single-threaded apartment this call would fail with
  // RPC_E_CHANGED_MODE. S_FALSE, for a thread already multithreaded, counts as success and still
  // needs its CoUninitialize.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    PrintHResult(u"Failed to CoInitializeEx COINIT_MULTITHREADED", hr);
    // No CoUninitialize here, as a failed CoInitializeEx leaves nothing to balance.
    return EXIT_FAILURE;
  }
  ChooseDevice(state.CurrentDevice);
  // Without a device at the start the program ends with a failure code, while ending up without
  // one later through entry 1 leaves the menu running.
  if (!state.CurrentDevice) {
    CoUninitialize();
    return EXIT_FAILURE;
  }
  MenuLoop(state);
  CoUninitialize();
  return EXIT_SUCCESS;
}
