// The registry of attached devices: programmatic attachments first, then the device sources,
// with drivers kept across rescans so a virtual device's changes live as long as the process.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

namespace fs = std::filesystem;

class DeviceRegistryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "registry-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    setenv("WPD_MOUNT_DISCOVERY", "off", 1);
    setenv("WPD_MTP_DISCOVERY", "off", 1);
  }
  void TearDown() override {
    unsetenv("WPD_DEVICE_PATH");
    unsetenv("WPD_MTP_DISCOVERY");
    fs::remove_all(directory_);
    ServiceTest::TearDown();
  }
  fs::path WriteManifest(const std::string& name, const std::string& text) {
    const fs::path path = directory_ / name;
    std::ofstream(path) << text;
    return path;
  }
  static std::vector<std::u16string> Ids() {
    std::vector<std::u16string> ids;
    for (const auto& driver : DeviceRegistry::Instance().Devices()) ids.push_back(driver->DeviceId());
    return ids;
  }

  fs::path directory_;
};

TEST_F(DeviceRegistryTest, AttachedDevicesComeFirstThenTheSourcesInPathOrder) {
  const auto a = WriteManifest("a.json", R"({"id": "virtual:a"})");
  const auto broken = WriteManifest("broken.json", R"({"id": )");
  const auto b = WriteManifest("b.json", R"({"id": "virtual:b"})");
  setenv("WPD_DEVICE_PATH", (b.string() + ":" + broken.string() + ":" + a.string()).c_str(), 1);
  DeviceRegistry::Instance().Reset(true);
  AttachManifest({{"id", "virtual:attached"}});
  // The malformed manifest is left out; the others still load.
  EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"virtual:attached", u"virtual:b", u"virtual:a"}));
}

TEST_F(DeviceRegistryTest, RescanKeepsTheDriverOfAnUnchangedSource) {
  const auto a = WriteManifest("a.json", R"({"id": "virtual:a"})");
  setenv("WPD_DEVICE_PATH", a.string().c_str(), 1);
  DeviceRegistry::Instance().Reset(true);
  const auto first = DeviceRegistry::Instance().Devices();
  const auto second = DeviceRegistry::Instance().Devices();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], second[0]);
  EXPECT_EQ(DeviceRegistry::Instance().Find(u"virtual:a"), first[0]);
}

TEST_F(DeviceRegistryTest, SourcesOffIgnoresTheEnvironment) {
  const auto a = WriteManifest("a.json", R"({"id": "virtual:a"})");
  setenv("WPD_DEVICE_PATH", a.string().c_str(), 1);
  DeviceRegistry::Instance().Reset(false);
  EXPECT_TRUE(Ids().empty());
  EXPECT_EQ(DeviceRegistry::Instance().Find(u"virtual:a"), nullptr);
}

TEST_F(DeviceRegistryTest, AttachReplacesTheSameIdentifierAndDetachRemovesIt) {
  AttachManifest({{"id", "virtual:one"}, {"friendlyName", "Old"}});
  auto replacement = drivers::MakeVirtualDevice(R"({"id": "virtual:one", "friendlyName": "New"})", ".");
  DeviceRegistry::Instance().Attach(replacement);
  EXPECT_EQ(Ids(), std::vector<std::u16string>{u"virtual:one"});
  EXPECT_EQ(DeviceRegistry::Instance().Find(u"virtual:one"), replacement);
  DeviceRegistry::Instance().Detach(u"virtual:one");
  EXPECT_TRUE(Ids().empty());
}

// A device can be opened by identifier without a manager having listed it first.
TEST_F(DeviceRegistryTest, OpenFindsADeviceThatAppearedInTheSources) {
  DeviceRegistry::Instance().Reset(true);
  const auto a = WriteManifest("a.json", R"({"id": "virtual:late", "objects": [{"name": "Storage",
      "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE"}]})");
  setenv("WPD_DEVICE_PATH", a.string().c_str(), 1);
  auto device = OpenDevice(u"virtual:late");
  ASSERT_TRUE(device);
  EXPECT_EQ(Children(device.get(), WPD_DEVICE_OBJECT_ID).size(), 1u);
}

}  // namespace
}  // namespace service_tests
