// Walking a device: EnumObjects and Next batches, reading names and data (from any offset),
// Unicode names.
#include <algorithm>
#include <limits>

#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Checks how a portable device's content is listed and read through the WPD COM interfaces, once
// for each device kind that SharedDeviceKinds returns. Each test builds a device from path and
// content entries, turns paths such as "Storage/Many" into object IDs and uses those IDs to
// enumerate children, read properties or open streams. Enumerators and streams keep a position of
// their own, so the order of calls within a test matters. ID strings handed out by Next and
// GetObjectID belong to the caller, who frees them with CoTaskMemFree. Generated file numbers
// start at 100, so in these small lists text order equals creation order.
std::vector<Entry> NumberedFiles(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({"Many/file" + std::to_string(100 + i) + ".txt", "x"});
  return entries;
}

class EnumerationTest : public SharedServiceTest {};

TEST_P(EnumerationTest, DeviceRootListsTheStorage) {
  auto device = OpenWithEntries({{"a.txt", "a"}});
  ASSERT_TRUE(device);
  // The entry is given as plain a.txt, yet the root's single child is the storage. Entries lie
  // below it, which is why paths elsewhere begin with "Storage/".
  const auto roots = Children(device.get(), WPD_DEVICE_OBJECT_ID);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(StringProperty(device.get(), roots[0], WPD_OBJECT_NAME), u"Storage");
  EXPECT_EQ(StringProperty(device.get(), roots[0], WPD_OBJECT_PARENT_ID), WPD_DEVICE_OBJECT_ID);
}

