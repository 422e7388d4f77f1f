// Transcripts of the entries that move data between the device and local files, delete, move and
// create objects: Tolvern runs over a virtual device with scripted input, and the test compares
// what each selection printed and which files the working directory holds afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "console/tests/MenuSelections.h"
#include "console/tests/TranscriptRunner.h"

namespace tolvern::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// What entries 6, 11 and 26 print when they ask for an image file. The text ends right after the
// colon because typed answers are not echoed, so the next message continues on the same line: a
// cancelled dialog gives "File name (empty to cancel): The transfer operation was cancelled."
const std::string kImageDialog =
    "  JPEG (*.JPG)\n  JPEG (*.JPEG)\n  JPG (*.JPE)\n  JPG (*.JFIF)\nFile name (empty to cancel): ";
// The same dialog as entries 7 and 27 show it, with a single filter line.
const std::string kMusicDialog = "  MP3 (*.MP3)\nFile name (empty to cancel): ";

// The line for one copied chunk. Both halves carry the same number, so a chunk that is read but
// written with a different length does not match. A chunk whose write fails leaves no such line at
// all: the failing cases expect the error text directly after the last complete chunk.
std::string Progress(int bytes) {
  return "Read " + std::to_string(bytes) + " bytes from the source stream...Wrote " + std::to_string(bytes) +
         " bytes to the destination stream...\n";
}
// The progress of ten bytes in chunks of four.
const std::string kTenBytes = Progress(4) + Progress(4) + Progress(2);

// Puts the case's files in place before Tolvern starts. The names are plain file names relative to
// an existing directory; no subdirectories are made.
void WriteFiles(const fs::path& directory, const Files& files) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next one is opened and before the program reads it. Empty content still creates a
  // file, which the empty transfers need. Binary mode keeps the byte count equal to the string
  // length, on which the expected chunk sizes rest.
  for (const auto& [name, content] : files) std::ofstream(directory / name, std::ios::binary) << content;
}

// Every file of the directory, hidden ones included, so a leftover temporary file shows.
Files ReadFiles(const fs::path& directory) {
  // A map sorts by name, so the unspecified order of the directory iterator cannot change the
  // comparison with the expected files.
  Files files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    // Folders are left out. In the case where a folder named photo.jpg blocks the copy, it would
    // otherwise enter the map like a file and the expected empty result would not match. A
    // folder's presence is therefore not checked by this comparison.
    if (entry.is_directory()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    // For an empty file this inserts nothing and sets the fail bit of the string stream. That does
    // no harm, as str() still gives the empty string expected for a file such as empty.jpg.
    content << in.rdbuf();
    files[entry.path().filename().string()] = content.str();
  }
  return files;
}

