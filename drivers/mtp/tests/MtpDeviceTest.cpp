// The MTP driver over a scripted device: identifiers, what it remembers of the device's objects,
// and the codes of failures.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drivers/mtp/MtpDevice.h"
#include "drivers/mtp/MtpMapping.h"
#include "drivers/mtp/MtpResults.h"
#include "drivers/mtp/tests/ScriptedTransport.h"
#include "platform/ErrorInfo.h"
#include "platform/SystemServices.h"

namespace drivers::mtp {
namespace {

using testing::MakeScriptedDevice;
using testing::ScriptedDevice;
using wpd::driver::FindValue;
using wpd::driver::PropertySet;

// Storage identifiers show these as eight hexadecimal digits: kPhone becomes "s00010001".
constexpr std::uint32_t kPhone = 0x00010001, kCard = 0x00020001;
constexpr HRESULT kGeneralFailure = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);

std::u16string TextOf(const PropertySet& values, const PROPERTYKEY& key) {
  const wpd::driver::Value* value = FindValue(values, key);
  return value && value->get<std::u16string>() ? *value->get<std::u16string>() : u"<none>";
}

// A phone with a writable storage holding DCIM/a.jpg and a read-only card.
class MtpDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone->storages = {{.id = kPhone, .type = 3, .capacity = 1 << 30, .free = 1 << 29, .description = "Phone"},
                       {.id = kCard, .type = 4, .access = 1, .capacity = 1 << 20, .description = "Card"}};
    // Parent 0 puts DCIM at the storage's top; the handle it gets back is then the photo's parent.
    dcim = phone->Add(kPhone, 0, "DCIM", true);
    photo = phone->Add(kPhone, dcim, "a.jpg", false, 100);
    ASSERT_EQ(driver->Open(true), S_OK);
  }
  void TearDown() override { driver->Close(); }

  // EXPECT rather than ASSERT, here and in Children: gtest's ASSERT macros return without a value
  // and so fit only void functions. After a failure the caller goes on with whatever was filled
  // in.
  PropertySet Values(std::uint32_t handle) {
    PropertySet values;
    EXPECT_EQ(driver->GetValues(ObjectIdOfHandle(handle), nullptr, values), S_OK);
    return values;
  }
  std::vector<std::u16string> Children(const std::u16string& id) {
    std::vector<std::u16string> children;
    EXPECT_EQ(driver->EnumChildren(id, children), S_OK);
    return children;
  }
  // Reads the object's default resource to its end; the first failure, or S_OK.
  HRESULT ReadAll(std::uint32_t handle, std::string& data) {
    std::unique_ptr<wpd::driver::DataReader> reader;
    DWORD optimal = 0;
    if (const HRESULT hr = driver->OpenResource(ObjectIdOfHandle(handle), WPD_RESOURCE_DEFAULT, reader, optimal);
        FAILED(hr))
      return hr;
    char buffer[64];
    for (ULONG read = 0;; data.append(buffer, read)) {
      if (const HRESULT hr = reader->Read(buffer, sizeof buffer, read); FAILED(hr)) return hr;
      if (read == 0) return S_OK;
    }
  }
  // Sends a new file named name into parent; the first failure, or S_OK.
  HRESULT Send(const std::u16string& parent, const std::u16string& name, const std::string& data,
               std::u16string& objectId) {
    std::unique_ptr<wpd::driver::DataWriter> writer;
    DWORD optimal = 0;
    const PropertySet properties = {{WPD_OBJECT_PARENT_ID, parent},
                                    {WPD_OBJECT_ORIGINAL_FILE_NAME, name},
                                    {WPD_OBJECT_SIZE, ULONGLONG{data.size()}}};
    // A bad parent, a read-only storage or too little space is refused here, before any data is
    // taken; a name already in the folder comes to light only in Commit, when SendStaged looks
    // through the listing.
    if (const HRESULT hr = driver->CreateObjectWithData(properties, writer, optimal); FAILED(hr)) return hr;
    ULONG written = 0;
    if (const HRESULT hr = writer->Write(data.data(), static_cast<ULONG>(data.size()), written); FAILED(hr)) return hr;
    return writer->Commit(objectId);
  }

  // Shared with the driver, so a test can change the device behind the driver's back. It has to be
  // declared before driver, whose initializer uses it.
  std::shared_ptr<ScriptedDevice> phone = std::make_shared<ScriptedDevice>();
  std::shared_ptr<MtpDevice> driver = MakeScriptedDevice(phone);
  std::uint32_t dcim = 0, photo = 0;
};