// Next(10) answers S_OK for each full batch and S_FALSE with the last one, even an empty one.
TEST_P(EnumerationTest, NextBatchesEndWithSFalse) {
  struct Case {
    int children;
    std::vector<std::pair<HRESULT, ULONG>> batches;
  };
  // S_OK only says that the request was filled, not that more follows. With 10 children the first
  // batch uses up the list and still gives S_OK; the end shows in the next call, which fetches 0.
  const Case cases[] = {
      {25, {{S_OK, 10}, {S_OK, 10}, {S_FALSE, 5}}},
      {10, {{S_OK, 10}, {S_FALSE, 0}}},
      {3, {{S_FALSE, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    auto device = OpenWithEntries(NumberedFiles(c.children));
    ASSERT_TRUE(device);
    const std::u16string folder = ObjectAt(device.get(), "Storage/Many");
    ASSERT_FALSE(folder.empty());
    ComPtr<IEnumPortableDeviceObjectIDs> objects;
    ASSERT_EQ(ContentOf(device.get())->EnumObjects(0, folder.c_str(), nullptr, objects.put()), S_OK);
    std::vector<std::u16string> seen;
    for (const auto& [expectedResult, expectedCount] : c.batches) {
      LPWSTR batch[10] = {};
      // No batch of ten can yield 99, so a count that Next failed to write would be noticed, also
      // where 0 is expected.
      ULONG fetched = 99;
      EXPECT_EQ(objects->Next(10, batch, &fetched), expectedResult);
      EXPECT_EQ(fetched, expectedCount);
      // Only the first fetched slots hold strings. Each is copied before it is freed, because the
      // array owns nothing.
      for (ULONG i = 0; i < fetched; ++i) {
        seen.emplace_back(batch[i]);
        CoTaskMemFree(batch[i]);
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.children));
  }
}

TEST_P(EnumerationTest, ChildrenComeInDeviceOrderWithTheirNames) {
  auto device = OpenWithEntries(NumberedFiles(12));
  ASSERT_TRUE(device);
  const auto children = Children(device.get(), ObjectAt(device.get(), "Storage/Many"));
  ASSERT_EQ(children.size(), 12u);
  std::vector<std::u16string> names;
  for (const auto& child : children) names.push_back(StringProperty(device.get(), child, WPD_OBJECT_NAME));
  // The names run from file100.txt to file111.txt, all equally long, so sorting them as text gives
  // the numeric order. The check of the first name is needed too: twelve empty names would also
  // count as sorted.
  std::vector<std::u16string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  EXPECT_EQ(names.front(), u"file100.txt");
}

TEST_P(EnumerationTest, SkipResetAndCloneMoveThroughTheSameList) {
  auto device = OpenWithEntries(NumberedFiles(5));
  ASSERT_TRUE(device);
  const std::u16string folder = ObjectAt(device.get(), "Storage/Many");
  const auto all = Children(device.get(), folder);
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  ASSERT_EQ(ContentOf(device.get())->EnumObjects(0, folder.c_str(), nullptr, objects.put()), S_OK);

  EXPECT_EQ(objects->Skip(3), S_OK);
  // A clone starts where the original stands. After skipping 3 of 5 entries that is index 3, so
  // its first ID must be all[3].
  ComPtr<IEnumPortableDeviceObjectIDs> clone;
  ASSERT_EQ(objects->Clone(clone.put()), S_OK);
  LPWSTR id = nullptr;
  ULONG fetched = 0;
  ASSERT_EQ(clone->Next(1, &id, &fetched), S_OK);
  EXPECT_EQ(std::u16string(id), all[3]);
  CoTaskMemFree(id);
  EXPECT_EQ(objects->Skip(5), S_FALSE);  // only 2 were left

  // The skip past the end used up the list, so without Reset the following Next would find
  // nothing.
  ASSERT_EQ(objects->Reset(), S_OK);
  ASSERT_EQ(objects->Next(1, &id, nullptr), S_OK);  // one at a time needs no count
  EXPECT_EQ(std::u16string(id), all[0]);
  CoTaskMemFree(id);
}

TEST_P(EnumerationTest, AnObjectWithoutChildrenAnswersAsAnEmptyListUntilTheDeviceCloses) {
  // An entry with nullopt has no content at all, unlike one with an empty string. Both it and the
  // file a.txt must be accepted as a parent and give an empty list, not an error.
  auto device = OpenWithEntries({{"a.txt", "a"}, {"Empty", std::nullopt}});
  ASSERT_TRUE(device);
  for (const char* path : {"Storage/a.txt", "Storage/Empty"}) {
    SCOPED_TRACE(path);
    const std::u16string id = ObjectAt(device.get(), path);
    ASSERT_FALSE(id.empty());
    ComPtr<IEnumPortableDeviceObjectIDs> objects;
    ASSERT_EQ(ContentOf(device.get())->EnumObjects(0, id.c_str(), nullptr, objects.put()), S_OK);
    LPWSTR batch[10] = {};
    ULONG fetched = 99;
    EXPECT_EQ(objects->Next(10, batch, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(batch[0], nullptr);
    fetched = 99;
    // A request for zero IDs is fulfilled in full, so it gives S_OK even at the end of the list;
    // Skip(0) follows the same rule.
    EXPECT_EQ(objects->Next(0, batch, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    // The count pointer may be null only when a single ID is requested, since the result code then
    // tells whether it came. For two, the caller could not know how many slots were filled, hence
    // E_POINTER.
    EXPECT_EQ(objects->Next(1, batch, nullptr), S_FALSE);
    EXPECT_EQ(objects->Next(2, batch, nullptr), E_POINTER);
    EXPECT_EQ(objects->Next(1, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(objects->Skip(1), S_FALSE);
    EXPECT_EQ(objects->Skip(0), S_OK);
    EXPECT_EQ(objects->Reset(), S_OK);
    EXPECT_EQ(objects->Cancel(), S_OK);
    EXPECT_EQ(objects->Clone(nullptr), E_POINTER);
    ComPtr<IEnumPortableDeviceObjectIDs> clone;
    ASSERT_EQ(objects->Clone(clone.put()), S_OK);
    EXPECT_EQ(clone->Next(10, batch, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
  }
  // After Close every call of an enumerator handed out before says so.
  const std::u16string id = ObjectAt(device.get(), "Storage/a.txt");
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  ASSERT_EQ(ContentOf(device.get())->EnumObjects(0, id.c_str(), nullptr, objects.put()), S_OK);
  // The enumerator is still referenced here and outlives the session, so it has to answer for a
  // device that is no longer open.
  ASSERT_EQ(device->Close(), S_OK);
  LPWSTR batch[10] = {};
  ULONG fetched = 99;
  EXPECT_EQ(objects->Next(10, batch, &fetched), E_WPD_DEVICE_NOT_OPEN);
  // The count is set to 0 on failure as well, so a caller that loops up to it touches no slot.
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(objects->Skip(1), E_WPD_DEVICE_NOT_OPEN);
  EXPECT_EQ(objects->Reset(), E_WPD_DEVICE_NOT_OPEN);
  EXPECT_EQ(objects->Cancel(), E_WPD_DEVICE_NOT_OPEN);
  ComPtr<IEnumPortableDeviceObjectIDs> clone;
  EXPECT_EQ(objects->Clone(clone.put()), E_WPD_DEVICE_NOT_OPEN);
  EXPECT_FALSE(clone);
  // Enumerators let go of are made again for the next device: they answer for that one.
  objects = nullptr;
  auto again = OpenWithEntries({{"b.txt", "b"}});
  ASSERT_TRUE(again);
  const std::u16string other = ObjectAt(again.get(), "Storage/b.txt");
  ASSERT_EQ(ContentOf(again.get())->EnumObjects(0, other.c_str(), nullptr, objects.put()), S_OK);
  EXPECT_EQ(objects->Next(10, batch, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST_P(EnumerationTest, UnknownParentFailsAndNullArgumentsAreRefused) {
  auto device = OpenWithEntries({{"a.txt", "a"}});
  ASSERT_TRUE(device);
  auto content = ContentOf(device.get());
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  // Any failure code will do for an unknown parent, whereas null arguments must give exactly
  // E_POINTER.
  EXPECT_TRUE(FAILED(content->EnumObjects(0, u"no-such-object", nullptr, objects.put())));
  EXPECT_FALSE(objects);
  EXPECT_EQ(content->EnumObjects(0, nullptr, nullptr, objects.put()), E_POINTER);
  EXPECT_EQ(content->EnumObjects(0, WPD_DEVICE_OBJECT_ID, nullptr, nullptr), E_POINTER);

  ASSERT_EQ(content->EnumObjects(0, WPD_DEVICE_OBJECT_ID, nullptr, objects.put()), S_OK);
  ULONG fetched = 0;
  // This list has one child to give, so the pointer rules are shown to hold where there is
  // something to return, not just on an empty list.
  EXPECT_EQ(objects->Next(10, nullptr, &fetched), E_POINTER);
  LPWSTR batch[10] = {};
  EXPECT_EQ(objects->Next(10, batch, nullptr), E_POINTER);
}

TEST_P(EnumerationTest, DataReadsCompletelyWithTheOptimalBufferSize) {
  std::string big(300000, '\0');
  // The letters repeat every 26 bytes (byte 27 is 'b'), so a chunk read twice or put in the wrong
  // place changes the text unless it is shifted by a multiple of 26. A shift by a power of two
  // never is.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto device = OpenWithEntries({{"big.bin", big}, {"empty.txt", ""}});
  ASSERT_TRUE(device);
  EXPECT_EQ(ReadData(device.get(), ObjectAt(device.get(), "Storage/big.bin")), big);
  EXPECT_EQ(ReadData(device.get(), ObjectAt(device.get(), "Storage/empty.txt")), "");
}

TEST_P(EnumerationTest, StreamStatGivesTheSizeAndWritesAreRefused) {
  auto device = OpenWithEntries({{"a.txt", "hello"}});
  ASSERT_TRUE(device);
  const std::u16string id = ObjectAt(device.get(), "Storage/a.txt");
  ComPtr<IStream> stream;
  DWORD optimal = 0;
  ASSERT_EQ(ResourcesOf(device.get())->GetStream(id.c_str(), WPD_RESOURCE_DEFAULT, STGM_READ, &optimal, stream.put()),
            S_OK);
  STATSTG stat{};
  // STATFLAG_NONAME asks Stat to leave out the name, so pwcsName stays null and there is nothing
  // to free.
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 5u);
  EXPECT_EQ(stat.pwcsName, nullptr);
  ULONG written = 0;
  EXPECT_TRUE(FAILED(stream->Write("x", 1, &written)));

  ComPtr<IPortableDeviceDataStream> data;
  ASSERT_EQ(stream.As(&data), S_OK);
  LPWSTR objectId = nullptr;
  ASSERT_EQ(data->GetObjectID(&objectId), S_OK);
  EXPECT_EQ(std::u16string(objectId), id);
  CoTaskMemFree(objectId);

  ComPtr<IStream> writable;
  // Write access is refused when the stream is requested, before any Write call could be made.
  EXPECT_EQ(
      ResourcesOf(device.get())->GetStream(id.c_str(), WPD_RESOURCE_DEFAULT, STGM_WRITE, &optimal, writable.put()),
      E_INVALIDARG);
}

// Each case seeks once from position 4 of "0123456789", then reads the rest. A refused seek
// leaves the position where it was.
TEST_P(EnumerationTest, ReadStreamsSeekFromTheStartTheCurrentPositionAndTheEnd) {
  // From position 4 this move would exceed the signed 64-bit range. It must be refused, not wrap
  // round to a negative offset.
  constexpr LONGLONG kMost = std::numeric_limits<LONGLONG>::max();
  // The position is the one expected after the seek. From the end of 10 bytes, -3 gives 7, while
  // -11 would give -1 and is refused, leaving 4. Seeking past the end is allowed: 25 is kept and
  // the read there returns nothing.
  const struct {
    const char* what;
    LONGLONG move;
    DWORD origin;
    HRESULT result;
    ULONGLONG position;
    std::string rest;
  } cases[] = {
      {"back from the start", 2, STREAM_SEEK_SET, S_OK, 2, "23456789"},
      {"on from here", 3, STREAM_SEEK_CUR, S_OK, 7, "789"},
      {"back to the start from here", -4, STREAM_SEEK_CUR, S_OK, 0, "0123456789"},
      {"where it stands", 0, STREAM_SEEK_CUR, S_OK, 4, "456789"},
      {"before the end", -3, STREAM_SEEK_END, S_OK, 7, "789"},
      {"the end", 0, STREAM_SEEK_END, S_OK, 10, ""},
      {"past the end", 25, STREAM_SEEK_SET, S_OK, 25, ""},
      {"past the end from the end", 1, STREAM_SEEK_END, S_OK, 11, ""},
      {"before the start", -1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 4, "456789"},
      {"before the start from here", -5, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 4, "456789"},
      {"before the start from the end", -11, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 4, "456789"},
      {"beyond a 64-bit offset", kMost, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 4, "456789"},
      {"no such origin", 0, 7, STG_E_INVALIDFUNCTION, 4, "456789"},
  };
  auto device = OpenWithEntries({{"digits.txt", "0123456789"}});
  ASSERT_TRUE(device);
  const std::u16string id = ObjectAt(device.get(), "Storage/digits.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IStream> stream;
    DWORD optimal = 0;
    ASSERT_EQ(ResourcesOf(device.get())->GetStream(id.c_str(), WPD_RESOURCE_DEFAULT, STGM_READ, &optimal, stream.put()),
              S_OK);
    char buffer[32];
    ULONG read = 0;
    // Reading four bytes first makes the current position differ from both the start and the end,
    // so a mixed-up origin gives a wrong result.
    ASSERT_EQ(stream->Read(buffer, 4, &read), S_OK);
    ASSERT_EQ(read, 4u);
    ULARGE_INTEGER position{};
    EXPECT_EQ(stream->Seek(LARGE_INTEGER{c.move}, c.origin, &position), c.result);
    // A move of zero from the current position only reports where the stream stands. Asking
    // separately gives the true position after a refused seek too.
    ASSERT_EQ(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_CUR, &position), S_OK);
    EXPECT_EQ(position.QuadPart, c.position);
    // The buffer is larger than the whole file, so one read fetches all that is left. At or past
    // the end it still succeeds, with a count of 0.
    ASSERT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
    EXPECT_EQ(std::string(buffer, read), c.rest);
    // Back from wherever it went, the data is there again.
    ASSERT_EQ(stream->Seek(LARGE_INTEGER{1}, STREAM_SEEK_SET, &position), S_OK);
    ASSERT_EQ(stream->Read(buffer, 3, &read), S_OK);
    EXPECT_EQ(std::string(buffer, read), "123");
  }
}

TEST_P(EnumerationTest, UnicodeNamesRoundTrip) {
  // One name per level below the storage. In UTF-8 their characters take two, three and, for the
  // emoji, four bytes; the emoji also needs a surrogate pair in UTF-16, so the conversion is tried
  // at each of these lengths.
  const std::vector<std::string> names = {"Фото", "写真", "😀.jpg"};
  auto device = OpenWithEntries({{"Фото/写真/😀.jpg", "smile"}});
  ASSERT_TRUE(device);
  std::u16string current = WPD_DEVICE_OBJECT_ID;
  current = ChildNamed(device.get(), current, u"Storage");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto children = Children(device.get(), current);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(Utf8(StringProperty(device.get(), children[0], WPD_OBJECT_NAME)), name);
    // The child found becomes the parent for the next round, so after the loop current is the file
    // itself and its data can be read.
    current = children[0];
  }
  EXPECT_EQ(ReadData(device.get(), current), "smile");
  EXPECT_EQ(Utf8(StringProperty(device.get(), current, WPD_OBJECT_ORIGINAL_FILE_NAME)), "😀.jpg");
}

INSTANTIATE_TEST_SUITE_P(Devices, EnumerationTest, ::testing::ValuesIn(SharedDeviceKinds()), KindName);

}  // namespace
}  // namespace service_tests