// One scripted run and its expected results. The cases fill it by position, so a new member
// belongs at the end, where the existing initializers can leave it out, as most do with the last
// one.
struct TransferCase {
  // Also the last part of the test's name, through the lambda given to each instantiation.
  // GoogleTest therefore needs it to be unique within its group and made of letters, digits and
  // underscores.
  const char* name;
  const char* device;                // manifest in the test devices folder
  Files filesBefore;                 // in the working directory
  // Every line, an empty answer included, needs its own newline. If an entry asks for more or
  // fewer answers than given here, the following lines are taken as answers to the wrong questions
  // and the later outputs shift.
  std::string input;                 // what follows the device index; "{WORK}" is the working directory
  // Holds one string per menu selection of the input, not per line: "4\nsong1\n3\nsong1\n" is two
  // selections and needs two strings. The choice of the device and the closing entry 99 are not
  // listed.
  std::vector<std::string> outputs;  // what each selection printed, in order
  // Files from before the run must be listed again if they should survive, since the whole
  // directory is compared.
  Files filesAfter;                  // every file of the working directory at the end
  std::string folderBefore;          // a folder made in the working directory first, if any
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing test would describe its parameter as a dump of raw bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own: each case builds its folder and its program run inside the test body,
// so cases cannot influence one another through the fixture.
class TransferTranscriptTest : public ::testing::TestWithParam<TransferCase> {};

// The order matters here: files and folder are prepared, the program runs to its end with the
// complete input, and the output and the directory are inspected afterwards. Unlike a stepwise
// session, nothing can be checked between two selections, so a case shows an intermediate state
// through a further entry, for example 12 or 3.
TEST_P(TransferTranscriptTest, PrintsAndLeavesWhatTheEntriesPromise) {
  const TransferCase& c = GetParam();
  // Lives until the end of the test body, so the directory can still be read after the program has
  // ended.
  testsupport::TemporaryFolder work;
  WriteFiles(work.path(), c.filesBefore);
  // Used by the case in which a folder already has the name of the file to be created, so that the
  // copy must be refused.
  if (!c.folderBefore.empty()) fs::create_directory(work.path() / c.folderBefore);
  // The path of the temporary folder is known only at run time, so the static case tables write
  // {WORK} and both the input and the expected outputs are expanded with the same list.
  const std::vector<std::pair<std::string, std::string>> pieces = {{"{WORK}", work.path().string()}};

  TranscriptRun run;
  // There is one device per run, which is why the input below can choose index 0 in all cases.
  run.devices = {c.device};
  // Received files land here, and file names typed without a path are resolved against it:
  // "pic.jpg" is reported as "{WORK}/pic.jpg".
  run.workingDirectory = work.path();
  // The leading 0 answers the choice of the device and the trailing 99 leaves the program. A case
  // must not contain 99 as a selection of its own, or the rest of its input would never be used.
  run.input = "0\n" + Expand(c.input, pieces) + "99\n";
  const TranscriptResult result = RunTolvern(run);
  // Stops here on a failed run, because comparing the output of a program that ended early would
  // only bury the reason, which the error text shows.
  ASSERT_EQ(result.exitCode, 0) << result.errors;

  // For "4\nsong1\n3\nsong1\n" this gives four pieces: the start with the device choice, entry 4,
  // entry 3 and entry 99. Removing the first and the last leaves the two that the case lists.
  std::vector<std::string> outputs = SelectionOutputs(result.output);
  // This must end the test, not just record a failure: back(), erase() and pop_back() below need
  // one piece at each end, and on a shorter vector they would be undefined behaviour.
  ASSERT_GE(outputs.size(), 2u) << result.output;
  EXPECT_EQ(outputs.back(), "") << "entry 99 prints nothing";
  // The start and the choice of the device are the same for all cases of a manifest and are not
  // what these cases are about.
  outputs.erase(outputs.begin());
  outputs.pop_back();
  std::vector<std::string> expected;
  for (const std::string& output : c.outputs) expected.push_back(Expand(output, pieces));
  // Compares the vectors as a whole, so a missing or additional selection fails as well as a
  // changed text.
  EXPECT_EQ(outputs, expected);
  // Runs for failing transfers too, where it proves that no partial or temporary file stays and
  // that an earlier file keeps its content.
  EXPECT_EQ(ReadFiles(work.path()), c.filesAfter);
  // Holds even for cases that expect a failure: the "==> *" lines are part of the normal output,
  // so anything in the error text is unexpected.
  EXPECT_EQ(result.errors, "");
}

const std::string kTransferPrompt = "Enter the identifier of the object you wish to transfer: ";
// Shared by entries 6, 7 and 8, which differ in the dialog that follows.
const std::string kSendPrompt = "Enter the identifier of the parent object which the file will be transferred under: ";
// Shared by entries 26 and 27, for an image and a music file.
const std::string kUpdatePrompt = "Enter the identifier of the object to update: ";
const std::string kPhotoPrompt = "Enter the identifier of the object to which we will add a photograph: ";

// Takes the bare file name, without {WORK}, because entry 3 reports the name it chose and not a
// full path. The sending entries report the full path instead.
std::string Transferred(const std::string& id, const std::string& file) {
  return "Transferred object \"" + id + "\" to \"" + file + "\"\n";
}

// Entry 3. The chunk sizes follow from the byte length of the data, with four bytes per chunk on
// transfer.json: "spaces kept" has 11 bytes, so 4, 4 and 3; "снимок" has six letters of two UTF-8
// bytes, so 4, 4 and 4; "fallback" has 8 and ends without an empty third chunk. An unreadable name
// prints its error but the copy goes on as identifier plus ".data". Errors about the target name
// come without progress lines, which shows that no data was copied.
INSTANTIATE_TEST_SUITE_P(
    FromTheDevice, TransferTranscriptTest,
    ::testing::Values(
        TransferCase{"TenBytesInFourByteChunks",
                     "transfer.json",
                     {},
                     "3\nphoto1\n",
                     {kTransferPrompt + kTenBytes + Transferred("photo1", "photo.jpg")},
                     {{"photo.jpg", "0123456789"}}},
        TransferCase{"ReplacesAnEarlierFileOfTheSameName",
                     "transfer.json",
                     {{"photo.jpg", "an earlier and longer content"}},
                     "3\nphoto1\n",
                     {kTransferPrompt + kTenBytes + Transferred("photo1", "photo.jpg")},
                     {{"photo.jpg", "0123456789"}}},
        TransferCase{
            "IdentifierKeepsItsSpaces",
            "transfer.json",
            {},
            "3\n spaced id \n",
            {kTransferPrompt + Progress(4) + Progress(4) + Progress(3) + Transferred(" spaced id ", "spaced.txt")},
            {{"spaced.txt", "spaces kept"}}},
        TransferCase{"UnreadableNameFallsBackToTheIdentifier",
                     "transfer.json",
                     {},
                     "3\nunreadable\n",
                     {kTransferPrompt +
                      "==> * Failed to read WPD_OBJECT_ORIGINAL_FILE_NAME on object \"unreadable\"- Returned HRESULT = "
                      "$80070005: Access is denied\n" +
                      Progress(4) + Progress(3) + Transferred("unreadable", "unreadable.data")},
                     {{"unreadable.data", "no name"}}},
        TransferCase{"MissingNameFallsBackToTheIdentifier",
                     "transfer.json",
                     {},
                     "3\nnoname\n",
                     {kTransferPrompt +
                      "==> * Failed to find property in IPortableDeviceValues- Returned HRESULT = $80020005: Type "
                      "mismatch\n"
                      "==> * Failed to read WPD_OBJECT_ORIGINAL_FILE_NAME on object \"noname\"- Returned HRESULT = "
                      "$80020005: Type mismatch\n" +
                      Progress(4) + Progress(4) + Transferred("noname", "noname.data")},
                     {{"noname.data", "fallback"}}},
        TransferCase{
            "NameWithDirectoryPartsLandsHere",
            "transfer.json",
            {},
            "3\nnested\n",
            {kTransferPrompt + Progress(4) + Progress(4) + Progress(1) + Transferred("nested", "pic:final.txt")},
            {{"pic:final.txt", "last part"}}},
        TransferCase{"UnicodeNames",
                     "transfer.json",
                     {},
                     "3\nфото\n",
                     {kTransferPrompt + Progress(4) + Progress(4) + Progress(4) + Transferred("фото", "Фото 😀.jpg")},
                     {{"Фото 😀.jpg", "снимок"}}},
        TransferCase{"NameThatIsNoFileIsRefused",
                     "transfer.json",
                     {},
                     "3\ndotdot\n",
                     {kTransferPrompt +
                      "==> * Failed to create a temporary file named (..) to transfer object (dotdot)- Returned "
                      "HRESULT = $80070057: The parameter is incorrect\n"},
                     {}},
        // The copy fails after its first chunk: nothing partial lands, the earlier file stays.
        TransferCase{"FailedReadKeepsTheEarlierFile",
                     "transfer.json",
                     {{"broken.jpg", "earlier"}},
                     "3\nbroken\n",
                     {kTransferPrompt + Progress(4) +
                      "==> * Failed to read 4 bytes from the source stream- Returned HRESULT = $80004005: Unspecified "
                      "error\n"
                      "==> * Failed to transfer object from device- Returned HRESULT = $80004005: Unspecified error\n"},
                     {{"broken.jpg", "earlier"}}},
        TransferCase{"UnknownObject",
                     "transfer.json",
                     {},
                     "3\nnothing\n",
                     {kTransferPrompt + "==> * Failed to get IStream (representing object data on the device) from "
                                        "IPortableDeviceResources- Returned HRESULT = $80070490: Element not found\n"},
                     {}},
        // No recommended buffer size: the default one copies everything, an earlier file is replaced.
        TransferCase{"BufferSizeZeroStillCopiesTheData",
                     "transfer-nomove.json",
                     {{"file.txt", "an earlier good file"}},
                     "3\nfile1\n",
                     {kTransferPrompt + Progress(9) + Transferred("file1", "file.txt")},
                     {{"file.txt", "some data"}}},
        // Data that does not match the listed size is not the object: the earlier file stays.
        TransferCase{"DataShorterThanTheListedSizeFails",
                     "transfer.json",
                     {{"short.jpg", "earlier"}},
                     "3\nshort\n",
                     {kTransferPrompt + Progress(4) + Progress(2) +
                      "==> * Failed to transfer object from device- Returned HRESULT = $8007001D: The system cannot "
                      "write to the specified device\n"},
                     {{"short.jpg", "earlier"}}},
        TransferCase{"DataLongerThanTheListedSizeFails",
                     "transfer.json",
                     {},
                     "3\nlong\n",
                     {kTransferPrompt + Progress(4) + Progress(4) +
                      "==> * Failed to transfer object from device- Returned HRESULT = $8007001D: The system cannot "
                      "write to the specified device\n"},
                     {}},
        // A name that can never be created is reported before any data moves.
        TransferCase{"NameTooLongIsRefusedBeforeTheCopy",
                     "transfer.json",
                     {},
                     "3\nlongname\n",
                     {kTransferPrompt + "==> * Failed to create a temporary file named (" + std::string(300, 'n') +
                      ".txt) to transfer object (longname)- Returned HRESULT = $800700CE: The filename or extension is "
                      "too long\n"},
                     {}},
        TransferCase{"FolderOfThatNameIsRefusedBeforeTheCopy",
                     "transfer.json",
                     {},
                     "3\nphoto1\n",
                     {kTransferPrompt + "==> * Failed to create a temporary file named (photo.jpg) to transfer object "
                                        "(photo1)- Returned HRESULT = $80070005: Access is denied\n"},
                     {},
                     "photo.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

const std::string kDeletePrompt = "Enter the identifier of the object you wish to delete: ";
// The second question of entry 5 repeats the chosen identifier, so the cases spell it out instead
// of sharing a constant.
const std::string kMovePrompt = "Enter the identifier of the object you wish to move: ";
// Entry 12, used by other groups to look at an object after it was moved, created or refused.
const std::string kReadPrompt = "Enter the identifier of the object you wish to read properties from: ";

// A second selection in the same run shows what the device really did: after song1 is deleted
// entry 3 cannot find it, while photo1 can still be copied after its folder photos was refused.
// Other cases use song1 again, so they rely on each run starting with the manifest's objects. A
// move changes the parent but not the identifier. Without the move command entry 5 ends before its
// first question, so its input has no answers.
INSTANTIATE_TEST_SUITE_P(
    DeleteAndMove, TransferTranscriptTest,
    ::testing::Values(
        TransferCase{"DeleteRemovesTheObject",
                     "transfer.json",
                     {},
                     "4\nsong1\n3\nsong1\n",
                     {kDeletePrompt + "The object \"song1\" was deleted from the device.\n",
                      kTransferPrompt + "==> * Failed to get IStream (representing object data on the device) from "
                                        "IPortableDeviceResources- Returned HRESULT = $80070490: Element not found\n"},
                     {}},
        // A folder with content is refused object by object: Delete answers S_FALSE.
        TransferCase{"DeleteAnsweredWithSFalse",
                     "transfer.json",
                     {},
                     "4\nphotos\n3\nphoto1\n",
                     {kDeletePrompt + "The object \"photos\" failed to be deleted from the device.\n",
                      kTransferPrompt + kTenBytes + Transferred("photo1", "photo.jpg")},
                     {{"photo.jpg", "0123456789"}}},
        TransferCase{"DeleteFails",
                     "transfer.json",
                     {},
                     "4\nlocked\n",
                     {kDeletePrompt +
                      "==> * Failed to delete an object from the device- Returned HRESULT = $80070005: Access is "
                      "denied\n"},
                     {}},
        TransferCase{
            "MoveChangesTheParent",
            "transfer.json",
            {},
            "5\nphoto1\nmusic\n12\nphoto1\n",
            {kMovePrompt +
                 "Enter the identifier of the object you wish to move \"photo1\" to: The object \"photo1\" was "
                 "moved on the device.\n",
             kReadPrompt + "WPD_OBJECT_PARENT_ID: music\nWPD_OBJECT_ID: photo1\nWPD_OBJECT_NAME: photo.jpg\n"
                           "WPD_OBJECT_ORIGINAL_FILE_NAME: photo.jpg\nWPD_OBJECT_PERSISTENT_UNIQUE_ID: puid:photo1\n"
                           "WPD_OBJECT_CONTENT_TYPE: {EF2107D5-A52A-4243-A26B-62D4176D7603}\n"
                           "WPD_OBJECT_FORMAT: {38010000-AE6C-4804-98BA-C57B46965FE7}\n"},
            {}},
        TransferCase{"MoveToAnUnknownParent",
                     "transfer.json",
                     {},
                     "5\nphoto1\nnowhere\n",
                     {kMovePrompt +
                      "Enter the identifier of the object you wish to move \"photo1\" to: The object \"photo1\" failed "
                      "to be moved on the device.\n"},
                     {}},
        TransferCase{"DeviceWithoutTheMoveCommand",
                     "transfer-nomove.json",
                     {},
                     "5\n",
                     {"This device does not support the move operation (i.e. The "
                      "WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS command)\n"},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty line at any prompt ends the entry without output; entry 10 asks its second question
// first.
INSTANTIATE_TEST_SUITE_P(
    EmptyAnswers, TransferTranscriptTest,
    ::testing::Values(TransferCase{
        "EndTheEntryWithoutOutput",
        "transfer.json",
        {},
        "3\n\n4\n\n5\n\n5\nphoto1\n\n6\n\n6\nphotos\n\n9\n\n10\n\n10\nstorage\n\n11\n\n26\n\n",
        {kTransferPrompt, kDeletePrompt, kMovePrompt,
         kMovePrompt + "Enter the identifier of the object you wish to move \"photo1\" to: ", kSendPrompt,
         kSendPrompt + kImageDialog + "The transfer operation was cancelled.\n",
         "Enter the identifier of the parent object which the contact will be transferred under: ",
         "Enter the identifier of the parent object which the folder will be created under: ",
         "Enter the identifier of the parent object which the folder will be created under: Enter the name of the the "
         "folder to create: ",
         kPhotoPrompt, kUpdatePrompt},
        {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Entry 12 on an object created by the entry before.
std::string Read(const std::string& id, const std::string& parent, const std::string& name, const std::string& fileName,
                 const std::string& contentType, const std::string& format) {
  // Fits created objects only in one detail: their persistent identifier ends in "#1", as in
  // "puid:photos/pic#1", while photo1 from the manifest has plain "puid:photo1". The move case
  // therefore writes its text out. The order of the properties is part of the expectation.
  return kReadPrompt + "WPD_OBJECT_PARENT_ID: " + parent + "\nWPD_OBJECT_ID: " + id + "\nWPD_OBJECT_NAME: " + name +
         "\nWPD_OBJECT_ORIGINAL_FILE_NAME: " + fileName + "\nWPD_OBJECT_PERSISTENT_UNIQUE_ID: puid:" + id + "#1" +
         "\nWPD_OBJECT_CONTENT_TYPE: " + contentType + "\nWPD_OBJECT_FORMAT: " + format + "\n";
}
// The content type expected for files sent with entry 6, and also that of photo1.
const std::string kImage = "{EF2107D5-A52A-4243-A26B-62D4176D7603}";
const std::string kExif = "{38010000-AE6C-4804-98BA-C57B46965FE7}";
const std::string kAudio = "{4AD2C85E-5E2D-45E5-8864-4F229E3C6CF0}";
// Expected together with kAudio for files sent with entry 7. The chosen entry decides both values,
// not the file name: "tune" has no extension and still gets them.
const std::string kMp3 = "{30090000-AE6C-4804-98BA-C57B46965FE7}";

// A function in spite of its prefix. It follows kReadPrompt, as entry 12 asks for the identifier
// before it fails, and is how the failing transfers prove that no object was created.
std::string kNotFound(const std::string& id) {
  return "==> * Failed to get all properties for object \"" + id +
         "\"- Returned HRESULT = $80070490: Element not found\n";
}

// The path is the full one, so callers pass "{WORK}/pic.jpg" although the input says "pic.jpg".
// The identifier is the parent's, a slash and the object's name.
std::string Sent(const std::string& path, const std::string& id) {
  return "The file \"" + path + "\" was transferred to the device.\nThe newly created object's ID is \"" + id + "\"\n";
}

// The object's name loses just the last extension: live.2024.mp3 under music becomes
// "music/live.2024", while its original file name stays whole. An empty file creates an object
// without any progress line. On the failing device ten bytes break at the second chunk, so one
// progress line precedes the error; the one-byte file gets through its write and fails at the
// commit, which covers the other way to leave no object.
INSTANTIATE_TEST_SUITE_P(
    ToTheDevice, TransferTranscriptTest,
    ::testing::Values(
        // The object gets the file's data and its name without the extension; entry 3 brings
        // the same bytes back.
        TransferCase{"ImageRoundTrip",
                     "transfer.json",
                     {{"pic.jpg", "ABCDEFGHIJ"}},
                     "6\nphotos\npic.jpg\n12\nphotos/pic\n3\nphotos/pic\n",
                     {kSendPrompt + kImageDialog + kTenBytes + Sent("{WORK}/pic.jpg", "photos/pic"),
                      Read("photos/pic", "photos", "pic", "pic.jpg", kImage, kExif),
                      kTransferPrompt + kTenBytes + Transferred("photos/pic", "pic.jpg")},
                     {{"pic.jpg", "ABCDEFGHIJ"}}},
        TransferCase{"NameWithoutExtension",
                     "transfer.json",
                     {{"tune", "abc"}},
                     "7\nmusic\ntune\n12\nmusic/tune\n",
                     {kSendPrompt + kMusicDialog + Progress(3) + Sent("{WORK}/tune", "music/tune"),
                      Read("music/tune", "music", "tune", "tune", kAudio, kMp3)},
                     {{"tune", "abc"}}},
        TransferCase{"NameWithTwoDotsLosesTheLastPart",
                     "transfer.json",
                     {{"live.2024.mp3", "abc"}},
                     "7\nmusic\nlive.2024.mp3\n12\nmusic/live.2024\n",
                     {kSendPrompt + kMusicDialog + Progress(3) + Sent("{WORK}/live.2024.mp3", "music/live.2024"),
                      Read("music/live.2024", "music", "live.2024", "live.2024.mp3", kAudio, kMp3)},
                     {{"live.2024.mp3", "abc"}}},
        TransferCase{"EmptyFile",
                     "transfer.json",
                     {{"empty.jpg", ""}},
                     "6\nphotos\nempty.jpg\n",
                     {kSendPrompt + kImageDialog + Sent("{WORK}/empty.jpg", "photos/empty")},
                     {{"empty.jpg", ""}}},
        TransferCase{"CancelledDialog",
                     "transfer.json",
                     {},
                     "8\nstorage\n\n",
                     {kSendPrompt +
                      "  VCARD (*.VCF)\nFile name (empty to cancel): " + "The transfer operation was cancelled.\n"},
                     {}},
        TransferCase{"MissingSourceFile",
                     "transfer.json",
                     {},
                     "6\nphotos\nmissing.jpg\n",
                     {kSendPrompt + kImageDialog +
                      "==> * Failed to open file named ({WORK}/missing.jpg) to transfer to device- Returned HRESULT = "
                      "$80070002: The system cannot find the file specified\n"},
                     {}},
        // A transfer that fails leaves no object behind: entry 12 does not find it.
        TransferCase{"FailedWriteCreatesNothing",
                     "transfer-failing-writes.json",
                     {{"pic.jpg", "ABCDEFGHIJ"}},
                     "6\nphotos\npic.jpg\n12\nphotos/pic\n",
                     {kSendPrompt + kImageDialog + Progress(4) +
                          "==> * Failed to write 4 bytes of object data to the destination stream- Returned HRESULT = "
                          "$80070070: There is not enough space on the disk\n"
                          "==> * Failed to transfer object to device- Returned HRESULT = $80070070: There is not "
                          "enough space on the disk\n",
                      kReadPrompt + kNotFound("photos/pic")},
                     {{"pic.jpg", "ABCDEFGHIJ"}}},
        TransferCase{"FailedCommitCreatesNothing",
                     "transfer-failing-writes.json",
                     {{"one.jpg", "A"}},
                     "6\nphotos\none.jpg\n12\nphotos/one\n",
                     {kSendPrompt + kImageDialog + Progress(1) +
                          "==> * Failed to commit object to device- Returned HRESULT = $80004005: Unspecified error\n",
                      kReadPrompt + kNotFound("photos/one")},
                     {{"one.jpg", "A"}}},
        TransferCase{
            "ContactFromProperties",
            "transfer.json",
            {},
            "9\nstorage\n",
            {"Enter the identifier of the parent object which the contact will be transferred under: The "
             "contact was transferred to the device.\nThe newly created object's ID is \"storage/Paul Vorlage\"\n"},
            {}},
        TransferCase{"Folder",
                     "transfer.json",
                     {},
                     "10\nstorage\nTrips\n",
                     {"Enter the identifier of the parent object which the folder will be created under: Enter the "
                      "name of the the folder to create: The folder \"Trips\" was created on the device.\nThe newly "
                      "created object's ID is \"storage/Trips\"\n"},
                     {}},
        TransferCase{"FolderUnderAnUnknownParent",
                     "transfer.json",
                     {},
                     "10\nnowhere\nTrips\n",
                     {"Enter the identifier of the parent object which the folder will be created under: Enter the "
                      "name of the the folder to create: ==> * Failed to create a new folder on the device- Returned "
                      "HRESULT = $80070490: Element not found\n"},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Entries 11, 26 and 27 work on an existing object, so no new identifier is printed. A wrong
// content type is refused before the dialog, which is why that input has no file name. In the
// update, six bytes replace ten: entry 3 returning 4 and 2 bytes shows that no tail of the old
// data remains, and that photo1 keeps its identifier under the new file name. Cancelling an update
// has a different text from cancelling a transfer.
INSTANTIATE_TEST_SUITE_P(
    PhotoAndUpdate, TransferTranscriptTest,
    ::testing::Values(
        TransferCase{"ContactPhoto",
                     "transfer.json",
                     {{"face.jpg", "FACE"}},
                     "11\ncontact1\nface.jpg\n",
                     {kPhotoPrompt + kImageDialog + Progress(4) +
                      "The photograph \"{WORK}/face.jpg\" was added to the device\n"},
                     {{"face.jpg", "FACE"}}},
        TransferCase{"EmptyContactPhoto",
                     "transfer.json",
                     {{"face.jpg", ""}},
                     "11\ncontact1\nface.jpg\n",
                     {kPhotoPrompt + kImageDialog + "The photograph \"{WORK}/face.jpg\" was added to the device\n"},
                     {{"face.jpg", ""}}},
        TransferCase{"CancelledPhoto",
                     "transfer.json",
                     {},
                     "11\ncontact1\n\n",
                     {kPhotoPrompt + kImageDialog + "The transfer operation was cancelled.\n"},
                     {}},
        TransferCase{"MissingPhotoFile",
                     "transfer.json",
                     {},
                     "11\ncontact1\nmissing.jpg\n",
                     {kPhotoPrompt + kImageDialog +
                      "==> * Failed to open file named \"{WORK}/missing.jpg\" to transfer to device- Returned HRESULT "
                      "= $80070002: The system cannot find the file specified\n"},
                     {}},
        // New data and name replace the old ones: entry 3 brings back the new bytes under the
        // new file name.
        TransferCase{"UpdateReplacesDataAndName",
                     "transfer.json",
                     {{"new.jpg", "abcdef"}},
                     "26\nphoto1\nnew.jpg\n3\nphoto1\n",
                     {kUpdatePrompt + kImageDialog + Progress(4) + Progress(2) +
                          "The file \"{WORK}/new.jpg\" was transferred to the device to object \"photo1\"\n",
                      kTransferPrompt + Progress(4) + Progress(2) + Transferred("photo1", "new.jpg")},
                     {{"new.jpg", "abcdef"}}},
        TransferCase{"UpdateOfTheWrongContentType",
                     "transfer.json",
                     {},
                     "26\nsong1\n",
                     {kUpdatePrompt +
                      "==> * Object (song1) is not of the correct content type- Returned HRESULT = $80070057: The "
                      "parameter is incorrect\n"},
                     {}},
        TransferCase{"CancelledUpdate",
                     "transfer.json",
                     {},
                     "27\nsong1\n\n",
                     {kUpdatePrompt + kMusicDialog + "The update operation was cancelled.\n"},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvern::testing