TEST_F(MtpDeviceTest, ObjectsAreNamedByStorageAndHandleAndPersistByPath) {
  EXPECT_EQ(Children(u"DEVICE"), (std::vector<std::u16string>{u"s00010001", u"s00020001"}));
  EXPECT_EQ(Children(u"s00010001"), std::vector<std::u16string>{ObjectIdOfHandle(dcim)});
  EXPECT_EQ(Children(ObjectIdOfHandle(dcim)), std::vector<std::u16string>{ObjectIdOfHandle(photo)});
  const PropertySet values = Values(photo);
  EXPECT_EQ(TextOf(values, WPD_OBJECT_NAME), u"a.jpg");
  EXPECT_EQ(TextOf(values, WPD_OBJECT_PARENT_ID), ObjectIdOfHandle(dcim));
  // PersistentIdOf can only build a path through listed folders; the listings above covered the
  // storage's top and DCIM.
  EXPECT_EQ(TextOf(values, WPD_OBJECT_PERSISTENT_UNIQUE_ID), u"s00010001/DCIM/a.jpg");
  // DCIM sits at the storage's top, so its parent is the storage's "s" identifier and not an "o"
  // one.
  EXPECT_EQ(TextOf(Values(dcim), WPD_OBJECT_PARENT_ID), u"s00010001");
}

TEST_F(MtpDeviceTest, PersistentIdentifiersResolveInANewSessionWithoutAWalk) {
  driver->Close();
  ASSERT_EQ(driver->Open(true), S_OK);
  // The refused cases are a name DCIM does not hold, a storage the phone does not have, a path
  // without the slash after the storage's digits, and an object identifier given in place of a
  // persistent one.
  const struct {
    std::u16string persistent;
    HRESULT result;
    std::u16string objectId;
  } cases[] = {
      {u"s00010001/DCIM/a.jpg", S_OK, ObjectIdOfHandle(photo)},
      {u"s00010001/DCIM", S_OK, ObjectIdOfHandle(dcim)},
      {u"s00010001", S_OK, u"s00010001"},
      {u"DEVICE", S_OK, u"DEVICE"},
      {u"s00010001/DCIM/b.jpg", kNotFound, u""},
      {u"s00030001/DCIM", kNotFound, u""},
      {u"s00010001DCIM", kNotFound, u""},
      {ObjectIdOfHandle(photo), kNotFound, u""},
  };
  for (const auto& c : cases) {
    // Starts out filled, so that the refused cases show the output being cleared and not merely
    // left alone.
    std::u16string objectId = u"stale";
    EXPECT_EQ(driver->ObjectIdFromPersistentId(c.persistent, objectId), c.result) << platform::ToUtf8(c.persistent);
    EXPECT_EQ(objectId, c.objectId) << platform::ToUtf8(c.persistent);
  }
}

TEST_F(MtpDeviceTest, ListingAFolderAgainForgetsWhatTheDeviceNoLongerHolds) {
  const std::uint32_t other = phone->Add(kPhone, dcim, "b.jpg", false, 5);
  // This first listing makes the driver remember both files; without it there would be nothing to
  // forget below.
  ASSERT_EQ(Children(ObjectIdOfHandle(dcim)).size(), 2u);
  // Both changes are made on the scripted device and not through the driver, so the next listing
  // has to bring them to light.
  phone->Remove(photo);
  phone->Rename(other, "c.jpg");
  EXPECT_EQ(Children(ObjectIdOfHandle(dcim)), std::vector<std::u16string>{ObjectIdOfHandle(other)});
  // The handle is the same as before, so the old name would show here if the new listing did not
  // replace what was remembered.
  EXPECT_EQ(TextOf(Values(other), WPD_OBJECT_NAME), u"c.jpg");
  PropertySet values;
  EXPECT_EQ(driver->GetValues(ObjectIdOfHandle(photo), nullptr, values), kNotFound);
}

TEST_F(MtpDeviceTest, FoldersThatAreEachOthersParentsStopNoWalk) {
  const std::uint32_t inner = phone->Add(kPhone, dcim, "Camera", true);
  // From the photo the way up now runs DCIM, Camera, DCIM and so on without reaching kRoot; a walk
  // that waits for the top would never end.
  phone->SetParent(dcim, inner);  // a broken device: DCIM in Camera in DCIM
  Values(inner);
  // No path leads to the storage, so the object identifier stands in for the persistent one.
  EXPECT_EQ(TextOf(Values(dcim), WPD_OBJECT_PERSISTENT_UNIQUE_ID), ObjectIdOfHandle(dcim));
  EXPECT_EQ(TextOf(Values(photo), WPD_OBJECT_PERSISTENT_UNIQUE_ID), ObjectIdOfHandle(photo));
  // The target folder lies in the loop, and the move must still come to an end and succeed.
  EXPECT_EQ(driver->Move(ObjectIdOfHandle(photo), ObjectIdOfHandle(inner)), S_OK);
}

