// Runs the real program over small virtual devices with scripted input and compares what it
// prints, exactly. "{MENU}" in an expected transcript stands for the menu with its prompt.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "console/tests/TranscriptRunner.h"
#include "platform/SystemServices.h"

namespace tolvern::testing {
namespace {

// The text opens with a line break and ends right after the prompt with none, so whatever the
// program prints next stands on the prompt's own line. That is why an expected transcript may run
// "{MENU}" straight into a prompt or a device list, and why "{MENU}{MENU}" is right for an answer
// that prints nothing: the second menu brings its own line break. Scripted answers are not echoed
// and so do not appear. The comparison is exact, so the uneven entries 6 and 29, which have no
// dot, must stay as the program prints them.
const std::string kMenu = R"(
Orvel Tolvern Application
=======================================
0.  Enumerate all Devices
1.  Choose a Device
2.  Enumerate all content on the device
3.  Transfer content from the device
4.  Delete content from the device
5.  Move content already on the device to another location on the device
6   Transfer Image content to the device
7.  Transfer Music content to the device
8.  Transfer Contact (VCARD file) content to the device
9.  Transfer Contact (Defined by Properties Only) to the device
10. Create a folder on the device
11. Add a Contact Photo resource to an object
12. Read properties on a content object
13. Write properties on a content object
14. Get an object identifier from a Persistent Unique Identifier (PUID)
15. List all functional categories supported by the device
16. List all functional objects on the device
17. List all content types supported by the device
18. List rendering capabilities supported by the device
19. Register to receive device event notifications
20. Unregister from receiving device event notifications
21. List all events supported by the device
22. List all hint locations supported by the device
==(Advanced BULK property operations)==
23. Read properties on multiple content objects
24. Write properties on multiple content objects
25. Read properties on multiple content objects using object format
==(Update content operations)==
26. Update Image content (properties and data) on the device
27. Update Music content (properties and data) on the device
28. Update Contact content (properties and data) on the device
29  List all resource types supported by the device
99. Exit
Enter number selection: )";

// The leading line break leaves a blank line between the device list and the prompt. Besides
// replacing "{INDEX}", the text serves the folder test as a landmark: it searches the output for
// this prompt to find where the device list ends.
const std::string kIndexPrompt = "\nEnter the index of the device you wish to use: ";

// One row of the tables below: the devices and input handed to RunTolvern, and the output and exit
// status that must come back.
struct TranscriptCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its suite; GoogleTest rejects anything else. The rows use string
  // literals, so the pointer stays valid however often a row is copied.
  const char* name;
  // The order decides the numbers the program lists: {"plain.json", "readonly.json"} makes Plain
  // Player [0] and Locked Camera [1], and the index answers in the input refer to those numbers.
  // An empty list is a case of its own, in which the program stops after printing the count.
  std::vector<std::filesystem::path> devices;
  // The whole script, one answer per line, starting with the device index and then alternating
  // menu numbers with the answers those entries ask for. An entry that asks for less than expected
  // leaves its spare lines to be read as menu numbers, so adding or dropping a prompt shifts
  // everything after it. Scripts without a closing 99 test the end of input.
  std::string input;
  // May contain "{MENU}" and "{INDEX}", which are filled in just before the comparison. Other text
  // in braces, such as the GUIDs in the capability listings, matches neither placeholder and stays
  // as it is.
  std::string expected;
  // In these tables the status is 1 when the program ends before a device was chosen, either
  // because there is none or because input stops at the index prompt. It is 0 after 99 and also
  // when input ends later, at the menu or inside an entry's prompt.
  int exitCode;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TranscriptCase. Without it a parameter is printed as a dump of the struct's raw bytes, which
// holds pointers and buries the case in noise.
void PrintTo(const TranscriptCase& c, std::ostream* os) { *os << c.name; }

// Holds no state. It exists so that the Shell, Content and Capabilities tables can all feed the
// single test body below; a new table needs another instantiation and no new body.
class Transcript : public ::testing::TestWithParam<TranscriptCase> {};

// Starts a separate run of the program for each row, so a row has to bring its device into the
// wanted state through its own script and cannot build on an earlier row.
TEST_P(Transcript, PrintsExactly) {
  const TranscriptCase& c = GetParam();
  // Designated initializers must follow the order of the members in TranscriptRun. The members
  // left out keep their defaults: no extra environment, a fresh working directory, and standard
  // output going to a file instead of a terminal.
  TranscriptResult result = RunTolvern({.devices = c.devices, .input = c.input});
  // Byte for byte, trailing blanks included: the hint listing, for instance, has lines that end in
  // a colon and a space. An EXPECT rather than an ASSERT lets the exit status be checked as well
  // when the text differs.
  EXPECT_EQ(result.output, Expand(c.expected, {{"{MENU}", kMenu}, {"{INDEX}", kIndexPrompt}}));
  // Standard error is not compared; it is only shown when the status is wrong. The "==> *" failure
  // reports in the transcripts belong to standard output and are covered by the check above.
  EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
}

// --- start-up, device choice and the menu's number reading

const std::string kPlainList = R"(1 Windows Portable Device(s) found on the system
[0] Friendly Name: Plain Player
    Manufacturer:  Orvel Devices
    Description:   Nothing special
)";

