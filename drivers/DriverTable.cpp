// The device sources and the drivers made from them.
#include "drivers/DriverTable.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "drivers/folder/DeviceWatcher.h"
#include "drivers/folder/FolderSources.h"
#include "drivers/virtual/ManifestValues.h"
#include "drivers/virtual/VirtualDevice.h"
#ifdef FERRANT_WITH_MTP
#include "drivers/mtp/MtpDevice.h"  // built only when libmtp is installed
#endif

namespace drivers {

namespace {

// "line 3, column 14" of the byte offset where the parser stopped.
std::string TextPosition(const std::string& text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Arrays and objects nest at most this deep in a manifest: far beyond any real device's tree,
// and well within what the parser and the loader, which descend into every level, can take.
constexpr std::size_t kMaxManifestNesting = 256;

// The 1-based offset of the first bracket that opens a level past kMaxManifestNesting; 0 when
// there is none.
std::size_t TooDeepAt(const std::string& text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxManifestNesting) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

// The parser's own words without its exception prefix and its own position.
std::string ParserReason(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  if (auto at = what.find("column "); at != std::string::npos)
    if (auto colon = what.find(": ", at); colon != std::string::npos) return what.substr(colon + 2);
  return what;
}

std::shared_ptr<virt::VirtualDevice> LoadVirtualDevice(const std::string& manifestJson,
                                                       const std::filesystem::path& baseDirectory,
                                                       const std::string& sourceName) {
  if (const std::size_t at = TooDeepAt(manifestJson))
    throw std::runtime_error(sourceName + ": " + TextPosition(manifestJson, at) + ": nested more than " +
                             std::to_string(kMaxManifestNesting) + " levels deep");
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(manifestJson);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error(sourceName + ": " + TextPosition(manifestJson, e.byte) + ": " + ParserReason(e));
  }
  try {
    return std::make_shared<virt::VirtualDevice>(virt::LoadManifest(manifest, baseDirectory, sourceName));
  } catch (const virt::ManifestError& e) {
    const std::string place = e.pointer().empty() ? "/" : e.pointer();
    throw std::runtime_error(sourceName + ": " + place + ": " + e.what());
  }
}

std::shared_ptr<virt::VirtualDevice> LoadVirtualDeviceFile(const std::filesystem::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) throw std::runtime_error(manifest.string() + ": the manifest cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(manifest.string() + ": the manifest cannot be read");
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(manifest, error);
  auto device = LoadVirtualDevice(text.str(), manifest.parent_path(), manifest.string());
  if (!error) device->SetSource(manifest, modified);
  return device;
}

// The driver of an earlier scan for this manifest if the file has not changed since, otherwise
// a fresh one.
std::shared_ptr<wpd::driver::DeviceDriver> VirtualDeviceFor(const std::filesystem::path& manifest,
                                                            const std::vector<FoundDevice>& known) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(manifest, error);
  if (!error)
    for (const auto& device : known)
      if (auto* virtualDevice = dynamic_cast<virt::VirtualDevice*>(device.driver.get());
          virtualDevice && virtualDevice->IsFrom(manifest, modified))
        return device.driver;
  return LoadVirtualDeviceFile(manifest);
}

}  // namespace

std::vector<FoundDevice> StandardSource::List(const std::vector<FoundDevice>& known) {
  std::vector<FoundDevice> found;
  auto add = [&](const std::string& source, std::shared_ptr<wpd::driver::DeviceDriver> driver) {
    const std::u16string id = driver->DeviceId();
    for (const auto& earlier : found)
      if (earlier.driver->DeviceId() == id) {
        std::cerr << source << ": skipped: its device identifier is already used by " << earlier.source << "\n";
        return;
      }
    found.push_back({source, std::move(driver)});
  };

  const char* path = std::getenv("WPD_DEVICE_PATH");
  std::string_view entries = path ? path : "";
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const std::string entry(entries.substr(0, colon));
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    if (entry.empty()) continue;
    try {
      if (entry.ends_with(".json"))
        add(entry, VirtualDeviceFor(entry, known));
      else if (std::filesystem::is_directory(entry))
        add(entry, folder::DirectoryDevice(entry, known));
      else
        std::cerr << entry << ": skipped: neither a device manifest (*.json) nor a directory\n";
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
    }
  }
  const std::vector<std::string> held = folder::AddMountedDevices(found, known, options_.places);
#ifdef FERRANT_WITH_MTP
  for (auto& device : mtp::FindMtpDevices(known))
    if (std::none_of(held.begin(), held.end(), [&](const std::string& name) { return device.source == "usb:" + name; }))
      add(device.source, std::move(device.driver));
#endif
  return found;
}

StandardSource::StandardSource(DiscoveryOptions options) : options_(std::move(options)) {}

StandardSource::~StandardSource() = default;

void StandardSource::SetChangeSink(ChangeSink sink) {
  if (!options_.watch) return;
  std::unique_ptr<folder::DeviceWatcher> old;
  {
    std::lock_guard lock(watchMutex_);
    old = std::move(watcher_);
    try {
      if (sink) watcher_ = std::make_unique<folder::DeviceWatcher>(options_.places.mountTable, true, std::move(sink));
    } catch (const std::exception& e) {
      // The device list still follows every refresh; only the news of a change is missing.
      std::cerr << "devices that come and go are not watched: " << e.what() << "\n";
    }
  }
  // The old watcher's thread ends here, outside the lock; its sink is not called after this.
}

std::vector<std::shared_ptr<wpd::driver::DeviceSource>> StandardSources(DiscoveryOptions options) {
  return {std::make_shared<StandardSource>(std::move(options))};
}

std::shared_ptr<wpd::driver::DeviceDriver> MakeVirtualDevice(const std::string& manifestJson,
                                                             const std::filesystem::path& baseDirectory,
                                                             const std::string& sourceName) {
  return LoadVirtualDevice(manifestJson, baseDirectory, sourceName);
}

std::shared_ptr<wpd::driver::DeviceDriver> MakeVirtualDeviceFromFile(const std::filesystem::path& manifest) {
  return LoadVirtualDeviceFile(manifest);
}

}  // namespace drivers
