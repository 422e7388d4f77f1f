// Transcripts of the bulk property entries. The service reports through callbacks on its own
// thread while the menu thread waits, so each entry's output is complete and in order before the
// menu returns; only the operation's context differs from run to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "console/tests/MenuSelections.h"
#include "console/tests/TranscriptRunner.h"

namespace tolvern::testing {
namespace {

struct Row {
  std::string parent, id, name, fileName, puid, contentType, format;
  std::string report;  // printed after the object's properties
};

const std::string kFolder = "{27E2E392-A111-48E0-AB0C-E17705A05F85}";
const std::string kFunctional = "{99ED0160-17FF-4C44-9D98-1D7A6F941921}";
const std::string kPropertiesOnly = "{30010000-AE6C-4804-98BA-C57B46965FE7}";
const std::string kAudio = "{4AD2C85E-5E2D-45E5-8864-4F229E3C6CF0}";
const std::string kMp3 = "{30090000-AE6C-4804-98BA-C57B46965FE7}";
const std::string kImage = "{EF2107D5-A52A-4243-A26B-62D4176D7603}";
const std::string kExif = "{38010000-AE6C-4804-98BA-C57B46965FE7}";
const std::string kDocument = "{680ADF52-950A-4041-9B41-65E393648155}";
const std::string kText = "{30040000-AE6C-4804-98BA-C57B46965FE7}";
const std::string kNone = "<Not Found>";

Row Photo(const std::string& id, const std::string& name) {
  return {"storage", id, name, name, "puid:" + id, kImage, kExif};
}
const Row kSong1{"music", "song1", "first.mp3", "first.mp3", "puid:song1", kAudio, kMp3};
const Row kSong2{"album", "song2", "deep.mp3", "deep.mp3", "puid:song2", kAudio, kMp3};

// Every object of bulk.json in the order of the object list: "DEVICE" first, depth first.
const std::vector<Row> kAllObjects = {
    {"<empty string value>", "DEVICE", "DEVICE", kNone, "DEVICE", kFunctional, kPropertiesOnly},
    {"DEVICE", "storage", "Internal", kNone, "puid:storage", kFunctional, kPropertiesOnly},
    {"storage", "music", "Music", kNone, "puid:music", kFolder, kPropertiesOnly},
    kSong1,
    {"music", "albums", "Albums", kNone, "puid:albums", kFolder, kPropertiesOnly},
    {"albums", "album", "Album", kNone, "puid:album", kFolder, kPropertiesOnly},
    kSong2,
    Photo("photo1", "photo.jpg"),
    Photo("photo2", "photo2.jpg"),
    Photo("photo3", "photo3.jpg"),
    Photo("photo4", "photo4.jpg"),
    Photo("photo5", "photo5.jpg"),
};

std::string Listing(const Row& r) {
  return "WPD_OBJECT_PARENT_ID: " + r.parent + "\nWPD_OBJECT_ID: " + r.id + "\nWPD_OBJECT_NAME: " + r.name +
         "\nWPD_OBJECT_ORIGINAL_FILE_NAME: " + r.fileName + "\nWPD_OBJECT_PERSISTENT_UNIQUE_ID: " + r.puid +
         "\nWPD_OBJECT_CONTENT_TYPE: " + r.contentType + "\nWPD_OBJECT_FORMAT: " + r.format + "\n";
}

const std::string kSuccess = "$00000000: The operation completed successfully";

// The callback output of one operation over rows, in batches of ten, ending with status.
std::string Operation(const std::vector<Row>& rows, const std::string& status = kSuccess) {
  std::string text = "*** BULK Property operation starting, context = {CONTEXT}\n";
  for (std::size_t first = 0; first < rows.size(); first += 10) {
    const std::size_t end = std::min(rows.size(), first + 10);
    text +=
        "Received next batch of " + std::to_string(end - first) + " object value elements..., context = {CONTEXT}\n";
    for (std::size_t i = first; i < end; ++i) text += Listing(rows[i]) + rows[i].report + "\n";
  }
  return text + "*** BULK Property operation ending, context = {CONTEXT}\n    status = " + status + "\n";
}

const std::regex kContext("context = (\\{[0-9A-F-]{36}\\})");

// Replaces the context of every line by "{CONTEXT}" and collects the contexts seen.
std::string WithoutContexts(const std::string& output, std::set<std::string>& contexts) {
  for (std::sregex_iterator it(output.begin(), output.end(), kContext), end; it != end; ++it)
    contexts.insert((*it)[1].str());
  return std::regex_replace(output, kContext, "context = {CONTEXT}");
}

const std::string kReadPrompt = "Enter the identifier of the object you wish to read properties from: ";
const std::string kNoBulk =
    "==> * This driver does not support BULK property operations.- Returned HRESULT = $80004002: No such interface "
    "supported\n";

struct BulkCase {
  const char* name;
  const char* device;
  std::string input;                 // what follows the device index
  std::vector<std::string> outputs;  // what each selection printed, with "{CONTEXT}"
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class BulkTranscriptTest : public ::testing::TestWithParam<BulkCase> {};

TEST_P(BulkTranscriptTest, PrintsEveryCallbackBeforeTheMenuReturns) {
  const BulkCase& c = GetParam();
  TranscriptRun run;
  run.devices = {c.device};
  run.input = "0\n" + c.input + "99\n";
  const TranscriptResult result = RunTolvern(run);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.errors, "");