// Unlike the menu, a device list starts without a line break: it is either the first output or
// follows the menu prompt on the same line. Entry [0] is the same device as in kPlainList, so the
// two constants have to change together if plain.json does.
const std::string kTwoDevicesList = R"(2 Windows Portable Device(s) found on the system
[0] Friendly Name: Plain Player
    Manufacturer:  Orvel Devices
    Description:   Nothing special
[1] Friendly Name: Locked Camera
    Manufacturer:  Orvel Devices
    Description:   Read-only camera
)";

// Comes between the index prompt and the menu when readonly.json is chosen.
// ReadOnlyRetryAndChoosingAgain answers 1 and gets this text, then lists the camera's objects to
// show that the second attempt did open the device. Choosing again with 0 opens Plain Player, and
// the text must not appear there.
const std::string kReadOnlyRetry =
    "==> * Failed to Open the device for Read Write access, will open it for Read-only access instead- Returned "
    "HRESULT = $80070005: Access is denied\n";

// Expected for three different answers with two devices present: 5 is past the end, -1 wraps to an
// index that is too large, and "first" is no number at all. In each case the program goes on to
// the menu with device [0] open instead of asking again.
const std::string kInvalidIndex =
    "An invalid device index was specified, defaulting to the first device in the list.\n";

// NumberReading, traced: "  0" picks the device, the two blank lines are skipped, and the tabbed 0
// with junk behind it lists the devices and shows one menu. Then 29, 42, -3, abc, 12abc and the
// overlong number add one menu each, which makes the seven at the end. 12abc must not count as 12,
// or the prompt of entry 12 would appear. "99 trailing" ends the run without another menu. In
// ManagerNamesThatFailOrAreEmpty the two lists differ on purpose: the failure for [1] happens
// once, the one for [0] both times.
INSTANTIATE_TEST_SUITE_P(
    Shell, Transcript,
    ::testing::Values(
        TranscriptCase{"NoDeviceEndsAfterTheCount", {}, "0\n", "0 Windows Portable Device(s) found on the system\n", 1},
        TranscriptCase{
            "ListAndExit", {"plain.json"}, "0\n0\n99\n", kPlainList + "{INDEX}{MENU}" + kPlainList + "{MENU}", 0},
        // Blank lines are skipped, the rest of a line is dropped; numbers without an entry and
        // tokens that are not numbers show the menu again.
        TranscriptCase{"NumberReading",
                       {"plain.json"},
                       "  0\n\n   \n\t0   junk 1\n29\n42\n-3\nabc\n12abc\n"
                       "99999999999999999999999999999999999999\n99 trailing\n",
                       kPlainList + "{INDEX}{MENU}" + kPlainList + "{MENU}{MENU}{MENU}{MENU}{MENU}{MENU}{MENU}",
                       0},
        TranscriptCase{"EndOfInputAtTheMenu", {"plain.json"}, "0\n", kPlainList + "{INDEX}{MENU}", 0},
        TranscriptCase{"EndOfInputAtTheIndexPrompt", {"plain.json"}, "", kPlainList + "{INDEX}", 1},
        TranscriptCase{
            "EndOfInputInsideAPrompt",
            {"plain.json"},
            "0\n12\n",
            kPlainList + "{INDEX}{MENU}Enter the identifier of the object you wish to read properties from: ",
            0},
        // The end of input in the open-file dialog or at a bulk rename's question is no
        // cancellation to report: the program just ends.
        TranscriptCase{"EndOfInputInTheFileDialog",
                       {"plain.json"},
                       "0\n6\nDEVICE\n",
                       kPlainList +
                           "{INDEX}{MENU}Enter the identifier of the parent object which the file will be transferred "
                           "under:   JPEG (*.JPG)\n  JPEG (*.JPEG)\n  JPG (*.JPE)\n  JPG (*.JFIF)\n"
                           "File name (empty to cancel): ",
                       0},
        TranscriptCase{"EndOfInputAtANewName", {"plain.json"}, "0\n24\n", kPlainList + "{INDEX}{MENU}NewName0", 0},
        TranscriptCase{"InvalidIndexOpensTheFirstDevice",
                       {"plain.json", "readonly.json"},
                       "5\n15\n99\n",
                       kTwoDevicesList + "{INDEX}" + kInvalidIndex +
                           "{MENU}1 Functional Categories found on the device\n"
                           "  {08EA466B-E3A4-4336-A1F3-A44D2B5C438C}\n{MENU}",
                       0},
        TranscriptCase{"NegativeIndexWrapsToAnInvalidOne",
                       {"plain.json", "readonly.json"},
                       "-1\n99\n",
                       kTwoDevicesList + "{INDEX}" + kInvalidIndex + "{MENU}",
                       0},
        TranscriptCase{"IndexThatIsNotANumber",
                       {"plain.json", "readonly.json"},
                       "first\n99\n",
                       kTwoDevicesList + "{INDEX}" + kInvalidIndex + "{MENU}",
                       0},
        TranscriptCase{"ReadOnlyRetryAndChoosingAgain",
                       {"plain.json", "readonly.json"},
                       "1\n2\n1\n0\n2\n99\n",
                       kTwoDevicesList + "{INDEX}" + kReadOnlyRetry + "{MENU}" + R"(
Object ID: DEVICE  - DEVICE
Object ID: dcim      - DCIM
Object ID: img1        - IMG_0001.JPG
{MENU})" + kTwoDevicesList +
                           "{INDEX}{MENU}\nObject ID: DEVICE  - DEVICE\n{MENU}",
                       0},
        TranscriptCase{"ManagerNamesThatFailOrAreEmpty",
                       {"names.json", "names-read.json"},
                       "0\n0\n99\n",
                       R"(2 Windows Portable Device(s) found on the system
[0] Friendly Name: * Failed to get number of characters for device friendly name- Returned HRESULT = $80070005: Access is denied
    Manufacturer:  The device did not provide a manufacturer
    Description:   Shown as given
on two lines
[1] Friendly Name: * Failed to get device friendly name- Returned HRESULT = $80070015: The device is not ready
    Manufacturer:  Orvel Devices
    Description:   The device did not provide a description
{INDEX}{MENU}2 Windows Portable Device(s) found on the system
[0] Friendly Name: * Failed to get number of characters for device friendly name- Returned HRESULT = $80070005: Access is denied
    Manufacturer:  The device did not provide a manufacturer
    Description:   Shown as given
on two lines
[1] Friendly Name: Never shown
    Manufacturer:  Orvel Devices
    Description:   The device did not provide a description
{MENU})",
                       0},
        // Entries from 2 on need a device; after a failed choice they say so and the menu
        // goes on.
        TranscriptCase{"FailedChoiceLeavesNoDevice",
                       {"faults.json"},
                       "0\n1\n0\n2\n12\n22\n0\n99\n",
                       R"(1 Windows Portable Device(s) found on the system
[0] Friendly Name: Faulty Phone
    Manufacturer:  Orvel Devices
    Description:   Fails on purpose
{INDEX}{MENU}1 Windows Portable Device(s) found on the system
[0] Friendly Name: Faulty Phone
    Manufacturer:  Orvel Devices
    Description:   Fails on purpose
{INDEX}==> * Failed to Open the device- Returned HRESULT = $80004005: Unspecified error
{MENU}==> * No device is open. Choose a device with menu entry 1 first
{MENU}==> * No device is open. Choose a device with menu entry 1 first
{MENU}==> * No device is open. Choose a device with menu entry 1 first
{MENU}1 Windows Portable Device(s) found on the system
[0] Friendly Name: Faulty Phone
    Manufacturer:  Orvel Devices
    Description:   Fails on purpose
{MENU})",
                       0}),
    [](const ::testing::TestParamInfo<TranscriptCase>& info) { return std::string(info.param.name); });

