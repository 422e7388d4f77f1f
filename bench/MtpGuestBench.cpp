// Speed of the MTP driver against libmtp's own tools on the same device, run inside the
// emulated-device guest (tests/mtp-emulation): listing one folder and reading one file through
// the service, the way the programs do, and the reference command timed in the same process.
// Both also time libmtp's own listing or read of the same object in this process, which shows
// what of our time is the protocol's and what is ours. "versus" times a whole program against
// the reference command. The other modes serve the guest's checks: copying files the way the
// window does (with the device's modification times), reading a few bytes at offsets the
// stream seeks to, reading a whole object while keeping a few of its bytes, an object's listed
// size, and the code a delete without recursion gives.
//
// Usage: MtpGuestBench list <folder path> <reference command>
//        MtpGuestBench versus <our command> <reference command>
//        MtpGuestBench get <file path> <local copy> <reference command>
//        MtpGuestBench copy <local folder> <file path>...
//        MtpGuestBench peek <file path> <offset>...
//        MtpGuestBench whole <file path> <offset>...
//        MtpGuestBench size <path>
//        MtpGuestBench delete <path>
// Paths are names below the first storage, "/"-separated. The reference command runs through
// the shell with its output sent to /dev/null unless it redirects it itself.
#include <fcntl.h>
#include <libmtp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "devicelib/PortableDeviceUtils.h"
#include "drivers/DriverTable.h"
#include "fileutils/ExtFileUtils.h"
#include "platform/PropVariant.h"
#include "platform/SystemServices.h"
#include "wpd/PortableDeviceApi.h"
#include "wpd/service/ServiceContext.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  std::exit(1);
}

template <class I>
ComPtr<I> Create(REFCLSID clsid) {
  ComPtr<I> object;
  if (HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(object.put())); FAILED(hr))
    Fail("CoCreateInstance", hr);
  return object;
}

struct Session {
  ComPtr<IPortableDevice> device;
  ComPtr<IPortableDeviceContent> content;
  ComPtr<IPortableDeviceProperties> properties;
  ComPtr<IPortableDeviceKeyCollection> nameKey;

  // Opens the first MTP device.
  Session() {
    auto manager = Create<IPortableDeviceManager>(CLSID_PortableDeviceManager);
    DWORD count = 0;
    manager->GetDevices(nullptr, &count);
    std::vector<LPWSTR> ids(count);
    if (count) manager->GetDevices(ids.data(), &count);
    std::u16string chosen;
    for (LPWSTR id : ids) {
      if (chosen.empty() && std::u16string_view(id).starts_with(u"mtp:")) chosen = id;
      CoTaskMemFree(id);
    }
    if (chosen.empty()) Fail("finding an MTP device", HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    device = Create<IPortableDevice>(CLSID_PortableDeviceFTM);
    auto clientInfo = Create<IPortableDeviceValues>(CLSID_PortableDeviceValues);
    if (HRESULT hr = device->Open(chosen.c_str(), clientInfo.get()); FAILED(hr)) Fail("Open", hr);
    device->Content(content.put());
    content->Properties(properties.put());
    nameKey = Create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
    nameKey->Add(WPD_OBJECT_NAME);
  }

  // The children of parent with their names. enumerating and naming, when given, receive the
  // seconds spent in EnumObjects/Next and in GetValues.
  std::vector<std::pair<std::u16string, std::u16string>> List(const std::u16string& parent,
                                                              double* enumerating = nullptr, double* naming = nullptr) {
    std::vector<std::pair<std::u16string, std::u16string>> children;
    Clock::duration enumerate{}, name{};
    auto at = Clock::now();
    ComPtr<IEnumPortableDeviceObjectIDs> ids;
    if (HRESULT hr = content->EnumObjects(0, parent.c_str(), nullptr, ids.put()); FAILED(hr)) Fail("EnumObjects", hr);
    for (HRESULT hr = S_OK; hr == S_OK;) {
      LPWSTR batch[10] = {};
      ULONG fetched = 0;
      hr = ids->Next(10, batch, &fetched);
      if (FAILED(hr)) Fail("Next", hr);
      enumerate += Clock::now() - at;
      at = Clock::now();
      for (ULONG i = 0; i < fetched; ++i) {
        ComPtr<IPortableDeviceValues> values;
        if (HRESULT got = properties->GetValues(batch[i], nameKey.get(), values.put()); FAILED(got))
          Fail("GetValues", got);
        LPWSTR name = nullptr;
        values->GetStringValue(WPD_OBJECT_NAME, &name);
        children.emplace_back(batch[i], name ? name : u"");
        CoTaskMemFree(name);
        CoTaskMemFree(batch[i]);
      }
      name += Clock::now() - at;
      at = Clock::now();
    }
    if (enumerating) *enumerating = std::chrono::duration<double>(enumerate).count();
    if (naming) *naming = std::chrono::duration<double>(name).count();
    return children;
  }

  // The object's data stream; optimal receives its buffer size.
  ComPtr<IStream> Stream(const std::u16string& id, DWORD& optimal) {
    ComPtr<IPortableDeviceResources> resources;
    content->Transfer(resources.put());
    ComPtr<IStream> stream;
    if (HRESULT hr = resources->GetStream(id.c_str(), WPD_RESOURCE_DEFAULT, STGM_READ, &optimal, stream.put());
        FAILED(hr))
      Fail("GetStream", hr);
    return stream;
  }

  // Reads the whole object, handing each piece to consume.
  unsigned long long Read(const std::u16string& id, const std::function<void(const char*, ULONG)>& consume) {
    DWORD optimal = 0;
    const ComPtr<IStream> stream = Stream(id, optimal);
    std::vector<char> buffer(optimal ? optimal : 1 << 20);
    unsigned long long total = 0;
    for (;;) {
      ULONG read = 0;
      if (HRESULT hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &read); FAILED(hr))
        Fail("Read", hr);
      if (read == 0) break;
      consume(buffer.data(), read);
      total += read;
    }
    return total;
  }

