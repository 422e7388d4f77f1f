// The device manager: the device list and the two-call name queries.
#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Tests the device manager against devices attached from small manifests: the device list with its
// count, order and refresh, and the three name queries through one parameterised fixture. The list
// is taken when the manager is created, so tests attach their devices before NewManager unless the
// missing refresh is the point. Lists and names both follow the two-call pattern, asking for a
// size with a null buffer and then for the data. Strings from the list belong to the caller and
// are freed with CoTaskMemFree.
class ManagerTest : public ServiceTest {
 protected:
  ComPtr<IPortableDeviceManager> NewManager() {
    ComPtr<IPortableDeviceManager> manager;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.put())),
              S_OK);
    return manager;
  }
  // Asks for the count, then for that many identifiers, and copies each string before freeing it.
  // With no devices the array is empty and the loop does not run.
  std::vector<std::u16string> DeviceIds(IPortableDeviceManager* manager) {
    DWORD count = 0;
    EXPECT_EQ(manager->GetDevices(nullptr, &count), S_OK);
    std::vector<LPWSTR> ids(count);
    EXPECT_EQ(manager->GetDevices(ids.data(), &count), S_OK);
    std::vector<std::u16string> result;
    // The second call has set count to the number it wrote, so only filled slots are read.
    for (DWORD i = 0; i < count; ++i) {
      result.emplace_back(ids[i]);
      CoTaskMemFree(ids[i]);
    }
    return result;
  }
};

TEST_F(ManagerTest, GetDevicesGivesTheCountThenTheIdentifiersInAttachOrder) {
  const auto first = AttachManifest({{"id", "virtual:first"}});
  const auto second = AttachManifest({{"id", "virtual:second"}});
  auto manager = NewManager();
  DWORD count = 0;
  ASSERT_EQ(manager->GetDevices(nullptr, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DeviceIds(manager.get()), (std::vector<std::u16string>{first, second}));

  // An array smaller than the list gets what fits and the number written.
  LPWSTR one[1] = {};
  // Going in, count is the room in the array; coming out, it is the number written. Two devices
  // are attached, but with 1 passed only the first is returned.
  count = 1;
  ASSERT_EQ(manager->GetDevices(one, &count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(one[0]), first);
  CoTaskMemFree(one[0]);
  EXPECT_EQ(manager->GetDevices(nullptr, nullptr), E_POINTER);
}

TEST_F(ManagerTest, NoDeviceGivesCountZero) {
  auto manager = NewManager();
  // Starts at 7 so that the zero below must have been written by the call.
  DWORD count = 7;
  ASSERT_EQ(manager->GetDevices(nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(ManagerTest, TheListIsASnapshotUntilRefresh) {
  auto manager = NewManager();
  // Attached after the manager exists, so the device stays out of its list until
  // RefreshDeviceList.
  const auto id = AttachManifest({{"id", "virtual:late"}});
  EXPECT_TRUE(DeviceIds(manager.get()).empty());
  ASSERT_EQ(manager->RefreshDeviceList(), S_OK);
  EXPECT_EQ(DeviceIds(manager.get()), std::vector<std::u16string>{id});
}

using NameQuery = HRESULT (IPortableDeviceManager::*)(LPCWSTR, WCHAR*, DWORD*);
struct NameCase {
  const char* name;
  NameQuery query;
  // The manifest member that supplies the text for this query; it must belong to the same row's
  // method.
  const char* member;
};
const NameCase kNameQueries[] = {
    {"FriendlyName", &IPortableDeviceManager::GetDeviceFriendlyName, "friendlyName"},
    {"Manufacturer", &IPortableDeviceManager::GetDeviceManufacturer, "manufacturer"},
    {"Description", &IPortableDeviceManager::GetDeviceDescription, "description"},
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class NameQueryTest : public ManagerTest, public ::testing::WithParamInterface<NameCase> {};

// Without a buffer: the length including the final NUL; with one: the text.
TEST_P(NameQueryTest, TwoCallPatternGivesLengthWithNulThenText) {
  const auto id = AttachManifest({{"id", "virtual:named"}, {GetParam().member, "Ферма 😀"}});
  auto manager = NewManager();
  const std::u16string expected = U("Ферма 😀");
  DWORD length = 0;
  ASSERT_EQ((manager.get()->*GetParam().query)(id.c_str(), nullptr, &length), S_OK);
  // Lengths count UTF-16 units: five letters, a space and a surrogate pair make 8, and the NUL
  // makes 9.
  EXPECT_EQ(length, expected.size() + 1);
  // Filled with '#' so that the closing NUL must come from the call.
  std::vector<WCHAR> buffer(length, u'#');
  ASSERT_EQ((manager.get()->*GetParam().query)(id.c_str(), buffer.data(), &length), S_OK);
  EXPECT_EQ(std::u16string(buffer.data()), expected);
  EXPECT_EQ(buffer.back(), u'\0');

  DWORD tooSmall = static_cast<DWORD>(expected.size());  // no room for the NUL
  std::vector<WCHAR> small(tooSmall);
  EXPECT_EQ((manager.get()->*GetParam().query)(id.c_str(), small.data(), &tooSmall),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  // The failed call reports the needed length: 8 goes in and 9 comes back, ready for a retry.
  EXPECT_EQ(tooSmall, expected.size() + 1);
}

TEST_P(NameQueryTest, ZeroLengthFailureAndUnknownDevice) {
  // A length of 0 in the manifest makes the query succeed with no characters at all, not even the
  // NUL.
  const auto empty = AttachManifest({{"id", "virtual:empty"}, {GetParam().member, {{"length", 0}}}});
  const auto failing =
      AttachManifest({{"id", "virtual:failing"}, {GetParam().member, {{"fail", "E_WPD_DEVICE_IS_HUNG"}}}});
  auto manager = NewManager();
  // Not zero, so the check below proves that the call wrote the length.
  DWORD length = 99;
  EXPECT_EQ((manager.get()->*GetParam().query)(empty.c_str(), nullptr, &length), S_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ((manager.get()->*GetParam().query)(failing.c_str(), nullptr, &length), E_WPD_DEVICE_IS_HUNG);
  EXPECT_EQ((manager.get()->*GetParam().query)(u"virtual:nobody", nullptr, &length),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ((manager.get()->*GetParam().query)(nullptr, nullptr, &length), E_POINTER);
  EXPECT_EQ((manager.get()->*GetParam().query)(empty.c_str(), nullptr, nullptr), E_POINTER);
}

INSTANTIATE_TEST_SUITE_P(Queries, NameQueryTest, ::testing::ValuesIn(kNameQueries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_tests
