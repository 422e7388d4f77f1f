// The registry of attached devices: programmatic attachments first, then the device sources,
// with drivers kept across rescans so a virtual device's changes live as long as the process.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/TemporaryFolder.h"
#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

namespace fs = std::filesystem;

// Exercises the process-wide registry through what it lists: devices attached by hand, devices
// from manifest files named in an environment variable, and devices from a ScriptedSource that the
// test changes at will. Ids and Find show the registry's view, and comparing driver pointers tells
// a kept driver from a newly made one. Sources are asked when the devices are requested, so a test
// changes a source first and then asks, or refreshes through the manager, before it looks at the
// effect.
class DeviceRegistryTest : public ServiceTest {
 protected:
  // Turns off both kinds of discovery, so that cards or players connected to the machine cannot
  // add to the expected lists.
  void SetUp() override {
    ServiceTest::SetUp();
    setenv("WPD_MOUNT_DISCOVERY", "off", 1);
    setenv("WPD_MTP_DISCOVERY", "off", 1);
  }
  void TearDown() override {
    unsetenv("WPD_DEVICE_PATH");
    unsetenv("WPD_MTP_DISCOVERY");
    ServiceTest::TearDown();
  }
  fs::path WriteManifest(const std::string& name, const std::string& text) {
    const fs::path path = directory_ / name;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  // Asking for the devices also lists the sources again. Some tests call this just for that
  // effect, after changing what a source returns.
  static std::vector<std::u16string> Ids() {
    std::vector<std::u16string> ids;
    for (const auto& driver : ServiceContext::Current().Registry().Devices()) ids.push_back(driver->DeviceId());
    return ids;
  }

  const testsupport::TemporaryFolder folder_{"registry-test"};
  // Must stay below folder_, because members are initialised in the order they are declared and
  // this one reads the other.
  const fs::path directory_ = folder_.path();
};

TEST_F(DeviceRegistryTest, AttachedDevicesComeFirstThenTheSourcesInPathOrder) {
  const auto a = WriteManifest("a.json", R"({"id": "virtual:a"})");
  const auto broken = WriteManifest("broken.json", R"({"id": )");
  const auto b = WriteManifest("b.json", R"({"id": "virtual:b"})");
  // The path names b before a, so the expected order can only come from the path and not from
  // sorting.
  setenv("WPD_DEVICE_PATH", (b.string() + ":" + broken.string() + ":" + a.string()).c_str(), 1);
  ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  // Attached after the sources were set, yet expected first in the list.
  AttachManifest({{"id", "virtual:attached"}});
  // The malformed manifest is left out; the others still load.
  EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"virtual:attached", u"virtual:b", u"virtual:a"}));
}

TEST_F(DeviceRegistryTest, RescanKeepsTheDriverOfAnUnchangedSource) {
  const auto a = WriteManifest("a.json", R"({"id": "virtual:a"})");
  setenv("WPD_DEVICE_PATH", a.string().c_str(), 1);
  ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  const auto first = ServiceContext::Current().Registry().Devices();
  const auto second = ServiceContext::Current().Registry().Devices();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // Compares the pointers: the second listing must return the very same driver, or changes made to
  // a virtual device would be lost on a rescan.
  EXPECT_EQ(first[0], second[0]);
  EXPECT_EQ(ServiceContext::Current().Registry().Find(u"virtual:a"), first[0]);
}

TEST_F(DeviceRegistryTest, WithoutSourcesTheEnvironmentStaysOut) {
  const auto a = WriteManifest("a.json", R"({"id": "virtual:a"})");
  setenv("WPD_DEVICE_PATH", a.string().c_str(), 1);
  // After Clear the registry has no sources, so the variable set above is not consulted, although
  // it names a valid manifest.
  ServiceContext::Current().Registry().Clear();
  EXPECT_TRUE(Ids().empty());
  EXPECT_EQ(ServiceContext::Current().Registry().Find(u"virtual:a"), nullptr);
}