  // The object's size as its properties give it.
  ULONGLONG Size(const std::u16string& id) {
    auto keys = Create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
    keys->Add(WPD_OBJECT_SIZE);
    ComPtr<IPortableDeviceValues> values;
    if (HRESULT hr = properties->GetValues(id.c_str(), keys.get(), values.put()); FAILED(hr)) Fail("GetValues", hr);
    ULONGLONG size = 0;
    if (HRESULT hr = values->GetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, &size); FAILED(hr))
      Fail("WPD_OBJECT_SIZE", hr);
    return size;
  }

  // Deletes the object without recursion; returns the call's code and the one it gives the object.
  std::pair<HRESULT, HRESULT> Delete(const std::u16string& id) {
    auto ids = Create<IPortableDevicePropVariantCollection>(CLSID_PortableDevicePropVariantCollection);
    platform::PropVariantHolder variant;
    if (FAILED(SHStrDupW(id.c_str(), &variant.get()->pwszVal))) Fail("copying the identifier", E_OUTOFMEMORY);
    variant.get()->vt = VT_LPWSTR;
    ids->Add(variant.get());
    ComPtr<IPortableDevicePropVariantCollection> results;
    const HRESULT call = content->Delete(PORTABLE_DEVICE_DELETE_NO_RECURSION, ids.get(), results.put());
    platform::PropVariantHolder result;
    if (!results || FAILED(results->GetAt(0, result.put())) || result->vt != VT_ERROR) return {call, call};
    return {call, result->scode};
  }

  std::u16string Find(const std::string& path) {
    const auto storages = List(u"DEVICE");
    if (storages.empty()) Fail("finding a storage", HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    std::u16string at = storages.front().first;
    for (std::size_t start = 0; start < path.size();) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      const std::u16string name = platform::FromUtf8(path.substr(start, slash - start));
      std::u16string next;
      for (const auto& [id, childName] : List(at))
        if (childName == name) next = id;
      if (next.empty()) Fail(("finding " + path).c_str(), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
      at = next;
      start = slash + 1;
    }
    return at;
  }
};

// libmtp alone: detection and an uncached open of the first device, with its storages.
LIBMTP_mtpdevice_t* OpenWithLibmtp() {
  LIBMTP_raw_device_t* raw = nullptr;
  int count = 0;
  if (LIBMTP_Detect_Raw_Devices(&raw, &count) != LIBMTP_ERROR_NONE || count == 0) Fail("libmtp detection", E_FAIL);
  LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device_Uncached(&raw[0]);
  std::free(raw);
  if (!device || LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0 || !device->storage)
    Fail("libmtp open", E_FAIL);
  return device;
}

// The children of folder on the first storage; names receives name -> handle when given.
std::size_t ListFolderWithLibmtp(LIBMTP_mtpdevice_t* device, std::uint32_t folder,
                                 std::vector<std::pair<std::string, std::uint32_t>>* names = nullptr) {
  std::size_t objects = 0;
  for (LIBMTP_file_t* files = LIBMTP_Get_Files_And_Folders(device, device->storage->id, folder); files;) {
    if (names && files->filename) names->emplace_back(files->filename, files->item_id);
    LIBMTP_file_t* after = files->next;
    LIBMTP_destroy_file_t(files);
    files = after;
    ++objects;
  }
  return objects;
}