// --- listings, properties and hints

const std::string kListingStart = R"(1 Windows Portable Device(s) found on the system
[0] Friendly Name: Listing Phone
    Manufacturer:  Orvel Devices
    Description:   Object tree for the listings
{INDEX}{MENU})";

// Covers the output up to the first menu, that is, the answer 0 with which the scripts using it
// begin. The first opening of this device works; a second one fails, as FailedChoiceLeavesNoDevice
// shows. In PropertyFaults the order of the script matters too: the read of "ok" fails to get the
// properties interface, while the rename straight after it gets that far and fails only when the
// new name is written.
const std::string kFaultsStart = R"(1 Windows Portable Device(s) found on the system
[0] Friendly Name: Faulty Phone
    Manufacturer:  Orvel Devices
    Description:   Fails on purpose
{INDEX}{MENU})";

// Printed by entry 12. The properties follow on the same line because the prompt has no line
// break. An empty answer returns to the menu with no report, which is how ObjectProperties ends.
const std::string kReadPrompt = "Enter the identifier of the object you wish to read properties from: ";
// Printed by entry 13, which takes up to two answers: the object and then its new name. An empty
// answer to either returns to the menu without a message; RenameAnObject tries both, first with
// "pics" and an empty name, then with an empty identifier.
const std::string kWritePrompt = "Enter the identifier of the object you wish to write properties on: ";
// Printed by entry 14. The wording is matched exactly, spelling included, so it can change only
// together with the program's text.
const std::string kPuidPrompt =
    "Enter the Persistant Unique Identifier of the object you wish to convert into an object identifier: ";
// Stands between the two questions of entry 13. For an object whose name cannot be written the
// program prints a FALSE variant instead and skips the second question. That is why the script in
// RenameAnObject has no new name after "locked": the next line is already the menu number 13.
const std::string kCanWrite =
    "The attribute WPD_PROPERTY_ATTRIBUTE_CAN_WRITE for the WPD_OBJECT_NAME reports TRUE\n"
    "This means that the property can be changed/updated\n";