TEST_F(DeviceRegistryTest, AttachReplacesTheSameIdentifierAndDetachRemovesIt) {
  AttachManifest({{"id", "virtual:one"}, {"friendlyName", "Old"}});
  auto replacement = drivers::MakeVirtualDevice(R"({"id": "virtual:one", "friendlyName": "New"})", ".");
  ServiceContext::Current().Registry().Attach(replacement);
  EXPECT_EQ(Ids(), std::vector<std::u16string>{u"virtual:one"});
  // The identifier alone could not tell the two devices apart; the pointer shows that the new
  // driver took the place of the old.
  EXPECT_EQ(ServiceContext::Current().Registry().Find(u"virtual:one"), replacement);
  ServiceContext::Current().Registry().Detach(u"virtual:one");
  EXPECT_TRUE(Ids().empty());
}

// A device can be opened by identifier without a manager having listed it first.
TEST_F(DeviceRegistryTest, OpenFindsADeviceThatAppearedInTheSources) {
  // The sources are made before the file and the variable exist, so the device can be found only
  // if they look again when it is opened.
  ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  const auto a = WriteManifest("a.json", R"({"id": "virtual:late", "objects": [{"name": "Storage",
      "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE"}]})");
  setenv("WPD_DEVICE_PATH", a.string().c_str(), 1);
  auto device = OpenDevice(u"virtual:late");
  ASSERT_TRUE(device);
  EXPECT_EQ(Children(device.get(), WPD_DEVICE_OBJECT_ID).size(), 1u);
}

// A source whose devices the test sets, and that says when they changed.
class ScriptedSource final : public wpd::driver::DeviceSource {
 public:
  std::vector<wpd::driver::FoundDevice> devices;
  int lists = 0;
  ChangeSink sink;

  // Counts its calls so a test can tell when the registry really listed, and ignores the devices
  // it is handed.
  std::vector<wpd::driver::FoundDevice> List(const std::vector<wpd::driver::FoundDevice>&) override {
    ++lists;
    return devices;
  }
  // Keeps whatever it is given, including an empty function, which is how a test sees that the
  // registry let go of the source.
  void SetChangeSink(ChangeSink changed) override { sink = std::move(changed); }
};

std::shared_ptr<DeviceDriver> Virtual(const std::string& manifest) {
  return drivers::MakeVirtualDevice(manifest, fs::temp_directory_path());
}

TEST_F(DeviceRegistryTest, AnIdentifierAnEarlierSourceListedIsSkippedWithItsSource) {
  auto first = std::make_shared<ScriptedSource>();
  auto second = std::make_shared<ScriptedSource>();
  // Two separate drivers share one identifier. The position of their sources in SetSources decides
  // which of them is kept.
  first->devices = {{"first.json", Virtual(R"({"id": "virtual:same"})")}};
  second->devices = {{"second.json", Virtual(R"({"id": "virtual:same"})")},
                     {"other.json", Virtual(R"({"id": "virtual:other"})")}};
  ServiceContext::Current().Registry().SetSources({first, second});

  ::testing::internal::CaptureStderr();
  // Listing happens inside this call, so the message about the skipped source is written while
  // stderr is captured.
  const auto ids = Ids();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "second.json: skipped: its device identifier is already used by first.json\n");
  EXPECT_EQ(ids, (std::vector<std::u16string>{u"virtual:same", u"virtual:other"}));
  // Only the clashing device is dropped: the second source still contributes its other one, and
  // the shared identifier leads to the first source's driver.
  EXPECT_EQ(ServiceContext::Current().Registry().Find(u"virtual:same"), first->devices[0].driver);
}

TEST_F(DeviceRegistryTest, ASourceSaysWhenItsDevicesChangedUntilItIsReplaced) {
  auto source = std::make_shared<ScriptedSource>();
  auto& registry = ServiceContext::Current().Registry();
  registry.SetSources({source});
  int changes = 0;
  registry.SetChangeListener([&] { ++changes; });
  // The registry hands over its sink as soon as the source is set, before anything was listed.
  ASSERT_TRUE(source->sink);
  source->sink();
  EXPECT_EQ(changes, 1);

  // Listing on demand: the device is there on the next ask, and a refresh lists again.
  source->devices = {{"late.json", Virtual(R"({"id": "virtual:late"})")}};
  EXPECT_EQ(Ids(), std::vector<std::u16string>{u"virtual:late"});
  // A count of one shows that neither setting the source nor its change signal listed anything;
  // the request for the identifiers did.
  EXPECT_EQ(source->lists, 1);

  registry.SetSources({});
  EXPECT_FALSE(source->sink) << "a replaced source no longer reaches the registry";
  EXPECT_TRUE(Ids().empty());
  // The listener refers to a local variable of this test, while the registry lives on after it.
  registry.SetChangeListener(nullptr);
}