// The handle of the object at path, found by listing the folders on it one at a time.
std::uint32_t FindWithLibmtp(LIBMTP_mtpdevice_t* device, const std::string& path) {
  std::uint32_t at = LIBMTP_FILES_AND_FOLDERS_ROOT;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, slash - start);
    std::vector<std::pair<std::string, std::uint32_t>> children;
    ListFolderWithLibmtp(device, at, &children);
    const auto child = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == name; });
    if (child == children.end()) Fail(("libmtp finding " + path).c_str(), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    at = child->second;
    start = slash + 1;
  }
  return at;
}

// libmtp alone on the same folder: the open, the folders on the path and the folder itself.
// folderSeconds receives the folder's own listing time.
std::size_t ListWithLibmtp(const std::string& path, double& folderSeconds) {
  LIBMTP_mtpdevice_t* device = OpenWithLibmtp();
  const std::uint32_t folder = FindWithLibmtp(device, path);
  const auto listingStart = Clock::now();
  const std::size_t objects = ListFolderWithLibmtp(device, folder);
  folderSeconds = Seconds(listingStart);
  LIBMTP_Release_Device(device);
  return objects;
}

// libmtp alone reading the same file into a local one, removed afterwards; returns the seconds
// of the read itself.
double GetWithLibmtp(const std::string& path, const std::string& local) {
  LIBMTP_mtpdevice_t* device = OpenWithLibmtp();
  const std::uint32_t file = FindWithLibmtp(device, path);
  const auto readStart = Clock::now();
  if (LIBMTP_Get_File_To_File(device, file, local.c_str(), nullptr, nullptr) != 0) Fail("libmtp read", E_FAIL);
  const double seconds = Seconds(readStart);
  LIBMTP_Release_Device(device);
  ::unlink(local.c_str());
  return seconds;
}

double RunReference(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = Seconds(start);
  if (status != 0) {
    std::fprintf(stderr, "reference command failed (status %d): %s\n", status, command.c_str());
    std::exit(1);
  }
  return seconds;
}