// In the object tree the identifier is padded to 7 characters plus 2 per level, and " - " follows.
// DEVICE at level 0 gets one blank of padding, s1 at level 1 fills 9, and "фото" at level 3 fills
// 13, counted in characters and not in bytes. "unlabelled" has 10 characters in a column of 9, so
// its label moves right by one. In ObjectListedBelowItself the rename visits DEVICE, s, loop and
// song, hence NewName0 to NewName3; a, b and c answer three of them and the empty line cancels at
// the fourth. The loop is reported before the first question.
INSTANTIATE_TEST_SUITE_P(
    Content, Transcript,
    ::testing::Values(
        // Labels line up per level; an identifier longer than its column pushes its label out.
        TranscriptCase{"ContentTree",
                       {"listing.json"},
                       "0\n2\n99\n",
                       kListingStart + R"(
Object ID: DEVICE  - DEVICE
Object ID: s1        - Phone
Object ID: pics        - Pictures
Object ID: фото          - Фото.jpg
Object ID: p2            - 写真 😀.jpg
Object ID: videos      - Videos
Object ID: empty-name  - <empty string value>
Object ID: orig        - <No Object Name> - Original name: original.txt
Object ID: orig-empty  - <No Object Name> - Original name: <empty string value>
Object ID: nothing     - <No Object Name> - Original name: <Not Found>
Object ID: an-identifier-longer-than-its-column - Long
Object ID: locked      - Locked.txt
{MENU})",
                       0},
        // A folder that lists its own storage: both walks report the loop once and go on with
        // the other objects (the rename asks for each object once, then is cancelled).
        TranscriptCase{"ObjectListedBelowItself",
                       {"cycle.json"},
                       "0\n2\n24\na\nb\nc\n\n99\n",
                       R"(1 Windows Portable Device(s) found on the system
[0] Friendly Name: Looping Player
    Manufacturer:  Orvel Devices
    Description:   A folder lists its storage
{INDEX}{MENU}
Object ID: DEVICE  - DEVICE
Object ID: s         - Card
Object ID: loop        - Loop
==> * Object "s" is listed below itself; it is not walked again
Object ID: song          - song.mp3
{MENU}==> * Object "s" is listed below itself; it is not walked again
NewName0NewName1NewName2NewName3The operation was cancelled.
{MENU})",
                       0},
        TranscriptCase{"DeviceWithoutObjects",
                       {"plain.json"},
                       "0\n2\n99\n",
                       kPlainList + "{INDEX}{MENU}\nObject ID: DEVICE  - DEVICE\n{MENU}",
                       0},
        // A failed enumeration is reported and its siblings still listed; S_FALSE from
        // EnumObjects skips the children silently; a failed property read becomes the label;
        // more than one batch of children is listed whole.
        TranscriptCase{"ContentTreeFaults",
                       {"faults.json"},
                       "0\n2\n99\n",
                       kFaultsStart + R"(
Object ID: DEVICE  - DEVICE
Object ID: ok        - Fine
Object ID: child       - Child
Object ID: broken    - Broken
==> * Failed to get IEnumPortableDeviceObjectIDs from IPortableDeviceContent- Returned HRESULT = $80070005: Access is denied
Object ID: quiet     - Quiet
Object ID: unlabelled - * Failed to get properties for object "unlabelled"- Returned HRESULT = $8007001F: A device attached to the system is not functioning
Object ID: twelve    - Twelve
Object ID: c01         - <No Object Name> - Original name: <Not Found>
Object ID: c02         - <No Object Name> - Original name: <Not Found>
Object ID: c03         - <No Object Name> - Original name: <Not Found>
Object ID: c04         - <No Object Name> - Original name: <Not Found>
Object ID: c05         - <No Object Name> - Original name: <Not Found>
Object ID: c06         - <No Object Name> - Original name: <Not Found>
Object ID: c07         - <No Object Name> - Original name: <Not Found>
Object ID: c08         - <No Object Name> - Original name: <Not Found>
Object ID: c09         - <No Object Name> - Original name: <Not Found>
Object ID: c10         - <No Object Name> - Original name: <Not Found>
Object ID: c11         - <No Object Name> - Original name: <Not Found>
Object ID: c12         - <No Object Name> - Original name: <Not Found>
{MENU})",
                       0},
        // Properties that cannot be had label every object with the failure; the walk goes on.
        TranscriptCase{"ContentPropertiesFault",
                       {"label-faults.json"},
                       "0\n2\n99\n",
                       R"(1 Windows Portable Device(s) found on the system
[0] Friendly Name: Nameless Phone
    Manufacturer:  Orvel Devices
    Description:   No properties
{INDEX}{MENU}
Object ID: DEVICE  - * Failed to get IPortableDeviceProperties from IPortableDevice- Returned HRESULT = $8000FFFF: Catastrophic failure
Object ID: folder    - * Failed to get IPortableDeviceProperties from IPortableDevice- Returned HRESULT = $8000FFFF: Catastrophic failure
Object ID: file        - * Failed to get IPortableDeviceProperties from IPortableDevice- Returned HRESULT = $8000FFFF: Catastrophic failure
{MENU})",
                       0},
        TranscriptCase{"HintFolders",
                       {"listing.json"},
                       "0\n22\n99\n",
                       kListingStart + R"(Folders for content type "WPD_CONTENT_TYPE_IMAGE": 
"pics" (puid:pics)
Folders for content type "WPD_CONTENT_TYPE_VIDEO": 
==> * Driver returned unexpected PROVARIANT Type: 19
"videos" (puid:videos)
{MENU})",
                       0},
        TranscriptCase{"DeviceWithoutTheHintsCommand",
                       {"plain.json"},
                       "0\n22\n99\n",
                       kPlainList + "{INDEX}{MENU}" +
                           "Folders for content type \"WPD_CONTENT_TYPE_IMAGE\": \n"
                           "Folders for content type \"WPD_CONTENT_TYPE_VIDEO\": \n{MENU}",
                       0},
        TranscriptCase{"ObjectProperties",
                       {"listing.json"},
                       "0\n12\nфото\n12\npics\n12\nempty-name\n12\nnothing\n12\n\n99\n",
                       kListingStart + kReadPrompt + R"(WPD_OBJECT_PARENT_ID: pics
WPD_OBJECT_ID: фото
WPD_OBJECT_NAME: Фото.jpg
WPD_OBJECT_ORIGINAL_FILE_NAME: Фото.jpg
WPD_OBJECT_PERSISTENT_UNIQUE_ID: puid:фото
WPD_OBJECT_CONTENT_TYPE: {EF2107D5-A52A-4243-A26B-62D4176D7603}
WPD_OBJECT_FORMAT: {38010000-AE6C-4804-98BA-C57B46965FE7}
{MENU})" + kReadPrompt + R"(WPD_OBJECT_PARENT_ID: s1
WPD_OBJECT_ID: pics
WPD_OBJECT_NAME: Pictures
WPD_OBJECT_ORIGINAL_FILE_NAME: <Not Found>
WPD_OBJECT_PERSISTENT_UNIQUE_ID: puid:pics
WPD_OBJECT_CONTENT_TYPE: {27E2E392-A111-48E0-AB0C-E17705A05F85}
WPD_OBJECT_FORMAT: {30010000-AE6C-4804-98BA-C57B46965FE7}
{MENU})" + kReadPrompt + R"(WPD_OBJECT_PARENT_ID: s1
WPD_OBJECT_ID: empty-name
WPD_OBJECT_NAME: <empty string value>
WPD_OBJECT_ORIGINAL_FILE_NAME: <empty string value>
WPD_OBJECT_PERSISTENT_UNIQUE_ID: puid:empty-name
WPD_OBJECT_CONTENT_TYPE: {0085E0A6-8D34-45D7-BC5C-447E59C73D48}
WPD_OBJECT_FORMAT: {30000000-AE6C-4804-98BA-C57B46965FE7}
{MENU})" + kReadPrompt + R"(WPD_OBJECT_PARENT_ID: s1
WPD_OBJECT_ID: nothing
WPD_OBJECT_NAME: <Not Found>
WPD_OBJECT_ORIGINAL_FILE_NAME: <Not Found>
WPD_OBJECT_PERSISTENT_UNIQUE_ID: puid:nothing
WPD_OBJECT_CONTENT_TYPE: {27E2E392-A111-48E0-AB0C-E17705A05F85}
WPD_OBJECT_FORMAT: <Not Found>
{MENU})" + kReadPrompt + "{MENU}",
                       0},
        TranscriptCase{"RenameAnObject",
                       {"listing.json"},
                       "0\n13\npics\nHolidays 🏖\n12\npics\n13\nlocked\n13\npics\n\n13\n\n99\n",
                       kListingStart + kWritePrompt + kCanWrite +
                           "Enter the new WPD_OBJECT_NAME for the object \"pics\": "
                           "The WPD_OBJECT_NAME property on object \"pics\" was written successfully (Read the "
                           "properties again to see the updated value)\n{MENU}" +
                           kReadPrompt + R"(WPD_OBJECT_PARENT_ID: s1
WPD_OBJECT_ID: pics
WPD_OBJECT_NAME: Holidays 🏖
WPD_OBJECT_ORIGINAL_FILE_NAME: <Not Found>
WPD_OBJECT_PERSISTENT_UNIQUE_ID: puid:pics
WPD_OBJECT_CONTENT_TYPE: {27E2E392-A111-48E0-AB0C-E17705A05F85}
WPD_OBJECT_FORMAT: {30010000-AE6C-4804-98BA-C57B46965FE7}
{MENU})" + kWritePrompt +
                           "The attribute WPD_PROPERTY_ATTRIBUTE_CAN_WRITE for the WPD_OBJECT_NAME reports FALSE\n"
                           "This means that the property cannot be changed/updated\n{MENU}" +
                           kWritePrompt + kCanWrite + "Enter the new WPD_OBJECT_NAME for the object \"pics\": {MENU}" +
                           kWritePrompt + "{MENU}",
                       0},
        TranscriptCase{"LookUpByPersistentId",
                       {"listing.json"},
                       "0\n14\npuid:p2\n14\n\n99\n",
                       kListingStart + kPuidPrompt +
                           "The persistent unique identifier \"puid:p2\" relates to object identifier \"p2\" on the "
                           "device\n{MENU}" +
                           kPuidPrompt + "{MENU}",
                       0},
        TranscriptCase{"PropertyFaults",
                       {"faults.json"},
                       "0\n12\nunlabelled\n12\nok\n13\nok\nRenamed\n14\npuid:ok\n99\n",
                       kFaultsStart + kReadPrompt +
                           "==> * Failed to get all properties for object \"unlabelled\"- Returned HRESULT = "
                           "$8007001F: A device attached to the system is not functioning\n{MENU}" +
                           kReadPrompt +
                           "==> * Failed to get IPortableDeviceProperties from IPortableDevice- Returned HRESULT = "
                           "$8000FFFF: Catastrophic failure\n{MENU}" +
                           kWritePrompt + kCanWrite +
                           "Enter the new WPD_OBJECT_NAME for the object \"ok\": ==> * Failed to set properties for "
                           "object \"ok\"- Returned HRESULT = $80070013: The media is write protected\n{MENU}" +
                           kPuidPrompt +
                           "==> * Failed to get the object identifier from persistent object identifier \"puid:ok\"- "
                           "Returned HRESULT = $80004005: Unspecified error\n{MENU}",
                       0}),
    [](const ::testing::TestParamInfo<TranscriptCase>& info) { return std::string(info.param.name); });