// A device its source stops listing has left: opening it or asking its name says it is not
// connected, unlike an identifier no source ever listed; once listed again it opens as before.
TEST_F(DeviceRegistryTest, ADeviceThatLeftAnswersNotConnectedUntilItIsBack) {
  auto source = std::make_shared<ScriptedSource>();
  // The test keeps the driver itself, so the device that returns later is the same one that left.
  const auto card = Virtual(R"({"id": "virtual:card", "friendlyName": "Card"})");
  source->devices = {{"card.json", card}};
  ServiceContext::Current().Registry().SetSources({source});
  ComPtr<IPortableDeviceManager> manager;
  ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.put())),
            S_OK);
  const auto openResult = [](const char16_t* id) {
    ComPtr<IPortableDevice> device;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceFTM, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(device.put())),
              S_OK);
    // Without a device object there is nothing to open, and E_FAIL differs from each code expected
    // below.
    return device ? device->Open(id, ClientInfo().get()) : E_FAIL;
  };
  const auto nameResult = [&](const char16_t* id) {
    DWORD length = 0;
    // A null buffer asks only for the length, which is enough to learn whether the identifier is
    // known.
    return manager->GetDeviceFriendlyName(id, nullptr, &length);
  };
  EXPECT_EQ(openResult(u"virtual:card"), S_OK);
  EXPECT_EQ(nameResult(u"virtual:card"), S_OK);

  source->devices.clear();
  // The source sends no signal here; the refresh is what lets the registry notice that the device
  // is gone.
  ASSERT_EQ(manager->RefreshDeviceList(), S_OK);
  const HRESULT notConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(openResult(u"virtual:card"), notConnected);
  EXPECT_EQ(nameResult(u"virtual:card"), notConnected);
  // The counterpart: an identifier that was not listed at any time gets a different code from both
  // calls.
  EXPECT_EQ(openResult(u"virtual:never"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(nameResult(u"virtual:never"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  source->devices = {{"card.json", card}};
  ASSERT_EQ(manager->RefreshDeviceList(), S_OK);
  EXPECT_EQ(openResult(u"virtual:card"), S_OK);
  EXPECT_EQ(nameResult(u"virtual:card"), S_OK);
}

// The value-set faults a device plans count while the registry lists it, and end when its
// source stops listing it.
TEST_F(DeviceRegistryTest, PlannedFaultsFollowTheListedDevices) {
  auto source = std::make_shared<ScriptedSource>();
  // The manifest plans a failure for creating one class, so the fault shows in a plain
  // CoCreateInstance that names no device.
  source->devices = {{"faulty.json", Virtual(R"({"id": "virtual:faulty", "valueFaults": [
      {"call": "CoCreateInstance", "class": "CLSID_PortableDeviceKeyCollection", "result": "E_FAIL"}]})")}};
  ServiceContext::Current().Registry().SetSources({source});
  auto create = [] {
    ComPtr<IPortableDeviceKeyCollection> keys;
    return CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(keys.put()));
  };
  EXPECT_EQ(create(), S_OK) << "not listed yet";
  // This is more than a check: asking for the identifiers lists the source and so puts the planned
  // fault into effect.
  ASSERT_EQ(Ids().size(), 1u);
  EXPECT_EQ(create(), E_FAIL);
  source->devices.clear();
  // Listing again drops the device, and its fault with it, so the next creation succeeds.
  EXPECT_TRUE(Ids().empty());
  EXPECT_EQ(create(), S_OK);
}

}  // namespace
}  // namespace service_tests
