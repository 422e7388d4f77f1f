// Transcripts of the entries whose value sets fail while Tolvern fills them: the property
// builders of the entries that create content, add a photo and update an object, and the client
// information of the device choice. Each case runs Tolvern over the builder-faults device with
// the value-set faults of the case added to its manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "console/tests/MenuSelections.h"
#include "console/tests/TranscriptRunner.h"

namespace tolvern::testing {
namespace {

namespace fs = std::filesystem;

// The builder-faults device with extra manifest members (the faults of a case) written into
// directory; the path of the manifest.
fs::path WriteDevice(const fs::path& directory, const std::string& name, const std::string& extraMembers) {
  // The shared manifest is only read here. The changed copy goes into the case's own directory, so
  // cases cannot affect each other. If the shared file cannot be opened, parse() gets an empty
  // stream and throws, which fails the case before Tolvern is started.
  std::ifstream in(DevicesDirectory() / "builder-faults.json");
  nlohmann::json manifest = nlohmann::json::parse(in);
  // update() works on the top level: a member of extraMembers replaces a member of the same name
  // as a whole, so a fault list is never appended to one already there. extraMembers must be the
  // text of a JSON object, braces included.
  manifest.update(nlohmann::json::parse(extraMembers));
  // The case name becomes part of a file name, so it has to stay free of path separators. The
  // directory must already exist, since the stream does not create it.
  const fs::path path = directory / ("builder-faults-" + name + ".json");
  // The stream is a temporary, so the manifest is flushed and closed at the end of this statement,
  // before the caller hands the path to Tolvern.
  std::ofstream(path) << manifest.dump(2);
  return path;
}

// One error line as Tolvern prints it. The code argument holds the hex digits and the system's
// text together, without the dollar sign: Failure("Failed to set WPD_OBJECT_NAME", kFail) gives
// "==> * Failed to set WPD_OBJECT_NAME- Returned HRESULT = $80004005: Unspecified error" and a
// newline. There is no space before the dash.
std::string Failure(const std::string& message, const std::string& code) {
  return "==> * " + message + "- Returned HRESULT = $" + code + "\n";
}
// The three texts that belong to the "result" names in the faults: kFail for E_FAIL, kDenied for
// E_ACCESSDENIED and kNoMemory for E_OUTOFMEMORY. A case that changes its result must change the
// text in its expected lines too.
const std::string kFail = "80004005: Unspecified error";
const std::string kDenied = "80070005: Access is denied";
const std::string kNoMemory = "8007000E: Not enough memory resources are available to complete this operation";

// The file filters and then the name prompt. The prompt ends without a newline and the piped
// answer is not echoed, so the next expected text starts on the same line, right after the colon
// and space.
const std::string kImageDialog =
    "  JPEG (*.JPG)\n  JPEG (*.JPEG)\n  JPG (*.JPE)\n  JPG (*.JFIF)\nFile name (empty to cancel): ";
// Shared by the entries that send a file (6, 7 and 8). Each goes on with its own filter list,
// which is why the list is not part of this text.
const std::string kSendPrompt = "Enter the identifier of the parent object which the file will be transferred under: ";
const std::string kContactPrompt =
    "Enter the identifier of the parent object which the contact will be transferred under: ";
// Two prompts in one string: with no echo of the parent identifier typed between them, they run
// together in the output. The text is compared exactly, so its wording has to follow the program
// letter for letter.
const std::string kFolderPrompts =
    "Enter the identifier of the parent object which the folder will be created under: Enter the name of the the "
    "folder to create: ";
const std::string kPhotoPrompt = "Enter the identifier of the object to which we will add a photograph: ";
const std::string kUpdatePrompt = "Enter the identifier of the object to update: ";
// The prompt of entry 12, which the cases use after a failed creation to look for the object.
const std::string kReadPrompt = "Enter the identifier of the object you wish to read properties from: ";

// The closing line of entries 6, 7 and 8. It comes after the line of the property that failed and
// repeats the same code, so a case expects two Failure lines, or three when a common property
// fails.
const std::string kTransferFailed = "Failed to get required properties needed to transfer a file to the device";
// The contact and folder entries give this text, image or not.
const std::string kCreateFailed = "Failed to get required properties needed to transfer an image file to the device";
const std::string kUpdateFailed = "Failed to get properties needed to transfer a file to the device";

// What entry 12 prints for an object that does not exist. Asking for the identifier a successful
// creation would have given, such as "storage/pic" for pic.jpg under storage, shows that the
// failed builder left nothing on the device.
std::string NotThere(const std::string& id) {
  return kReadPrompt + Failure("Failed to get all properties for object \"" + id + "\"", "80070490: Element not found");
}
// One step of a copy, with the read and the write on a single line. The six-byte test files are
// expected as Progress(4) followed by Progress(2).
std::string Progress(int bytes) {
  return "Read " + std::to_string(bytes) + " bytes from the source stream...Wrote " + std::to_string(bytes) +
         " bytes to the destination stream...\n";
}

// One row of the three builder suites. The test adds the device choice before the input and the
// exit entry after it, so a row describes just the selections under test.
struct BuilderCase {
  const char* name;
  // A JSON array without the member name around it; the test wraps it into an object before
  // merging it into the manifest.
  std::string valueFaults;           // the manifest's "valueFaults"
  // One answer per line, the menu entry first: "6\nstorage\npic.jpg\n" chooses entry 6, then gives
  // the parent and the file. It must end with a newline, or the 99 added after it would join the
  // last answer.
  std::string input;                 // what follows the device index
  // Needs exactly one string per menu selection in input, in the same order. Answers to prompts
  // within a selection do not count: "6\nstorage\npic.jpg\n12\nstorage/pic\n" is two selections.
  std::vector<std::string> outputs;  // what each selection printed; "{WORK}" is the working directory
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BuilderCase. Failure messages then show the case name instead of the raw bytes of the struct.
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state; each case makes its own folder, device manifest and program run.
class BuilderFaultsTranscriptTest : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(BuilderFaultsTranscriptTest, ReportsTheFailingPropertyAndStops) {
  const BuilderCase& c = GetParam();
  testsupport::TemporaryFolder work;
  // Every case gets all five files, whichever it sends. Each holds six bytes and no newline, and
  // the byte counts expected from Progress depend on that length.
  for (const char* file : {"pic.jpg", "tune.mp3", "card.vcf", "face.jpg", "new.jpg"})
    std::ofstream(work.path() / file) << "ABCDEF";

