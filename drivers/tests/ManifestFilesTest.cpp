// Data files beside a manifest are read only from the manifest's folder and only when they are
// regular files, at load and at every read; manifests nested too deep are refused by name and place.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "drivers/tests/VirtualDeviceTestSupport.h"

namespace virtual_tests {
namespace {

namespace fs = std::filesystem;

class ManifestFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag =
        std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = fs::temp_directory_path() / ("manifest-files-" + tag);
    outside_ = fs::temp_directory_path() / ("manifest-outside-" + tag);
    fs::remove_all(base_);
    fs::remove_all(outside_);
    fs::create_directories(base_ / "media");
    fs::create_directories(outside_);
    std::ofstream(base_ / "media" / "inside.bin") << "inside";
    std::ofstream(outside_ / "secret") << "secret";
  }
  void TearDown() override {
    fs::remove_all(base_);
    fs::remove_all(outside_);
  }
  json WithFile(const std::string& file) const {
    return {{"objects", {{{"id", "data"}, {"name", "data.bin"}, {"file", file}}}}};
  }
  // The error loading a manifest whose object's data is file, or "" when it loads.
  std::string LoadError(const std::string& file) const {
    try {
      Make(WithFile(file), base_);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  fs::path base_, outside_;
};

TEST_F(ManifestFiles, OnlyRegularFilesInsideTheFolderAreLoaded) {
  fs::create_symlink(outside_ / "secret", base_ / "media" / "out.bin");
  fs::create_directory_symlink(outside_, base_ / "away");
  fs::create_symlink("inside.bin", base_ / "media" / "alias.bin");
  ASSERT_EQ(::mkfifo((base_ / "media" / "pipe.bin").c_str(), 0600), 0);
  fs::create_directory(base_ / "media" / "folder.bin");
  const struct {
    const char* file;
    std::string error;  // after "test.json: /objects/0/file: data file "<file>" "
  } cases[] = {
      {"media/inside.bin", ""},
      {"media/alias.bin", ""},  // a link that stays inside is followed
      {"media/out.bin", "leads out of the manifest's folder"},
      {"away/secret", "leads out of the manifest's folder"},
      {"media/pipe.bin", "is not a regular file"},
      {"media/folder.bin", "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string error = LoadError(c.file);
    EXPECT_EQ(error, c.error.empty()
                         ? ""
                         : "test.json: /objects/0/file: data file \"" + std::string(c.file) + "\" " + c.error);
  }
}

TEST_F(ManifestFiles, AFileReplacedAfterLoadingIsNotRead) {
  auto device = Make(WithFile("media/inside.bin"), base_);
  EXPECT_EQ(ReadAll(*device, u"data"), "inside");
  const fs::path file = base_ / "media" / "inside.bin";
  const struct {
    const char* name;
    std::function<void()> replace;
  } cases[] = {
      {"by a link out of the folder", [&] { fs::create_symlink(outside_ / "secret", file); }},
      {"by a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.replace();
    std::unique_ptr<wpd::driver::DataReader> reader;
    DWORD optimal = 0;
    EXPECT_EQ(device->OpenResource(u"data", WPD_RESOURCE_DEFAULT, reader, optimal), E_ACCESSDENIED);
    EXPECT_FALSE(reader);
  }
}

// A manifest whose objects nest level upon level, children in children.
std::string Nested(int levels) {
  std::string text = "{\"objects\": [";
  for (int i = 0; i < levels; ++i) text += "{\"id\": \"o" + std::to_string(i) + "\", \"name\": \"n\", \"children\": [";
  for (int i = 0; i < levels; ++i) text += "]}";
  return text + "]}";
}

TEST(DeepManifest, IsRefusedWithItsNameAndPlaceBeyondTheLimit) {
  EXPECT_NO_THROW(drivers::MakeVirtualDevice(Nested(100), fs::temp_directory_path(), "deep.json"));
  for (const int levels : {200, 12'000}) {
    SCOPED_TRACE(levels);
    try {
      drivers::MakeVirtualDevice(Nested(levels), fs::temp_directory_path(), "deep.json");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The 257th level: the manifest and its list are two, each object and its children two more.
      const std::size_t column = Nested(levels).find("{\"id\": \"o127\"") + 1;
      EXPECT_EQ(std::string(e.what()),
                "deep.json: line 1, column " + std::to_string(column) + ": nested more than 256 levels deep");
    }
  }
}

}  // namespace
}  // namespace virtual_tests
