// Walking a device: EnumObjects and Next batches, reading names and data, Unicode names.
#include <algorithm>

#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

std::vector<Entry> NumberedFiles(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({"Many/file" + std::to_string(100 + i) + ".txt", "x"});
  return entries;
}

class EnumerationTest : public SharedServiceTest {};

TEST_P(EnumerationTest, DeviceRootListsTheStorage) {
  auto device = OpenWithEntries({{"a.txt", "a"}});
  ASSERT_TRUE(device);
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
      ULONG fetched = 99;
      EXPECT_EQ(objects->Next(10, batch, &fetched), expectedResult);
      EXPECT_EQ(fetched, expectedCount);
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
  ComPtr<IEnumPortableDeviceObjectIDs> clone;
  ASSERT_EQ(objects->Clone(clone.put()), S_OK);
  LPWSTR id = nullptr;
  ULONG fetched = 0;
  ASSERT_EQ(clone->Next(1, &id, &fetched), S_OK);
  EXPECT_EQ(std::u16string(id), all[3]);
  CoTaskMemFree(id);
  EXPECT_EQ(objects->Skip(5), S_FALSE);  // only 2 were left

  ASSERT_EQ(objects->Reset(), S_OK);
  ASSERT_EQ(objects->Next(1, &id, nullptr), S_OK);  // one at a time needs no count
  EXPECT_EQ(std::u16string(id), all[0]);
  CoTaskMemFree(id);
}

TEST_P(EnumerationTest, UnknownParentFailsAndNullArgumentsAreRefused) {
  auto device = OpenWithEntries({{"a.txt", "a"}});
  ASSERT_TRUE(device);
  auto content = ContentOf(device.get());
  ComPtr<IEnumPortableDeviceObjectIDs> objects;
  EXPECT_TRUE(FAILED(content->EnumObjects(0, u"no-such-object", nullptr, objects.put())));
  EXPECT_FALSE(objects);
  EXPECT_EQ(content->EnumObjects(0, nullptr, nullptr, objects.put()), E_POINTER);
  EXPECT_EQ(content->EnumObjects(0, WPD_DEVICE_OBJECT_ID, nullptr, nullptr), E_POINTER);

  ASSERT_EQ(content->EnumObjects(0, WPD_DEVICE_OBJECT_ID, nullptr, objects.put()), S_OK);
  ULONG fetched = 0;
  EXPECT_EQ(objects->Next(10, nullptr, &fetched), E_POINTER);
  LPWSTR batch[10] = {};
  EXPECT_EQ(objects->Next(10, batch, nullptr), E_POINTER);
}

TEST_P(EnumerationTest, DataReadsCompletelyWithTheOptimalBufferSize) {
  std::string big(300000, '\0');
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
  EXPECT_EQ(
      ResourcesOf(device.get())->GetStream(id.c_str(), WPD_RESOURCE_DEFAULT, STGM_WRITE, &optimal, writable.put()),
      E_INVALIDARG);
}

TEST_P(EnumerationTest, UnicodeNamesRoundTrip) {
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
    current = children[0];
  }
  EXPECT_EQ(ReadData(device.get(), current), "smile");
  EXPECT_EQ(Utf8(StringProperty(device.get(), current, WPD_OBJECT_ORIGINAL_FILE_NAME)), "😀.jpg");
}

INSTANTIATE_TEST_SUITE_P(Devices, EnumerationTest, ::testing::ValuesIn(SharedDeviceKinds()), KindName);

}  // namespace
}  // namespace service_tests