  TranscriptRun run;
  run.devices = {WriteDevice(work.path(), c.name, R"({"valueFaults": )" + c.valueFaults + "}")};
  // Lets the cases answer the file prompts with bare names. Tolvern prints the full path in its
  // messages, hence the {WORK} placeholder in the expected texts.
  run.workingDirectory = work.path();
  // The 0 picks the only device of the run and the 99 leaves the menu, so the program ends by
  // itself once the case's answers are used up.
  run.input = "0\n" + c.input + "99\n";
  const TranscriptResult result = RunTolvern(run);
  // Stops the case here, with the error output in the message, because the selections of a run
  // that ended badly are not worth comparing.
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.errors, "");

  // The first piece is what was printed before any menu selection, namely the device list and the
  // index prompt. The last one belongs to entry 99. Neither is part of a case.
  std::vector<std::string> outputs = SelectionOutputs(result.output);
  // Both pieces must exist before they are removed, since erase and pop_back on an empty vector
  // are undefined.
  ASSERT_GE(outputs.size(), 2u) << result.output;
  outputs.erase(outputs.begin());
  outputs.pop_back();  // entry 99
  std::vector<std::string> expected;
  // The temporary folder's path is known only at run time, so the placeholder is filled in here
  // and not in the case tables.
  for (const std::string& output : c.outputs) expected.push_back(Expand(output, {{"{WORK}", work.path().string()}}));
  // Comparing the whole vectors also catches a missing or additional selection and any line
  // printed after the failure, which is how a builder that did not stop would show.
  EXPECT_EQ(outputs, expected);
}

// Entries 6 to 10. A fault names the call and mostly the key, so the sets before it succeed and
// its line comes first in the expected output. The lambda turns the case name into the test name,
// so names must be unique within a suite and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Builders, BuilderFaultsTranscriptTest,
    ::testing::Values(
        BuilderCase{
            "ImageFormat",
            R"([{"call": "IPortableDeviceValues.SetGuidValue", "key": "WPD_OBJECT_FORMAT", "result": "E_FAIL"}])",
            "6\nstorage\npic.jpg\n12\nstorage/pic\n",
            {kSendPrompt + kImageDialog + Failure("Failed to set WPD_OBJECT_FORMAT to WPD_OBJECT_FORMAT_EXIF", kFail) +
                 Failure(kTransferFailed, kFail),
             NotThere("storage/pic")}},
        BuilderCase{"MusicContentType",
                    R"([{"call": "IPortableDeviceValues.SetGuidValue", "key": "WPD_OBJECT_CONTENT_TYPE",
                         "result": "E_ACCESSDENIED"}])",
                    "7\nstorage\ntune.mp3\n",
                    {kSendPrompt + "  MP3 (*.MP3)\nFile name (empty to cancel): " +
                     Failure("Failed to set WPD_OBJECT_CONTENT_TYPE to WPD_CONTENT_TYPE_AUDIO", kDenied) +
                     Failure(kTransferFailed, kDenied)}},
        BuilderCase{
            "ContactFileFormat",
            R"([{"call": "IPortableDeviceValues.SetGuidValue", "key": "WPD_OBJECT_FORMAT", "result": "E_FAIL"}])",
            "8\nstorage\ncard.vcf\n",
            {kSendPrompt + "  VCARD (*.VCF)\nFile name (empty to cancel): " +
             Failure("Failed to set WPD_OBJECT_FORMAT to WPD_OBJECT_FORMAT_VCARD2", kFail) +
             Failure(kTransferFailed, kFail)}},
        // A property common to all content types adds the line of the common part.
        BuilderCase{
            "CommonName",
            R"([{"call": "IPortableDeviceValues.SetStringValue", "key": "WPD_OBJECT_NAME", "result": "E_FAIL"}])",
            "6\nstorage\npic.jpg\n",
            {kSendPrompt + kImageDialog + Failure("Failed to set WPD_OBJECT_NAME", kFail) +
             Failure("Failed to get required properties common to ALL content types", kFail) +
             Failure(kTransferFailed, kFail)}},
        BuilderCase{"TransferValuesNotCreated",
                    R"([{"call": "CoCreateInstance", "class": "CLSID_PortableDeviceValues",
                         "result": "E_OUTOFMEMORY"}])",
                    "6\nstorage\npic.jpg\n",
                    {kSendPrompt + kImageDialog + Failure(kTransferFailed, kNoMemory)}},
        BuilderCase{
            "ContactPhone",
            R"([{"call": "IPortableDeviceValues.SetStringValue", "key": "WPD_CONTACT_PRIMARY_PHONE",
                         "result": "E_FAIL"}])",
            "9\nstorage\n12\nstorage/Paul Vorlage\n",
            {kContactPrompt + Failure("Failed to set WPD_CONTACT_PRIMARY_PHONE", kFail) + Failure(kCreateFailed, kFail),
             NotThere("storage/Paul Vorlage")}},
        BuilderCase{"ContactValuesNotCreated",
                    R"([{"call": "CoCreateInstance", "class": "CLSID_PortableDeviceValues",
                         "result": "E_OUTOFMEMORY"}])",
                    "9\nstorage\n",
                    {kContactPrompt + Failure(kCreateFailed, kNoMemory)}},
        BuilderCase{
            "FolderContentType",
            R"([{"call": "IPortableDeviceValues.SetGuidValue", "key": "WPD_OBJECT_CONTENT_TYPE",
                         "result": "E_FAIL"}])",
            "10\nstorage\nTrips\n12\nstorage/Trips\n",
            {kFolderPrompts + Failure("Failed to set WPD_OBJECT_CONTENT_TYPE to WPD_CONTENT_TYPE_FOLDER", kFail) +
                 Failure(kCreateFailed, kFail),
             NotThere("storage/Trips")}},
        // The folder name is set after the parent: the second string set fails.
        BuilderCase{
            "FolderName",
            R"([{"call": "IPortableDeviceValues.SetStringValue", "result": "E_ACCESSDENIED", "after": 1}])",
            "10\nstorage\nTrips\n",
            {kFolderPrompts + Failure("Failed to set WPD_OBJECT_NAME", kDenied) + Failure(kCreateFailed, kDenied)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every failure from opening the photo file to the last attribute ends with the line about the
// file.
INSTANTIATE_TEST_SUITE_P(
    PhotoAttributes, BuilderFaultsTranscriptTest,
    ::testing::Values(
        BuilderCase{
            "ObjectId",
            R"([{"call": "IPortableDeviceValues.SetStringValue", "key": "WPD_OBJECT_ID", "result": "E_FAIL"}])",
            "11\ncontact1\nface.jpg\n",
            {kPhotoPrompt + kImageDialog + Failure("Failed to set WPD_OBJECT_ID when creating a resource", kFail) +
             Failure("Failed to open file named \"{WORK}/face.jpg\" to transfer to device", kFail)}},
        BuilderCase{"ResourceKey",
                    R"([{"call": "IPortableDeviceValues.SetKeyValue", "result": "E_ACCESSDENIED"}])",
                    "11\ncontact1\nface.jpg\n",
                    {kPhotoPrompt + kImageDialog +
                     Failure("Failed to set WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_CONTACT_PHOTO", kDenied) +
                     Failure("Failed to open file named \"{WORK}/face.jpg\" to transfer to device", kDenied)}},
        BuilderCase{"Format",
                    R"([{"call": "IPortableDeviceValues.SetGuidValue", "key": "WPD_RESOURCE_ATTRIBUTE_FORMAT",
                         "result": "E_FAIL"}])",
                    "11\ncontact1\nface.jpg\n",
                    {kPhotoPrompt + kImageDialog +
                     Failure("Failed to set WPD_RESOURCE_ATTRIBUTE_FORMAT to WPD_OBJECT_FORMAT_EXIF", kFail) +
                     Failure("Failed to open file named \"{WORK}/face.jpg\" to transfer to device", kFail)}},
        // A failure to create the attributes has no line of its own.
        BuilderCase{"AttributesNotCreated",
                    R"([{"call": "CoCreateInstance", "class": "CLSID_PortableDeviceValues",
                         "result": "E_OUTOFMEMORY"}])",
                    "11\ncontact1\nface.jpg\n",
                    {kPhotoPrompt + kImageDialog +
                     Failure("Failed to open file named \"{WORK}/face.jpg\" to transfer to device", kNoMemory)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Entry 26. In the size case, entry 3 then copies photo1 back from the device, and its steps of 4
// and 2 bytes add up to the six bytes of new.jpg. The other cases end with the kUpdateFailed line
// and no Progress, so no data was sent.
INSTANTIATE_TEST_SUITE_P(
    UpdateProperties, BuilderFaultsTranscriptTest,
    ::testing::Values(
        BuilderCase{"OriginalFileName",
                    R"([{"call": "IPortableDeviceValues.SetStringValue", "key": "WPD_OBJECT_ORIGINAL_FILE_NAME",
                         "result": "E_FAIL"}])",
                    "26\nphoto1\nnew.jpg\n",
                    {kUpdatePrompt + kImageDialog + Failure("Failed to set WPD_OBJECT_ORIGINAL_FILE_NAME", kFail) +
                     Failure(kUpdateFailed, kFail)}},
        // The name is not reported by itself: one line.
        BuilderCase{
            "Name",
            R"([{"call": "IPortableDeviceValues.SetStringValue", "key": "WPD_OBJECT_NAME", "result": "E_FAIL"}])",
            "26\nphoto1\nnew.jpg\n",
            {kUpdatePrompt + kImageDialog + Failure(kUpdateFailed, kFail)}},
        // The size is reported and the update goes on without it: the object gets the new data.
        BuilderCase{
            "SizeIsReportedAndTheUpdateGoesOn",
            R"([{"call": "IPortableDeviceValues.SetUnsignedLargeIntegerValue", "key": "WPD_OBJECT_SIZE",
                 "result": "E_FAIL"}])",
            "26\nphoto1\nnew.jpg\n3\nphoto1\n",
            {kUpdatePrompt + kImageDialog + Failure("Failed to Failed to set WPD_OBJECT_SIZE", kFail) + Progress(4) +
                 Progress(2) + "The file \"{WORK}/new.jpg\" was transferred to the device to object \"photo1\"\n",
             "Enter the identifier of the object you wish to transfer: " + Progress(4) + Progress(2) +
                 "Transferred object \"photo1\" to \"new.jpg\"\n"}},
        BuilderCase{
            "ValuesNotCreated",
            R"([{"call": "CoCreateInstance", "class": "CLSID_PortableDeviceValues", "result": "E_OUTOFMEMORY"}])",
            "26\nphoto1\nnew.jpg\n",
            {kUpdatePrompt + kImageDialog + Failure(kUpdateFailed, kNoMemory)}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- client information

const std::string kDeviceList =
    "1 Windows Portable Device(s) found on the system\n"
    "[0] Friendly Name: Builder Faults Device\n"
    "    Manufacturer:  Orvel Test Works\n"
    "    Description:   Value sets that fail\n";
// The leading newline leaves an empty line between the device list and the prompt. The pair
// appears at the start and again whenever entry 1 gets as far as listing the devices.
const std::string kIndexPrompt = "\nEnter the index of the device you wish to use: ";
// Entry 4 deleting song1. The cases use it as the proof that the device chosen before it really
// was opened.
const std::string kDeleted =
    "Enter the identifier of the object you wish to delete: The object \"song1\" was deleted "
    "from the device.\n";

// Unlike BuilderCase, a row here covers the whole run, because the device choice itself is under
// test: its input includes the first index and the final 99, and its outputs include the start.
struct ClientCase {
  const char* name;
  // A complete JSON object and not just the fault list, so that a case can set other members as
  // well, as the one with "readOnly" does.
  std::string extraMembers;          // added to the manifest
  // For example "0\n1\n0\n4\nsong1\n99\n" picks device 0 at the start, chooses again with entry 1
  // and index 0, deletes song1 with entry 4 and leaves.
  std::string input;                 // everything the program reads
  std::vector<std::string> outputs;  // the start, then what each selection printed
  // Cases that reach the menu leave this at 0. With 1, outputs holds the start alone.
  int exitCode = 0;                  // 1: the start found no device to work with
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientInformationTranscriptTest : public ::testing::TestWithParam<ClientCase> {};

// The device is loaded by the first device list, after the client information of the start was
// built: the faults show from the next choice (entry 1) on.
TEST_P(ClientInformationTranscriptTest, ReportsEachFailingValue) {
  const ClientCase& c = GetParam();
  testsupport::TemporaryFolder work;
  TranscriptRun run;
  run.devices = {WriteDevice(work.path(), c.name, c.extraMembers)};
  // No working directory is set, as none of these entries reads or writes a file of the case.
  run.input = c.input;
  const TranscriptResult result = RunTolvern(run);
  ASSERT_EQ(result.exitCode, c.exitCode) << result.errors;
  EXPECT_EQ(result.errors, "");
  std::vector<std::string> outputs = SelectionOutputs(result.output);
  // A run that ended at the start has a single piece and no entry 99; removing the last piece
  // would then throw away the very text to compare. With a menu, EveryValueFails gives four pieces
  // (start, entry 1, entry 4, entry 99), and three remain.
  if (outputs.size() > 1) {
    EXPECT_EQ(outputs.back(), "") << "entry 99 prints nothing";
    outputs.pop_back();
  }
  EXPECT_EQ(outputs, c.outputs);
}

// In ValuesNotCreated, "times": 1 uses the fault up at the first entry 1. That choice fails before
// the list, so it reads no index, and entry 4 without a device reads no identifier; the next 1, 0,
// 4 and song1 then succeed. In the read-only case the E_FAIL of the access value is not printed:
// both lines carry the access-denied code of the opens.
INSTANTIATE_TEST_SUITE_P(
    Choice, ClientInformationTranscriptTest,
    ::testing::Values(
        // Every value is set even when those before failed; the device still opens.
        ClientCase{
            "EveryValueFails",
            R"({"valueFaults": [
                       {"call": "IPortableDeviceValues.SetStringValue", "key": "WPD_CLIENT_NAME", "result": "E_FAIL"},
                       {"call": "IPortableDeviceValues.SetUnsignedIntegerValue", "key": "WPD_CLIENT_MAJOR_VERSION",
                        "result": "E_FAIL"},
                       {"call": "IPortableDeviceValues.SetUnsignedIntegerValue", "key": "WPD_CLIENT_MINOR_VERSION",
                        "result": "E_FAIL"},
                       {"call": "IPortableDeviceValues.SetUnsignedIntegerValue", "key": "WPD_CLIENT_REVISION",
                        "result": "E_FAIL"},
                       {"call": "IPortableDeviceValues.SetSignedIntegerValue",
                        "key": "WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE", "result": "E_ACCESSDENIED"}]})",
            "0\n1\n0\n4\nsong1\n99\n",
            {kDeviceList + kIndexPrompt,
             Failure("Failed to set WPD_CLIENT_NAME", kFail) +
                 Failure("Failed to set WPD_CLIENT_MAJOR_VERSION", kFail) +
                 Failure("Failed to set WPD_CLIENT_MINOR_VERSION", kFail) +
                 Failure("Failed to set WPD_CLIENT_REVISION", kFail) +
                 Failure("Failed to set WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE", kDenied) + kDeviceList + kIndexPrompt,
             kDeleted}},
        ClientCase{"OneValueFails",
                   R"({"valueFaults": [{"call": "IPortableDeviceValues.SetUnsignedIntegerValue",
                                        "key": "WPD_CLIENT_MINOR_VERSION", "result": "E_FAIL"}]})",
                   "0\n1\n0\n4\nsong1\n99\n",
                   {kDeviceList + kIndexPrompt,
                    Failure("Failed to set WPD_CLIENT_MINOR_VERSION", kFail) + kDeviceList + kIndexPrompt, kDeleted}},
        // Without client information nothing is opened: the device of the start is released and
        // entry 4 finds none.
        ClientCase{
            "ValuesNotCreated",
            R"({"valueFaults": [{"call": "CoCreateInstance", "class": "CLSID_PortableDeviceValues",
                                        "result": "E_OUTOFMEMORY", "times": 1}]})",
            "0\n1\n4\n1\n0\n4\nsong1\n99\n",
            {kDeviceList + kIndexPrompt, Failure("Failed to CoCreateInstance CLSID_PortableDeviceValues", kNoMemory),
             "==> * No device is open. Choose a device with menu entry 1 first\n", kDeviceList + kIndexPrompt,
             kDeleted}},
        // A read-only device at the start: the read-only access cannot be asked for, so the second
        // open is refused too and the program ends without a menu.
        ClientCase{"DesiredAccessForTheRetryFails",
                   R"({"readOnly": true,
                       "valueFaults": [{"call": "IPortableDeviceValues.SetUnsignedIntegerValue",
                                        "key": "WPD_CLIENT_DESIRED_ACCESS", "result": "E_FAIL"}]})",
                   "0\n",
                   {kDeviceList + kIndexPrompt +
                    Failure("Failed to Open the device for Read Write access, will open it for Read-only access "
                            "instead",
                            kDenied) +
                    Failure("Failed to Open the device", kDenied)},
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvern::testing