  std::vector<std::string> outputs = SelectionOutputs(result.output);
  ASSERT_GE(outputs.size(), 2u) << result.output;
  outputs.erase(outputs.begin());
  outputs.pop_back();
  std::set<std::string> allContexts;
  std::size_t operations = 0;
  for (std::string& output : outputs) {
    // Every callback of one operation names the same context, and each operation its own.
    std::set<std::string> contexts;
    output = WithoutContexts(output, contexts);
    EXPECT_LE(contexts.size(), 1u) << output;
    operations += contexts.size();
    allContexts.insert(contexts.begin(), contexts.end());
  }
  EXPECT_EQ(allContexts.size(), operations);
  EXPECT_EQ(outputs, c.outputs);
}

std::vector<Row> Renamed(std::vector<Row> rows) {
  // What the service hands back for each written object: its identifier alone.
  for (Row& r : rows) r = {kNone, r.id, kNone, kNone, kNone, kNone, kNone};
  return rows;
}

// The rows with the object at index refused its new name.
std::vector<Row> Refused(std::vector<Row> rows, std::size_t index) {
  rows[index].report = "==> * Failed to set properties for object \"" + rows[index].id +
                       "\"- Returned HRESULT = $80070005: Access is denied\n";
  return rows;
}

std::string NewNamePrompts(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "NewName" + std::to_string(i);
  return text;
}

std::string NewNames(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "Name " + std::to_string(i) + "\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BulkTranscriptTest,
    ::testing::Values(
        BulkCase{"ReadAllObjectsInTwoBatches", "bulk.json", "23\n", {Operation(kAllObjects)}},
        BulkCase{"ReadByFormatFindsTheMp3FilesAtAnyDepth", "bulk.json", "25\n", {Operation({kSong1, kSong2})}},
        // Each operation creates and closes its own completion event.
        BulkCase{"TwoOperationsInARow", "bulk.json", "25\n23\n", {Operation({kSong1, kSong2}), Operation(kAllObjects)}},
        // Names are asked for the device object first; entry 12 reads them back.
        BulkCase{"RenameWritesEveryName",
                 "bulk.json",
                 "24\n" + NewNames(12) + "12\nsong2\n12\nphoto5\n",
                 {NewNamePrompts(12) + Operation(Renamed(kAllObjects)),
                  kReadPrompt + Listing({"album", "song2", "Name 6", "deep.mp3", "puid:song2", kAudio, kMp3}),
                  kReadPrompt + Listing({"storage", "photo5", "Name 11", "photo5.jpg", "puid:photo5", kImage, kExif})}},
        // A cancel writes nothing: the name stays.
        BulkCase{"CancelAtTheFirstNewName",
                 "bulk.json",
                 "24\n\n12\nsong1\n",
                 {"NewName0The operation was cancelled.\n", kReadPrompt + Listing(kSong1)}},
        BulkCase{"CancelAtALaterNewName",
                 "bulk.json",
                 "24\nfirst\nsecond\n\n12\nstorage\n",
                 {"NewName0NewName1NewName2The operation was cancelled.\n", kReadPrompt + Listing(kAllObjects[1])}},
        // A name the device refused is reported with its object, and the operation ends with the
        // refusal; the other names are written.
        BulkCase{"RenameRefusedForOneObject",
                 "bulk-locked.json",
                 "24\n" + NewNames(4) + "12\nopen\n",
                 {NewNamePrompts(4) +
                      Operation(Refused(Renamed({{"", "DEVICE"}, {"", "storage"}, {"", "open"}, {"", "locked"}}), 3),
                                "$80070005: Access is denied"),
                  kReadPrompt + Listing({"storage", "open", "Name 2", "open.txt", "puid:open", kDocument, kText})}},
        BulkCase{"DriverWithoutBulk", "bulk-off.json", "23\n24\n25\n", {kNoBulk, kNoBulk, kNoBulk}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvern::testing