// --- capability listings

const std::string kCapabilitiesStart = R"(1 Windows Portable Device(s) found on the system
[0] Friendly Name: Capability Player
    Manufacturer:  Orvel Devices
    Description:   Declares what it can do
{INDEX}{MENU})";

// Covers the opening answer 0 of CapabilityFaults. Opening this device succeeds without a message,
// so every failure in that transcript comes from a menu entry.
const std::string kFailingStart = R"(1 Windows Portable Device(s) found on the system
[0] Friendly Name: Failing Player
    Manufacturer:  Orvel Devices
    Description:   Capabilities fail on purpose
{INDEX}{MENU})";

// Identifiers the program has a name for are printed by name, the others as a GUID in braces, and
// the tables mix both. CapabilityFaults depends on the order of its script: the first 15 cannot
// get the capabilities interface, the second fails on the categories, and 16 and 17 each fail for
// the first category yet still list the second. The first 21 reports its failure and then a count
// of 0, while the next 21 lists two events and fails on the options of the second. Moving or
// adding an entry would shift the faults onto other lines.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, Transcript,
    ::testing::Values(
        TranscriptCase{"FunctionalCategories",
                       {"capabilities.json"},
                       "0\n15\n99\n",
                       kCapabilitiesStart + R"(4 Functional Categories found on the device
  WPD_FUNCTIONAL_CATEGORY_STORAGE
  WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION
  {5A4C2F6E-1D3B-4E8A-9C7F-0B2D4E6F8A1C}
  WPD_FUNCTIONAL_CATEGORY_SMS
{MENU})",
                       0},
        TranscriptCase{"FunctionalObjects",
                       {"capabilities.json"},
                       "0\n16\n99\n",
                       kCapabilitiesStart + R"(4 Functional Categories found on the device
Functional Category: WPD_FUNCTIONAL_CATEGORY_STORAGE
Functional Objects: card,memory
Functional Category: WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION
Functional Objects: renderer
Functional Category: {5A4C2F6E-1D3B-4E8A-9C7F-0B2D4E6F8A1C}
Functional Objects: sensor
Functional Category: WPD_FUNCTIONAL_CATEGORY_SMS
Functional Objects: <no functional objects found>
{MENU})",
                       0},
        TranscriptCase{"ContentTypes",
                       {"capabilities.json"},
                       "0\n17\n99\n",
                       kCapabilitiesStart + R"(4 Functional Categories found on the device
Functional Category: WPD_FUNCTIONAL_CATEGORY_STORAGE
Supported Content Types: WPD_CONTENT_TYPE_FOLDER,WPD_CONTENT_TYPE_IMAGE,{9E8D7C6B-5A49-4837-2615-0F1E2D3C4B5A}
Functional Category: WPD_FUNCTIONAL_CATEGORY_RENDERING_INFORMATION
Supported Content Types: <no functional objects found>
Functional Category: {5A4C2F6E-1D3B-4E8A-9C7F-0B2D4E6F8A1C}
Supported Content Types: WPD_CONTENT_TYPE_AUDIO
Functional Category: WPD_FUNCTIONAL_CATEGORY_SMS
Supported Content Types: WPD_CONTENT_TYPE_MEMO
{MENU})",
                       0},
        // A plain bitrate, a full range, a range missing two bounds (reported, shown as 0, the
        // reports on the bitrate's line as they come) and another form.
        TranscriptCase{"RenderingProfiles",
                       {"capabilities.json"},
                       "0\n18\n99\n",
                       kCapabilitiesStart + R"(4 Rendering Profiles are supported by this device
Profile #0:
Total Bitrate: 128000
Channel Count: 2
Audio Format Code: 85
Object Format: {30090000-AE6C-4804-98BA-C57B46965FE7}

Profile #1:
Total Bitrate: MIN: 32000, MAX: 320000, STEP: 1000
Channel Count: 1
Audio Format Code: 354
Object Format: {B9010000-AE6C-4804-98BA-C57B46965FE7}

Profile #2:
Total Bitrate: ==> * Failed to get WPD_PROPERTY_ATTRIBUTE_RANGE_MIN from expected values collection- Returned HRESULT = $80070490: Element not found
==> * Failed to get WPD_PROPERTY_ATTRIBUTE_RANGE_STEP from expected values collection- Returned HRESULT = $80070490: Element not found
MIN: 0, MAX: 96000, STEP: 0
Channel Count: 2
==> * Failed to get WPD_AUDIO_FORMAT_CODE from rendering profile- Returned HRESULT = $80070490: Element not found
==> * Failed to get WPD_OBJECT_FORMAT from rendering profile- Returned HRESULT = $80070490: Element not found

Profile #3:
Total Bitrate: DisplayExpectedValues helper function did not display attributes for form 2
Channel Count: 6
Audio Format Code: 1
Object Format: {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}

{MENU})",
                       0},
        TranscriptCase{
            "DeviceWithoutRenderingInformation",
            {"plain.json"},
            "0\n18\n99\n",
            kPlainList + "{INDEX}{MENU}This device does not support device rendering information to display\n{MENU}",
            0},
        TranscriptCase{"SupportedEvents",
                       {"capabilities.json"},
                       "0\n21\n99\n",
                       kCapabilitiesStart + R"(4 Supported Events found on the device
WPD_EVENT_OBJECT_ADDED
Event Options: WPD_EVENT_OPTION_IS_BROADCAST_EVENT = True
WPD_EVENT_OBJECT_REMOVED
Event Options: WPD_EVENT_OPTION_IS_BROADCAST_EVENT = False
{E4CBCA1B-6918-48B9-85EE-02BE7C850AF9}
Event Options: * Failed to get WPD_EVENT_OPTION_IS_BROADCAST_EVENT (assuming FALSE)- Returned HRESULT = $80070490: Element not found
{1F2E3D4C-5B6A-4798-A6B5-C4D3E2F1A0B9}
Event Options: WPD_EVENT_OPTION_IS_BROADCAST_EVENT = True
{MENU})",
                       0},
        // Each fault of the manifest fires once, in this order.
        TranscriptCase{
            "CapabilityFaults",
            {"capability-faults.json"},
            "0\n15\n15\n16\n17\n21\n21\n18\n99\n",
            kFailingStart +
                R"(==> * Failed to get IPortableDeviceCapabilities from IPortableDevice- Returned HRESULT = $8000FFFF: Catastrophic failure
{MENU}==> * Failed to get functional categories from the device- Returned HRESULT = $800700AA: The requested resource is in use
{MENU}2 Functional Categories found on the device
Functional Category: {08EA466B-E3A4-4336-A1F3-A44D2B5C438C}
==> * Failed to get functional objects- Returned HRESULT = $80070032: The request is not supported
Functional Category: WPD_FUNCTIONAL_CATEGORY_STORAGE
Functional Objects: card
{MENU}2 Functional Categories found on the device
Functional Category: {08EA466B-E3A4-4336-A1F3-A44D2B5C438C}
==> * Failed to get functional objects- Returned HRESULT = $80004001: Not implemented
Functional Category: WPD_FUNCTIONAL_CATEGORY_STORAGE
Supported Content Types: <no functional objects found>
{MENU}==> * Failed to get supported events from the device- Returned HRESULT = $80004005: Unspecified error
0 Supported Events found on the device
{MENU}2 Supported Events found on the device
WPD_EVENT_OBJECT_ADDED
Event Options: WPD_EVENT_OPTION_IS_BROADCAST_EVENT = True
WPD_EVENT_OBJECT_UPDATED
* Failed to get event options- Returned HRESULT = $80004004: Operation aborted
{MENU}This device does not support device rendering information to display
{MENU})",
            0}),
    [](const ::testing::TestParamInfo<TranscriptCase>& info) { return std::string(info.param.name); });