TEST_F(MtpDeviceTest, NewObjectsAreCheckedAgainstTheFolderAndItsStorage) {
  std::u16string folderId;
  const PropertySet newFolder = {{WPD_OBJECT_PARENT_ID, ObjectIdOfHandle(dcim)},
                                 {WPD_OBJECT_NAME, std::u16string(u"Trips")},
                                 {WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FOLDER}};
  ASSERT_EQ(driver->CreateObject(newFolder, folderId), S_OK);
  std::u16string again;
  // An existing folder name gives ERROR_ALREADY_EXISTS, while sending a file over an existing
  // name, further down, gives ERROR_FILE_EXISTS.
  EXPECT_EQ(driver->CreateObject(newFolder, again), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  // A folder just made has to list as empty, not as unknown.
  EXPECT_EQ(Children(folderId), std::vector<std::u16string>{});

  std::u16string fileId;
  ASSERT_EQ(Send(folderId, u"b.txt", "hello", fileId), S_OK);
  ObjectRef ref;
  // Takes the handle out of the identifier, to look at the data on the device itself and not
  // through the driver.
  ASSERT_TRUE(ParseObjectId(fileId, ref));
  EXPECT_EQ(phone->DataOf(ref.id), "hello");
  EXPECT_EQ(TextOf(Values(ref.id), WPD_OBJECT_PERSISTENT_UNIQUE_ID), u"s00010001/DCIM/Trips/b.txt");
  // This one is refused at Commit, after the data was staged; the card in the next check is
  // refused by CreateObjectWithData, before a writer exists.
  EXPECT_EQ(Send(ObjectIdOfHandle(dcim), u"a.jpg", "x", fileId), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(Send(u"s00020001", u"c.txt", "x", fileId), E_ACCESSDENIED);
}

TEST_F(MtpDeviceTest, FailuresGiveTheCodeOfWhatHappened) {
  // Each fault strikes the first read after a successful open. A transfer that fails while the
  // device stays attached must give a plain error and leave the session usable; only a device that
  // is really gone ends it, even if it still shows on the bus for a while or the failure carries
  // no reason.
  const struct {
    const char* what;
    std::function<void(ScriptedDevice&)> fault;
    HRESULT result;
    bool sessionEnds;
  } cases[] = {
      {"cable pulled", [](ScriptedDevice& d) { d.Unplug(); }, kNotConnected, true},
      {"cable pulled, device seen on the bus a little longer", [](ScriptedDevice& d) { d.Unplug(3); }, kNotConnected,
       true},
      {"cable pulled, the failed read gives no reason", [](ScriptedDevice& d) { d.Unplug(3, {}); }, kNotConnected,
       true},
      {"device answers with a code", [](ScriptedDevice& d) { d.FailNext("ReadPart", {.ptp = 0x2009}); }, kNotFound,
       false},
      {"transfer fails, device stays",
       [](ScriptedDevice& d) { d.FailNext("ReadPart", {.transferFailed = true, .ptp = kPtpIoError}); }, kGeneralFailure,
       false},
      {"read fails without a reason, device stays", [](ScriptedDevice& d) { d.FailNext("ReadPart", {}); },
       kGeneralFailure, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a device and driver of its own, so that one fault cannot carry over into the
    // next case.
    auto device = std::make_shared<ScriptedDevice>();
    device->storages = phone->storages;
    const std::uint32_t file = device->Add(kPhone, 0, "f.bin", false, 300);
    auto mtp = MakeScriptedDevice(device);
    ASSERT_EQ(mtp->Open(false), S_OK);
    std::unique_ptr<wpd::driver::DataReader> reader;
    DWORD optimal = 0;
    ASSERT_EQ(mtp->OpenResource(ObjectIdOfHandle(file), WPD_RESOURCE_DEFAULT, reader, optimal), S_OK);
    // Set only after the open: for a 300-byte object OpenResource makes no partial read, so a
    // ReadPart fault waits for the Read below.
    c.fault(*device);
    char buffer[16];
    ULONG read = 0;
    EXPECT_EQ(reader->Read(buffer, sizeof buffer, read), c.result);
    PropertySet values;
    // A second call tells a lost session from a single failed request: after a pulled cable it is
    // refused too, otherwise it works again.
    EXPECT_EQ(mtp->GetValues(u"DEVICE", nullptr, values), c.sessionEnds ? kNotConnected : S_OK);
    reader.reset();
    mtp->Close();
  }
}

// Reads that seek. Where the device takes 64-bit partial reads, a 5 GiB object is read at any
// offset, with a new chunk from each seek's offset; where it does not, that object streams front
// to back and a seek is refused as not supported, while smaller objects still seek. A seek past
// the end reads nothing and asks the device for nothing. Should asking whether the device reads
// beyond 4 GiB fail otherwise, the object streams and the next one asks again.
TEST_F(MtpDeviceTest, ReadsSeekAcross4GiBWhereTheDeviceReadsThere) {
  // Both lie above 4 GiB. Cut to 32 bits, kFar would become 512 MiB, so a lost upper half would
  // read from the wrong place.
  constexpr std::uint64_t kSize = 5ull << 30, kFar = 9ull << 29;  // 4.5 GiB
  // Works out the expected bytes from handle and offset, so no 5 GiB of data has to be kept for
  // comparison.
  const auto bytesAt = [](std::uint32_t handle, std::uint64_t offset, std::uint64_t n) {
    std::string bytes;
    for (std::uint64_t i = 0; i < n; ++i) bytes += ScriptedDevice::ByteOf(handle, offset + i);
    return bytes;
  };
  for (const bool past4GiB : {true, false}) {
    SCOPED_TRACE(past4GiB ? "64-bit partial reads" : "32-bit partial reads only");
    auto device = std::make_shared<ScriptedDevice>();
    device->storages = phone->storages;
    device->partialReadsPast4GiB = past4GiB;
    const std::uint32_t huge = device->AddLarge(kPhone, 0, "huge.bin", kSize);
    const std::uint32_t small = device->Add(kPhone, 0, "small.bin", false, 300);
    auto mtp = MakeScriptedDevice(device);
    ASSERT_EQ(mtp->Open(false), S_OK);
    const auto open = [&](std::uint32_t handle) {
      std::unique_ptr<wpd::driver::DataReader> reader;
      DWORD optimal = 0;
      EXPECT_EQ(mtp->OpenResource(ObjectIdOfHandle(handle), WPD_RESOURCE_DEFAULT, reader, optimal), S_OK);
      return reader;
    };
    char buffer[16];
    ULONG read = 0;
    // Returns only what arrived, so a read that meets the end gives a shorter string and one past
    // the end an empty one.
    const auto readAt = [&](wpd::driver::DataReader& reader, std::uint64_t offset) {
      EXPECT_EQ(reader.Seek(offset), S_OK);
      EXPECT_EQ(reader.Read(buffer, sizeof buffer, read), S_OK);
      return std::string(buffer, read);
    };

    auto reader = open(huge);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Size(), kSize);
    // Reads from the start without a seek; on the streaming device this leaves the stream at
    // offset 8, where the later read picks up.
    ASSERT_EQ(reader->Read(buffer, 8, read), S_OK);
    EXPECT_EQ(std::string(buffer, read), bytesAt(huge, 0, 8));
    if (past4GiB) {
      // Forward past 4 GiB, back to nearly the start, then to four bytes before the end, where a
      // 16-byte read gives min(16, 4) = 4 bytes.
      for (const std::uint64_t offset : {kFar, std::uint64_t{3}, kSize - 4}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(readAt(*reader, offset), bytesAt(huge, offset, std::min<std::uint64_t>(16, kSize - offset)));
        // The seek dropped the chunk read ahead, so the latest request starts at the offset
        // itself, not at a chunk boundary.
        EXPECT_EQ(device->PartReads().back().first, offset);
      }
    } else {
      // The refusal must not disturb the transfer: bytes 8 to 15 follow as if no seek had been
      // tried.
      EXPECT_EQ(reader->Seek(kFar), kNotSupported);
      ASSERT_EQ(reader->Read(buffer, 8, read), S_OK);
      EXPECT_EQ(std::string(buffer, read), bytesAt(huge, 8, 8)) << "the stream goes on where it was";
    }
    // For a stream, the destructor cancels and waits for the producer thread, whose ReadWhole
    // gives the session back; the next open needs that.
    reader.reset();
    // The device was asked once this session whether it reads beyond 4 GiB: for the last byte.
    const auto asked = device->PartReads();
    if (past4GiB) {
      ASSERT_FALSE(asked.empty());
      // OpenResource asks before it makes the reader, so the question comes first in the record:
      // one byte at kSize - 1.
      EXPECT_EQ(asked.front(), std::make_pair(kSize - 1, std::uint32_t{1}));
    }
    open(huge).reset();
    // The answer is remembered for the session, and opening alone fetches no chunk, so the count
    // stays the same.
    EXPECT_EQ(device->PartReads().size(), asked.size());

    reader = open(small);
    ASSERT_TRUE(reader);
    // A small object seeks on both devices, since its offsets fit 32 bits; from 290 of 300 bytes,
    // 10 of the 16 asked for arrive.
    EXPECT_EQ(readAt(*reader, 290), bytesAt(small, 290, 10));
    const std::size_t before = device->PartReads().size();
    // Seek takes any offset, here 8 GiB; Read then finds itself past the size and ends with S_OK
    // and no bytes.
    EXPECT_EQ(readAt(*reader, 1ull << 33), "");
    EXPECT_EQ(device->PartReads().size(), before);
    reader.reset();
    mtp->Close();
  }
  // A question that failed for another reason stays open; the object streams meanwhile.
  {
    auto again = std::make_shared<ScriptedDevice>();
    again->storages = phone->storages;
    const std::uint32_t other = again->AddLarge(kPhone, 0, "huge.bin", kSize);
    auto second = MakeScriptedDevice(again);
    ASSERT_EQ(second->Open(false), S_OK);
    // This failure is neither kNotSupported nor kNotConnected, so OpenResource leaves
    // partialReadsPast4GiB_ unset and falls back to the stream.
    again->FailNext("ReadPart", {.ptp = 0x2002});
    std::unique_ptr<wpd::driver::DataReader> streamed, chunked;
    DWORD optimal = 0;
    ASSERT_EQ(second->OpenResource(ObjectIdOfHandle(other), WPD_RESOURCE_DEFAULT, streamed, optimal), S_OK);
    EXPECT_EQ(streamed->Seek(kFar), kNotSupported);
    // The stream has to end before the next open, as it holds the session until then.
    streamed.reset();
    // With the fault used up, the question is asked again and answered yes, so this reader can
    // seek.
    ASSERT_EQ(second->OpenResource(ObjectIdOfHandle(other), WPD_RESOURCE_DEFAULT, chunked, optimal), S_OK);
    EXPECT_EQ(chunked->Seek(kFar), S_OK);
    chunked.reset();
    second->Close();
  }
}

TEST_F(MtpDeviceTest, ADeviceThatCannotBeOpenedSaysWhy) {
  // The result tells a held device from a missing one and from one that simply refuses. Only a
  // held device gets a description, whose wording depends on the holder: the desktop's mount,
  // another named program, or one whose name was not found.
  const struct {
    const char* what;
    bool unplugged, held;
    std::string holder;
    HRESULT result;
    std::optional<std::u16string> description;
  } cases[] = {
      {"held by the desktop", false, true, "gvfsd-mtp", kBusy,
       u"The phone is in use by the desktop's file manager (gvfsd-mtp); close its window or unmount the phone"},
      {"held by a tool", false, true, "mtp-files", kBusy,
       u"The phone is in use by another program (mtp-files); close it"},
      {"held, holder unknown", false, true, "", kBusy, u"The phone is in use by another program; close it"},
      {"gone", true, false, "", kNotConnected, std::nullopt},
      {"refusing", false, false, "", kGeneralFailure, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = std::make_shared<ScriptedDevice>();
    device->openable = false;
    device->held = c.held;
    device->holder = c.holder;
    if (c.unplugged) device->Unplug();
    // The driver is a temporary that is gone after this statement; the description must outlive it
    // to be taken below.
    EXPECT_EQ(MakeScriptedDevice(device)->Open(true), c.result);
    EXPECT_EQ(platform::TakeErrorDescription(c.result), c.description);
  }
}

TEST_F(MtpDeviceTest, ALockedPhoneShowsNoStorageAndSaysItIsNotReady) {
  auto device = std::make_shared<ScriptedDevice>();
  auto mtp = MakeScriptedDevice(device);
  ASSERT_EQ(mtp->Open(true), S_OK);
  std::vector<std::u16string> children;
  // An error rather than an empty list, so that a client does not take a locked phone for one
  // without storages.
  EXPECT_EQ(mtp->EnumChildren(u"DEVICE", children), HRESULT_FROM_WIN32(ERROR_NOT_READY));
  device->storages = phone->storages;  // unlocked
  // The same session finds the storages without being opened again, so their earlier absence must
  // not be remembered.
  EXPECT_EQ(mtp->EnumChildren(u"DEVICE", children), S_OK);
  EXPECT_EQ(children.size(), 2u);
  mtp->Close();
}

}  // namespace
}  // namespace drivers::mtp