// The window's copy: the device's catalogue as the window scans it, then each file through
// the window's copy code, which gives the copy the device's modification time.
void CopyAsTheWindowDoes(const std::string& folder, char** paths, int count) {
  devicelib::TPortableDeviceManager manager;
  devicelib::TPortableDevice* device = nullptr;
  for (std::int32_t i = 0; i < manager.DeviceList().Count() && !device; ++i)
    if (manager.DeviceList().Strings(i).starts_with(u"mtp:")) device = manager.GetDevice(i);
  if (!device) Fail("finding an MTP device", HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  devicelib::TPortableDeviceContent* content = device->Content();
  if (!content->Refresh()) Fail("scanning the device", content->LastError().ErrorCode);
  const std::u16string storage = content->GetRootObject(0)->DisplayName();
  for (int i = 0; i < count; ++i) {
    std::string path = paths[i];
    const std::string name = path.substr(path.rfind('/') + 1);
    for (char& c : path)
      if (c == '/') c = '\\';
    devicelib::TPortableDeviceObject* object = content->GetObjectByPath(storage + u"\\" + platform::FromUtf8(path));
    if (!object) Fail(("finding " + std::string(paths[i])).c_str(), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    fileutils::TFileData data;
    if (HRESULT hr = object->GetFileData(data, true); FAILED(hr)) Fail("GetFileData", hr);
    fileutils::CopyStreamToFile(data, platform::FromUtf8(folder + "/" + name));
    std::printf("COPIED %s\n", paths[i]);
  }
  device->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "list" && argc == 4) || (mode == "versus" && argc == 4) || (mode == "get" && argc == 5) ||
        (mode == "copy" && argc >= 4) || ((mode == "peek" || mode == "whole") && argc >= 4) ||
        ((mode == "size" || mode == "delete") && argc == 3))) {
    std::fprintf(stderr,
                 "usage: MtpGuestBench list <folder> <reference> | versus <ours> <reference>"
                 " | get <file> <copy> <reference> | copy <folder> <file>... | peek <file> <offset>..."
                 " | whole <file> <offset>... | size <path> | delete <path>\n");
    return 2;
  }
  if (mode == "versus") {
    // Three rounds, each command in turn, so that a change of the machine's load falls on both;
    // the ratio is the middle one of the rounds'.
    std::vector<double> ratios;
    std::string rounds;
    for (int round = 0; round < 3; ++round) {
      const double ours = RunReference(argv[2]);
      const double reference = RunReference(argv[3]);
      ratios.push_back(ours / reference);
      char line[64];
      std::snprintf(line, sizeof line, " %.2fs/%.2fs", ours, reference);
      rounds += line;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("BENCH versus rounds (ours/reference):%s ratio=%.2f (%.2f-%.2f)\n", rounds.c_str(), ratios[1],
                ratios.front(), ratios.back());
    return 0;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  wpd::service::ServiceContext::Current().Registry().SetSources(drivers::StandardSources());
  if (mode == "copy") {
    try {
      CopyAsTheWindowDoes(argv[2], argv + 3, argc - 3);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "copy failed: %s\n", error.what());
      return 1;
    }
    return 0;
  }
  const auto start = Clock::now();
  if (mode == "list") {
    Session session;
    const double opening = Seconds(start);
    const std::u16string folder = session.Find(argv[2]);
    const double finding = Seconds(start) - opening;
    double enumerating = 0, naming = 0;
    const auto objects = session.List(folder, &enumerating, &naming);
    session.device->Close();  // the others need the device to themselves
    const double ours = Seconds(start);
    const auto libmtpStart = Clock::now();
    double libmtpFolder = 0;
    const std::size_t libmtpObjects = ListWithLibmtp(argv[2], libmtpFolder);
    const double libmtp = Seconds(libmtpStart);
    const double reference = RunReference(argv[3]);
    std::printf(
        "BENCH list objects=%zu ours=%.2fs (open %.2fs, path %.2fs, EnumObjects %.2fs, names %.2fs) "
        "libmtp=%.2fs (objects=%zu, folder alone %.2fs) reference=%.2fs ratio=%.2f\n",
        objects.size(), ours, opening, finding, enumerating, naming, libmtp, libmtpObjects, libmtpFolder, reference,
        ours / reference);
    return 0;
  }
  Session session;
  const std::u16string id = session.Find(argv[2]);
  if (mode == "size") {
    std::printf("SIZE %llu\n", static_cast<unsigned long long>(session.Size(id)));
    return 0;
  }
  if (mode == "delete") {
    const auto [call, object] = session.Delete(id);
    std::printf("DELETE call=0x%08X object=0x%08X\n", static_cast<unsigned>(call), static_cast<unsigned>(object));
    return 0;
  }
  const auto transferStart = Clock::now();
  if (mode == "peek") {
    // One stream, seeking to each offset in the order given and reading up to 16 bytes there.
    DWORD optimal = 0;
    const ComPtr<IStream> stream = session.Stream(id, optimal);
    for (int i = 3; i < argc; ++i) {
      const auto seekStart = Clock::now();
      LARGE_INTEGER move{};
      move.QuadPart = static_cast<LONGLONG>(std::strtoull(argv[i], nullptr, 10));
      ULARGE_INTEGER position{};
      unsigned char bytes[16];
      ULONG read = 0;
      HRESULT hr = stream->Seek(move, STREAM_SEEK_SET, &position);
      if (SUCCEEDED(hr)) hr = stream->Read(bytes, sizeof bytes, &read);
      std::string hex;
      for (ULONG b = 0; b < read; ++b) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[b]);
        hex += digits;
      }
      std::printf("PEEK offset=%s result=0x%08X position=%llu hex=%s seconds=%.2f\n", argv[i],
                  static_cast<unsigned>(hr), static_cast<unsigned long long>(position.QuadPart), hex.c_str(),
                  Seconds(seekStart));
    }
    session.device->Close();
    return 0;
  }
  if (mode == "whole") {
    std::vector<std::pair<unsigned long long, int>> wanted;
    for (int i = 3; i < argc; ++i) wanted.emplace_back(std::strtoull(argv[i], nullptr, 10), -1);
    unsigned long long at = 0;
    const unsigned long long total = session.Read(id, [&](const char* data, ULONG size) {
      for (auto& [offset, byte] : wanted)
        if (offset >= at && offset < at + size) byte = static_cast<unsigned char>(data[offset - at]);
      at += size;
    });
    session.device->Close();
    const double seconds = Seconds(transferStart);
    for (const auto& [offset, byte] : wanted) std::printf("PEEK offset=%llu byte=%d\n", offset, byte);
    std::printf("BENCH read bytes=%llu seconds=%.2f (%.1f MB/s)\n", total, seconds, total / 1e6 / seconds);
    return 0;
  }
  const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Fail("creating the local copy", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  const unsigned long long total = session.Read(id, [&](const char* data, ULONG size) {
    if (::write(out, data, size) != static_cast<ssize_t>(size)) Fail("write", E_FAIL);
  });
  ::close(out);
  session.device->Close();
  const double transfer = Seconds(transferStart);
  const double ours = Seconds(start);
  const double libmtp = GetWithLibmtp(argv[2], std::string(argv[3]) + ".libmtp");
  const double reference = RunReference(argv[4]);
  const double mb = static_cast<double>(total) / 1e6;
  std::printf(
      "BENCH get bytes=%llu ours=%.2fs (%.1f MB/s; data alone %.2fs, %.1f MB/s) libmtp data alone=%.2fs (%.1f MB/s) "
      "reference=%.2fs (%.1f MB/s) ratio=%.2f data ratio=%.2f\n",
      total, ours, mb / ours, transfer, mb / transfer, libmtp, mb / libmtp, reference, mb / reference, reference / ours,
      libmtp / transfer);
  return 0;
}