// --- a folder device: the listings over a real directory

TEST(FolderDeviceTranscript, ListsRenamesAndDescribesADirectory) {
  // A real directory that the program changes: the rename in the script acts on the files below.
  // It has to outlive the run, because the last two checks look into it.
  testsupport::TemporaryFolder root;
  // The names are picked so that the listing's order can be told from the order of creation. The
  // expected order is by byte value: "Photos" comes before "empty" because P is 0x50 and e is
  // 0x65, and "notes.txt" comes last.
  std::filesystem::create_directories(root.path() / "Photos");
  // A folder without children, which must show as a single line with nothing below it.
  std::filesystem::create_directory(root.path() / "empty");
  // The unnamed stream is closed at the end of the statement, so the content is on disk before the
  // program starts; the same holds for the two files after it. The blank and the Cyrillic letters
  // check that such a name passes unchanged through both the identifier and the label.
  std::ofstream(root.path() / "Photos" / "Фото 1.jpg") << "jpeg";
  // Created second but expected first in its folder, since b sorts before the first byte of the
  // Cyrillic name.
  std::ofstream(root.path() / "Photos" / "b.png") << "png";
  // The file to be renamed. It lies at the top level and sorts last under both its old and its new
  // name, so everything before it can be shared by the two expected listings.
  std::ofstream(root.path() / "notes.txt") << "text";
  // Folder object identifiers are the path and a hash of it; clients keep them, so they are
  // written out here as the device gives them.
  const std::map<std::string, std::string> ids = {
      {"notes.txt", "notes.txt#79cea06bdae3274c"},
      {"Photos", "Photos#291aac5ed9761710"},
      {"Photos/b.png", "Photos/b.png#748ab34b4363f898"},
      {"Photos/Фото 1.jpg", "Photos/Фото 1.jpg#c38606d7af3df8fc"},
      {"empty", "empty#904fefb3d01cb2ae"},
      {"notes-renamed.txt", "notes-renamed.txt#9373060da89ca713"},
  };
  // Uses at() because the map is const; a path missing from the table throws and fails the test
  // instead of yielding an empty identifier. It returns a std::string, which also lets string
  // literals be joined to it with + below.
  auto id = [&](const char* path) { return ids.at(path); };

  // The script opens the device (0), lists it (2), renames notes.txt (13 with two answers), lists
  // again (2), then asks for categories (15), functional objects (16) and rendering (18) before
  // leaving. The object is addressed by its full identifier. That identifier contains the path, so
  // after the rename the file has a new one, and the second listing must show it.
  const TranscriptResult result = RunTolvern(
      {.devices = {root.path()}, .input = "0\n2\n13\n" + id("notes.txt") + "\nnotes-renamed.txt\n2\n15\n16\n18\n99\n"});

  // The manager's strings are the folder driver's own; what follows them is the console's.
  const std::string head = "1 Windows Portable Device(s) found on the system\n[0] Friendly Name: ";
  // Has to stop the test on failure, since the next line cuts the output at head.size() and substr
  // throws if the output is shorter than that.
  ASSERT_TRUE(result.output.starts_with(head)) << result.output;
  // Takes the rest of the first "Friendly Name" line. The fixed start is 68 characters long, so a
  // name of 5 characters has its line break at 73, and 73 - 68 gives the length 5. The name is
  // read from the output because the test does not fix it in advance; what matters is that the
  // same name turns up again in the listing.
  const std::string name = result.output.substr(head.size(), result.output.find('\n', head.size()) - head.size());
  // Despite its name this is the position of the index prompt. The manufacturer and description
  // lines before it are left out of the comparison.
  const std::size_t menu = result.output.find(kIndexPrompt);
  // If the prompt is missing, find returns npos, and the substr further down would throw instead
  // of showing the output.
  ASSERT_NE(menu, std::string::npos) << result.output;

  // The part both listings share, without the final line for the notes file. It starts with a line
  // break because it follows the menu prompt. {NAME} appears twice, as DEVICE and STORAGE are both
  // labelled with the friendly name. STORAGE fills 7 of its 9 characters, while the hashed
  // identifiers overrun their columns and so have a single blank before the dash.
  const std::string listing =
      "\nObject ID: DEVICE  - {NAME}\nObject ID: STORAGE   - {NAME}\n"
      "Object ID: " +
      id("Photos") +
      " - Photos\n"
      "Object ID: " +
      id("Photos/b.png") +
      " - b.png\n"
      "Object ID: " +
      id("Photos/Фото 1.jpg") +
      " - Фото 1.jpg\n"
      "Object ID: " +
      id("empty") + " - empty\n";
  // Starts with {INDEX} because the output is cut at that prompt. The two listings differ in their
  // last line only, which shows that the renamed file was replaced in the tree, not added next to
  // the old entry, and that the identifiers of the other objects did not change.
  const std::string expected =
      "{INDEX}{MENU}" + listing + "Object ID: " + id("notes.txt") + " - notes.txt\n{MENU}" +
      "Enter the identifier of the object you wish to write properties on: "
      "The attribute WPD_PROPERTY_ATTRIBUTE_CAN_WRITE for the WPD_OBJECT_NAME reports TRUE\n"
      "This means that the property can be changed/updated\n"
      "Enter the new WPD_OBJECT_NAME for the object \"" +
      id("notes.txt") +
      "\": "
      "The WPD_OBJECT_NAME property on object \"" +
      id("notes.txt") + "\" was written successfully (Read the properties again to see the updated value)\n{MENU}" +
      listing + "Object ID: " + id("notes-renamed.txt") + " - notes-renamed.txt\n{MENU}" +
      "2 Functional Categories found on the device\n"
      "  {08EA466B-E3A4-4336-A1F3-A44D2B5C438C}\n"
      "  WPD_FUNCTIONAL_CATEGORY_STORAGE\n{MENU}"
      "2 Functional Categories found on the device\n"
      "Functional Category: {08EA466B-E3A4-4336-A1F3-A44D2B5C438C}\n"
      "Functional Objects: DEVICE\n"
      "Functional Category: WPD_FUNCTIONAL_CATEGORY_STORAGE\n"
      "Functional Objects: STORAGE\n{MENU}"
      "This device does not support device rendering information to display\n{MENU}";
  // Filling {NAME} with the text taken from the device list makes this a check that the console's
  // object labels agree with the name the manager reported.
  EXPECT_EQ(result.output.substr(menu),
            Expand(expected, {{"{MENU}", kMenu}, {"{INDEX}", kIndexPrompt}, {"{NAME}", name}}));
  // The script ends with 99, so anything but 0 means the program stopped some other way; its
  // standard error is shown in that case.
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  // The transcript proves only what the program printed. This and the next line check the disk
  // itself: the new name exists and the old one is gone, so the file was really renamed, not
  // copied or changed in the listing alone.
  EXPECT_TRUE(std::filesystem::exists(root.path() / "notes-renamed.txt"));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "notes.txt"));
}

}  // namespace
}  // namespace tolvern::testing
