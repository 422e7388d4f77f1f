#include "drivers/mtp/MtpDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "drivers/FileDeviceCapabilities.h"
#include "platform/SystemServices.h"

namespace drivers::mtp {

using wpd::service::Date;
using wpd::service::ErrorCode;
using wpd::service::FindValue;
using wpd::service::KeyList;
using wpd::service::PropertySet;
using wpd::service::Value;

namespace {

// MTP's parent handle of the objects at the top of a storage.
constexpr std::uint32_t kRoot = 0xFFFFFFFF;
// What one GetPartialObject fetches: large enough that the transaction's cost vanishes beside
// the data, small enough to keep memory flat.
constexpr std::uint32_t kReadChunk = 4 * 1024 * 1024;
constexpr std::size_t kStreamBuffer = 8 * 1024 * 1024;
constexpr DWORD kOptimalBufferSize = 1024 * 1024;
constexpr std::uint64_t kPartialLimit = 0xFFFFFFFFull;

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
const HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
const HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);

std::u16string Text(const std::string& utf8) { return NameFromDevice(utf8.c_str()); }

// A string libmtp hands out (malloc'd) as an owned std::string.
std::string Take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

const std::u16string* StringValue(const PropertySet& set, const PROPERTYKEY& key) {
  const Value* value = FindValue(set, key);
  return value ? value->get<std::u16string>() : nullptr;
}

std::string HexId(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

std::u16string MakeDeviceId(const UsbFacts& facts) {
  std::string tail;
  for (const char c : facts.serial) tail += (c > ' ' && c < 0x7F && c != ':') ? c : '_';
  if (tail.empty()) tail = "port-" + facts.name;
  return platform::FromUtf8("mtp:" + HexId(facts.vendorId) + ":" + HexId(facts.productId) + ":" + tail);
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    LIBMTP_Init();
    LIBMTP_Set_Debug(0);
  });
}

bool OnlyThreadOfProcess() {
  std::error_code error;
  int threads = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
    ++threads;
  return !error && threads == 1;
}

// libmtp announces each device it detects on standard output, which is the program's. For the
// length of a detection its standard output goes to standard error instead, but only while no
// other thread runs: a thread of the program writing meanwhile would land there too.
class DetectionOutputAside {
 public:
  DetectionOutputAside() {
    if (!OnlyThreadOfProcess()) return;
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      ::close(saved_);
      saved_ = -1;
    }
  }
  ~DetectionOutputAside() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  DetectionOutputAside(const DetectionOutputAside&) = delete;
  DetectionOutputAside& operator=(const DetectionOutputAside&) = delete;

 private:
  int saved_ = -1;
};

// The staging file of a new object: unlinked from the start, so nothing is left behind whatever
// happens to the process.
int NewStagingFile() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/mtp-send-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers and the writer

// Reads an object a chunk at a time; each chunk is one transaction, so the session stays free
// for other calls between reads.
class MtpPartialReader : public wpd::service::DataReader {
 public:
  MtpPartialReader(std::shared_ptr<MtpDevice> device, std::uint32_t handle, std::uint64_t size)
      : device_(std::move(device)), handle_(handle), size_(size) {}

  HRESULT Read(void* buffer, ULONG size, ULONG& read) override {
    read = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (read < size) {
      if (position_ == chunk_.size()) {
        if (offset_ >= size_) break;
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadChunk, size_ - offset_));
        if (const HRESULT hr = device_->ReadPart(handle_, offset_, length, chunk_); FAILED(hr)) return hr;
        position_ = 0;
        // Less than the object's size: the data on the device is not what its listing says.
        if (chunk_.empty()) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
        offset_ += chunk_.size();
      }
      const std::size_t n = std::min<std::size_t>(size - read, chunk_.size() - position_);
      std::memcpy(out + read, chunk_.data() + position_, n);
      position_ += n;
      read += static_cast<ULONG>(n);
    }
    return S_OK;
  }
  ULONGLONG Size() const override { return size_; }

 private:
  std::shared_ptr<MtpDevice> device_;
  std::uint32_t handle_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::vector<unsigned char> chunk_;
  std::size_t position_ = 0;
};

// Reads an object in one GetObject transaction run by a producer thread, which hands the data
// over through a bounded ring. The session belongs to the transfer until it ends; other calls
// are refused as busy meanwhile rather than wait for a reader that may be their own caller.
class MtpStreamReader : public wpd::service::DataReader {
 public:
  MtpStreamReader(std::shared_ptr<MtpDevice> device, std::uint32_t handle, std::uint64_t size)
      : device_(std::move(device)), handle_(handle), size_(size), ring_(kStreamBuffer) {
    producer_ = std::thread([this] { Produce(); });
  }
  ~MtpStreamReader() override {
    {
      std::lock_guard lock(mutex_);
      cancel_ = true;
    }
    changed_.notify_all();
    producer_.join();
  }

  HRESULT Read(void* buffer, ULONG size, ULONG& read) override {
    read = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::unique_lock lock(mutex_);
    while (read < size) {
      changed_.wait(lock, [&] { return count_ > 0 || done_; });
      if (count_ == 0) {
        if (FAILED(result_)) return result_;
        break;
      }
      const std::size_t n = std::min({static_cast<std::size_t>(size - read), count_, ring_.size() - head_});
      std::memcpy(out + read, ring_.data() + head_, n);
      head_ = (head_ + n) % ring_.size();
      count_ -= n;
      read += static_cast<ULONG>(n);
      changed_.notify_all();
    }
    return S_OK;
  }
  ULONGLONG Size() const override { return size_; }

 private:
  static uint16_t Put(void*, void* priv, uint32_t length, unsigned char* data, uint32_t* taken) {
    auto* self = static_cast<MtpStreamReader*>(priv);
    std::unique_lock lock(self->mutex_);
    std::uint32_t done = 0;
    while (done < length) {
      self->changed_.wait(lock, [&] { return self->cancel_ || self->count_ < self->ring_.size(); });
      if (self->cancel_) {
        *taken = done;
        return LIBMTP_HANDLER_RETURN_CANCEL;
      }
      const std::size_t tail = (self->head_ + self->count_) % self->ring_.size();
      const std::size_t n = std::min(
          {static_cast<std::size_t>(length - done), self->ring_.size() - self->count_, self->ring_.size() - tail});
      std::memcpy(self->ring_.data() + tail, data + done, n);
      self->count_ += n;
      done += static_cast<std::uint32_t>(n);
      self->changed_.notify_all();
    }
    *taken = done;
    return LIBMTP_HANDLER_RETURN_OK;
  }

  void Produce() {
    HRESULT hr;
    {
      std::lock_guard session(device_->session_);
      if (!device_->device_ || device_->lost_) {
        hr = kNotConnected;
      } else if (LIBMTP_Get_File_To_Handler(device_->device_, handle_, &Put, this, nullptr, nullptr) == 0) {
        hr = S_OK;
      } else {
        std::lock_guard lock(mutex_);
        hr = cancel_ ? HRESULT_FROM_WIN32(ERROR_CANCELLED) : S_OK;
      }
      if (hr == S_OK && LIBMTP_Get_Errorstack(device_->device_)) hr = device_->Failure();
      device_->streaming_ = false;
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      result_ = hr;
    }
    changed_.notify_all();
  }

  std::shared_ptr<MtpDevice> device_;
  std::uint32_t handle_;
  std::uint64_t size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char> ring_;
  std::size_t head_ = 0, count_ = 0;
  bool done_ = false, cancel_ = false;
  HRESULT result_ = S_OK;
  std::thread producer_;
};

// Collects a new object's data in an unlinked temporary file and sends it at Commit. Nothing
// reaches the device before; a writer destroyed without Commit leaves nothing anywhere.
class MtpWriter : public wpd::service::DataWriter {
 public:
  MtpWriter(std::shared_ptr<MtpDevice> device, MtpDevice::NewObject target, int fd)
      : device_(std::move(device)), target_(std::move(target)), fd_(fd) {}
  ~MtpWriter() override { ::close(fd_); }

  HRESULT Write(const void* buffer, ULONG size, ULONG& written) override {
    written = 0;
    if (FAILED(failure_)) return failure_;
    if (committed_) return E_UNEXPECTED;
    const auto* bytes = static_cast<const char*>(buffer);
    while (written < size) {
      const ssize_t n = ::write(fd_, bytes + written, size - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure_ = platform::HResultFromErrno(errno);
      }
      written += static_cast<ULONG>(n);
    }
    size_ += written;
    return S_OK;
  }

  HRESULT Commit(std::u16string& objectId) override {
    if (FAILED(failure_)) return failure_;
    if (committed_) return E_UNEXPECTED;
    const HRESULT hr = device_->SendStaged(target_, fd_, size_, objectId);
    if (FAILED(hr)) return failure_ = hr;
    committed_ = true;
    return S_OK;
  }

 private:
  std::shared_ptr<MtpDevice> device_;
  MtpDevice::NewObject target_;
  int fd_;
  std::uint64_t size_ = 0;
  HRESULT failure_ = S_OK;
  bool committed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Discovery and sessions

std::vector<FoundDevice> FindMtpDevices(const std::vector<FoundDevice>& known) {
  std::vector<FoundDevice> found;
  if (const char* mode = std::getenv("WPD_MTP_DISCOVERY"); mode && std::string_view(mode) == "off") return found;
  InitLibrary();
  // libmtp's detection opens and probes devices and speaks on standard output; while the USB
  // devices stay the same, its last answer stands.
  static std::mutex detection;
  static std::string lastBus;
  static std::vector<LIBMTP_raw_device_t> lastRaw;
  std::lock_guard detectionLock(detection);
  const std::string bus = UsbDevicesNow();
  if (bus.empty() || bus != lastBus) {
    LIBMTP_raw_device_t* raw = nullptr;
    int count = 0;
    LIBMTP_error_number_t error;
    {
      DetectionOutputAside aside;
      error = LIBMTP_Detect_Raw_Devices(&raw, &count);
    }
    lastRaw.clear();
    if (error == LIBMTP_ERROR_NONE) lastRaw.assign(raw, raw + count);
    std::free(raw);
    // A failed detection is tried again at the next scan.
    lastBus = error == LIBMTP_ERROR_NONE || error == LIBMTP_ERROR_NO_DEVICE_ATTACHED ? bus : std::string();
    if (error != LIBMTP_ERROR_NONE && error != LIBMTP_ERROR_NO_DEVICE_ATTACHED)
      std::cerr << "MTP devices: detection failed (libmtp error " << error << ")\n";
  }
  const std::vector<LIBMTP_raw_device_t>& raw = lastRaw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    UsbFacts facts;
    if (!ReadUsbFacts(raw[i].bus_location, raw[i].devnum, facts)) {
      facts.name = std::to_string(raw[i].bus_location) + "." + std::to_string(raw[i].devnum);
      facts.vendorId = raw[i].device_entry.vendor_id;
      facts.productId = raw[i].device_entry.product_id;
    }
    const std::u16string id = MakeDeviceId(facts);
    std::shared_ptr<wpd::service::DeviceDriver> driver;
    for (const auto& device : known)
      if (auto* mtpDevice = dynamic_cast<MtpDevice*>(device.driver.get()); mtpDevice && mtpDevice->DeviceId() == id) {
        mtpDevice->Relocate(raw[i], facts);
        driver = device.driver;
      }
    if (!driver) driver = std::make_shared<MtpDevice>(raw[i], facts);
    found.push_back({"usb:" + facts.name, std::move(driver)});
  }
  return found;
}

MtpDevice::MtpDevice(const LIBMTP_raw_device_t& raw, UsbFacts facts)
    : deviceId_(MakeDeviceId(facts)), raw_(raw), facts_(std::move(facts)) {}

MtpDevice::~MtpDevice() {
  StopEvents();
  std::lock_guard lock(session_);
  ReleaseDevice();
}

void MtpDevice::Relocate(const LIBMTP_raw_device_t& raw, const UsbFacts& facts) {
  std::lock_guard lock(session_);
  raw_ = raw;
  facts_ = facts;
}

HRESULT MtpDevice::GetManagerString(wpd::service::ManagerString which, std::u16string& text) {
  using wpd::service::ManagerString;
  std::lock_guard lock(session_);
  auto first = [](std::initializer_list<const std::string*> candidates) {
    for (const std::string* c : candidates)
      if (!c->empty()) return Text(*c);
    return std::u16string();
  };
  const std::string entryVendor = raw_.device_entry.vendor ? raw_.device_entry.vendor : "";
  const std::string entryProduct = raw_.device_entry.product ? raw_.device_entry.product : "";
  switch (which) {
    case ManagerString::FriendlyName:
      text = first({&info_.friendlyName, &info_.model, &facts_.product, &entryProduct});
      if (text.empty()) text = u"MTP device";
      return S_OK;
    case ManagerString::Manufacturer:
      text = first({&info_.manufacturer, &facts_.manufacturer, &entryVendor});
      return S_OK;
    case ManagerString::Description:
      text = u"Media Transfer Protocol device";
      if (const std::u16string model = first({&info_.model, &facts_.product, &entryProduct}); !model.empty())
        text += u" " + model;
      return S_OK;
  }
  return E_INVALIDARG;
}

bool MtpDevice::StillAttached() const {
  UsbFacts now;
  return ReadUsbFacts(raw_.bus_location, raw_.devnum, now) && now.vendorId == facts_.vendorId &&
         now.productId == facts_.productId && now.serial == facts_.serial;
}

HRESULT MtpDevice::Failure() {
  std::optional<std::uint16_t> ptp;
  bool full = false, cancelled = false;
  for (LIBMTP_error_t* e = device_ ? LIBMTP_Get_Errorstack(device_) : nullptr; e; e = e->next) {
    if (e->errornumber == LIBMTP_ERROR_STORAGE_FULL) full = true;
    if (e->errornumber == LIBMTP_ERROR_CANCELLED) cancelled = true;
    if (const auto code = PtpCodeOfErrorText(e->error_text); code && !ptp) ptp = code;
  }
  if (device_) LIBMTP_Clear_Errorstack(device_);
  if (!StillAttached()) {
    lost_ = true;
    return kNotConnected;
  }
  if (full) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  if (cancelled) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  return ptp ? ResultOfPtpCode(*ptp) : HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
}

HRESULT MtpDevice::Session(std::unique_lock<std::mutex>& lock) {
  if (streaming_) return kBusy;
  lock = std::unique_lock(session_);
  if (!device_) return kNotConnected;
  if (lost_) return kNotConnected;
  return S_OK;
}

void MtpDevice::ReleaseDevice() {
  if (device_) LIBMTP_Release_Device(device_);
  device_ = nullptr;
  storages_.clear();
  objects_.clear();
  listed_.clear();
  announced_.clear();
}

HRESULT MtpDevice::Open(bool readWrite) {
  (void)readWrite;  // a read-only storage refuses writes itself
  {
    std::lock_guard lock(session_);
    if (lost_) ReleaseDevice();
    if (!device_) {
      lost_ = false;
      InitLibrary();
      LIBMTP_raw_device_t raw = raw_;
      device_ = LIBMTP_Open_Raw_Device_Uncached(&raw);
      if (!device_) {
        if (!StillAttached()) return kNotConnected;
        // The desktop's MTP mount or another program holds the device.
        if (ClaimedFromUserSpace(facts_.name)) return kBusy;
        return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
      }
      info_.friendlyName = Take(LIBMTP_Get_Friendlyname(device_));
      info_.manufacturer = Take(LIBMTP_Get_Manufacturername(device_));
      info_.model = Take(LIBMTP_Get_Modelname(device_));
      info_.serial = Take(LIBMTP_Get_Serialnumber(device_));
      info_.version = Take(LIBMTP_Get_Deviceversion(device_));
      uint8_t maximum = 0, current = 0;
      info_.batteryPercent.reset();
      if (LIBMTP_Get_Batterylevel(device_, &maximum, &current) == 0 && maximum > 0)
        info_.batteryPercent = ULONG{current * 100u / maximum};
      info_.canMove = LIBMTP_Check_Capability(device_, LIBMTP_DEVICECAP_MoveObject) != 0;
      info_.canReadPartially = LIBMTP_Check_Capability(device_, LIBMTP_DEVICECAP_GetPartialObject) != 0;
      infoRead_ = true;
      // A locked phone shows no storage yet; listing the device says so.
      (void)ReadStorages();
      LIBMTP_Clear_Errorstack(device_);
    }
  }
  if (++sessions_ == 1) StartEvents();
  return S_OK;
}

void MtpDevice::Close() {
  if (sessions_ == 0 || --sessions_ > 0) return;
  StopEvents();
  std::lock_guard lock(session_);
  ReleaseDevice();
}

HRESULT MtpDevice::ReadStorages() {
  storages_.clear();
  if (LIBMTP_Get_Storage(device_, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) {
    const HRESULT hr = Failure();
    return hr == kNotConnected ? hr : S_OK;  // no storage to show
  }
  for (LIBMTP_devicestorage_t* s = device_->storage; s; s = s->next) {
    Storage storage;
    storage.id = s->id;
    storage.type = s->StorageType;
    storage.access = s->AccessCapability;
    storage.capacity = s->MaxCapacity;
    storage.free = s->FreeSpaceInBytes;
    storage.description = s->StorageDescription ? s->StorageDescription : "";
    storage.volume = s->VolumeIdentifier ? s->VolumeIdentifier : "";
    storages_.push_back(std::move(storage));
  }
  return S_OK;
}

const MtpDevice::Storage* MtpDevice::FindStorage(std::uint32_t id) const {
  for (const Storage& storage : storages_)
    if (storage.id == id) return &storage;
  return nullptr;
}

bool MtpDevice::StorageWritable(std::uint32_t id) const {
  const Storage* storage = FindStorage(id);
  return storage && storage->access == 0;
}

void MtpDevice::Remember(const Entry& entry) { objects_[entry.handle] = entry; }

void MtpDevice::Forget(std::uint32_t handle) {
  const auto it = objects_.find(handle);
  if (it == objects_.end()) return;
  const auto listing = listed_.find({it->second.storage, it->second.parent});
  if (listing != listed_.end()) std::erase(listing->second, handle);
  listed_.erase({it->second.storage, handle});
  objects_.erase(it);
}

HRESULT MtpDevice::ListFolder(const FolderKey& folder, std::vector<std::uint32_t>* handles) {
  LIBMTP_Clear_Errorstack(device_);
  LIBMTP_file_t* files = LIBMTP_Get_Files_And_Folders(device_, folder.first, folder.second);
  // An empty folder and a failed listing both give nothing; the error stack tells them apart.
  if (!files && LIBMTP_Get_Errorstack(device_)) return Failure();
  std::vector<std::uint32_t> now;
  for (LIBMTP_file_t* file = files; file;) {
    Entry entry;
    entry.handle = file->item_id;
    entry.parent = folder.second;
    entry.storage = file->storage_id ? file->storage_id : folder.first;
    entry.name = file->filename ? file->filename : "";
    entry.size = file->filesize;
    entry.modified = file->modificationdate;
    entry.type = file->filetype;
    Remember(entry);
    now.push_back(entry.handle);
    LIBMTP_file_t* next = file->next;
    LIBMTP_destroy_file_t(file);
    file = next;
  }
  if (const auto earlier = listed_.find(folder); earlier != listed_.end()) {
    const std::unordered_set<std::uint32_t> still(now.begin(), now.end());
    for (const std::uint32_t handle : earlier->second)
      if (!still.count(handle)) objects_.erase(handle);
  }
  listed_[folder] = now;
  if (handles) *handles = std::move(now);
  return S_OK;
}

HRESULT MtpDevice::Find(std::uint32_t handle, Entry& entry) {
  if (const auto it = objects_.find(handle); it != objects_.end()) {
    entry = it->second;
    return S_OK;
  }
  LIBMTP_Clear_Errorstack(device_);
  LIBMTP_file_t* file = LIBMTP_Get_Filemetadata(device_, handle);
  if (!file) {
    const HRESULT hr = LIBMTP_Get_Errorstack(device_) ? Failure() : kNotFound;
    return hr == kNotConnected ? hr : kNotFound;
  }
  entry.handle = handle;
  entry.parent = file->parent_id == 0 ? kRoot : file->parent_id;
  entry.storage = file->storage_id;
  entry.name = file->filename ? file->filename : "";
  entry.size = file->filesize;
  entry.modified = file->modificationdate;
  entry.type = file->filetype;
  LIBMTP_destroy_file_t(file);
  Remember(entry);
  return S_OK;
}

HRESULT MtpDevice::ResolveFolder(const std::u16string& folderId, FolderKey& folder) {
  ObjectRef ref;
  if (!ParseObjectId(folderId, ref)) return kNotFound;
  if (ref.kind == ObjectKind::Device) return E_INVALIDARG;  // objects live in a storage
  if (ref.kind == ObjectKind::Storage) {
    if (!FindStorage(ref.id)) return kNotFound;
    folder = {ref.id, kRoot};
    return S_OK;
  }
  Entry entry;
  if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
  if (!entry.folder()) return E_INVALIDARG;
  folder = {entry.storage, entry.handle};
  return S_OK;
}

std::u16string MtpDevice::ParentIdOf(const Entry& entry) const {
  return entry.parent == kRoot ? StorageObjectId(entry.storage) : ObjectIdOfHandle(entry.parent);
}

// A storage path: handles change between sessions on many devices, paths do not.
std::u16string MtpDevice::PersistentIdOf(const Entry& entry) const {
  std::u16string path = u"/" + NameFromDevice(entry.name.c_str());
  for (std::uint32_t parent = entry.parent; parent != kRoot;) {
    const auto it = objects_.find(parent);
    if (it == objects_.end()) return ObjectIdOfHandle(entry.handle);  // its folder was never listed
    path = u"/" + NameFromDevice(it->second.name.c_str()) + path;
    parent = it->second.parent;
  }
  return StorageObjectId(entry.storage) + path;
}

// ---------------------------------------------------------------------------------------------
// Properties

PropertySet MtpDevice::DeviceProperties() const {
  PropertySet set;
  const std::u16string friendly = Text(info_.friendlyName.empty() ? info_.model : info_.friendlyName);
  set.emplace_back(WPD_OBJECT_ID, std::u16string(u"DEVICE"));
  set.emplace_back(WPD_OBJECT_PARENT_ID, std::u16string());
  set.emplace_back(WPD_OBJECT_NAME, std::u16string(u"DEVICE"));
  set.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, std::u16string(u"DEVICE"));
  set.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
  set.emplace_back(WPD_OBJECT_FORMAT, WPD_OBJECT_FORMAT_PROPERTIES_ONLY);
  set.emplace_back(WPD_FUNCTIONAL_OBJECT_CATEGORY, WPD_FUNCTIONAL_CATEGORY_DEVICE);
  set.emplace_back(WPD_DEVICE_FRIENDLY_NAME, friendly.empty() ? Text(facts_.product) : friendly);
  set.emplace_back(WPD_DEVICE_MANUFACTURER, Text(info_.manufacturer));
  set.emplace_back(WPD_DEVICE_MODEL, Text(info_.model));
  set.emplace_back(WPD_DEVICE_SERIAL_NUMBER, Text(info_.serial));
  set.emplace_back(WPD_DEVICE_FIRMWARE_VERSION, Text(info_.version));
  set.emplace_back(WPD_DEVICE_PROTOCOL, std::u16string(u"MTP: 1.00"));
  set.emplace_back(WPD_DEVICE_TYPE, ULONG{WPD_DEVICE_TYPE_GENERIC});
  set.emplace_back(WPD_DEVICE_TRANSPORT, ULONG{WPD_DEVICE_TRANSPORT_USB});
  if (info_.batteryPercent) {
    set.emplace_back(WPD_DEVICE_POWER_SOURCE, ULONG{0});  // battery
    set.emplace_back(WPD_DEVICE_POWER_LEVEL, *info_.batteryPercent);
  }
  return set;
}

PropertySet MtpDevice::StorageProperties(const Storage& storage) const {
  PropertySet set;
  const std::u16string id = StorageObjectId(storage.id);
  set.emplace_back(WPD_OBJECT_ID, id);
  set.emplace_back(WPD_OBJECT_PARENT_ID, std::u16string(u"DEVICE"));
  set.emplace_back(WPD_OBJECT_NAME,
                   storage.description.empty() ? std::u16string(u"Storage") : Text(storage.description));
  set.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, id);
  set.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
  set.emplace_back(WPD_OBJECT_FORMAT, WPD_OBJECT_FORMAT_PROPERTIES_ONLY);
  set.emplace_back(WPD_FUNCTIONAL_OBJECT_CATEGORY, WPD_FUNCTIONAL_CATEGORY_STORAGE);
  // MTP's storage types and access capabilities use WPD's numbers.
  set.emplace_back(WPD_STORAGE_TYPE, ULONG{storage.type});
  set.emplace_back(WPD_STORAGE_CAPACITY, ULONGLONG{storage.capacity});
  set.emplace_back(WPD_STORAGE_FREE_SPACE_IN_BYTES, ULONGLONG{storage.free});
  set.emplace_back(WPD_STORAGE_DESCRIPTION, Text(storage.description));
  if (!storage.volume.empty()) set.emplace_back(WPD_STORAGE_SERIAL_NUMBER, Text(storage.volume));
  set.emplace_back(WPD_STORAGE_ACCESS_CAPABILITY, ULONG{storage.access});
  return set;
}

// Only the keys asked for are worked out (all when keys is null): a listing asks every object
// for its name alone, and the path and date cost more than the rest of the call.
PropertySet MtpDevice::ObjectProperties(const Entry& entry, const KeyList* keys) const {
  PropertySet set;
  const auto want = [keys](const PROPERTYKEY& key) {
    return !keys || std::find(keys->begin(), keys->end(), key) != keys->end();
  };
  const bool file = !entry.folder();
  if (want(WPD_OBJECT_ID)) set.emplace_back(WPD_OBJECT_ID, ObjectIdOfHandle(entry.handle));
  if (want(WPD_OBJECT_PARENT_ID)) set.emplace_back(WPD_OBJECT_PARENT_ID, ParentIdOf(entry));
  if (want(WPD_OBJECT_NAME)) set.emplace_back(WPD_OBJECT_NAME, NameFromDevice(entry.name.c_str()));
  if (file && want(WPD_OBJECT_ORIGINAL_FILE_NAME))
    set.emplace_back(WPD_OBJECT_ORIGINAL_FILE_NAME, NameFromDevice(entry.name.c_str()));
  if (want(WPD_OBJECT_PERSISTENT_UNIQUE_ID)) set.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, PersistentIdOf(entry));
  if (want(WPD_OBJECT_CONTENT_TYPE)) set.emplace_back(WPD_OBJECT_CONTENT_TYPE, ContentTypeOf(entry.type, entry.name));
  if (want(WPD_OBJECT_FORMAT)) set.emplace_back(WPD_OBJECT_FORMAT, FormatOfFileType(entry.type));
  if (file && want(WPD_OBJECT_SIZE)) set.emplace_back(WPD_OBJECT_SIZE, ULONGLONG{entry.size});
  if (entry.modified > 0 && want(WPD_OBJECT_DATE_MODIFIED))
    set.emplace_back(WPD_OBJECT_DATE_MODIFIED, Date{OleDateOfTime(entry.modified)});
  if (want(WPD_OBJECT_ISHIDDEN)) set.emplace_back(WPD_OBJECT_ISHIDDEN, false);
  if (want(WPD_OBJECT_ISSYSTEM)) set.emplace_back(WPD_OBJECT_ISSYSTEM, false);
  if (want(WPD_OBJECT_CAN_DELETE)) {
    const Storage* storage = FindStorage(entry.storage);
    set.emplace_back(WPD_OBJECT_CAN_DELETE, storage && storage->access != 1);
  }
  if (want(WPD_OBJECT_CONTAINER_FUNCTIONAL_OBJECT_ID))
    set.emplace_back(WPD_OBJECT_CONTAINER_FUNCTIONAL_OBJECT_ID, StorageObjectId(entry.storage));
  return set;
}

HRESULT MtpDevice::EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) {
  children.clear();
  ObjectRef ref;
  if (!ParseObjectId(parentId, ref)) return kNotFound;
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  std::vector<std::uint32_t> handles;
  switch (ref.kind) {
    case ObjectKind::Device:
      if (const HRESULT hr = ReadStorages(); FAILED(hr)) return hr;
      // A locked phone answers with no storage at all until it is unlocked.
      if (storages_.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
      for (const Storage& storage : storages_) children.push_back(StorageObjectId(storage.id));
      return S_OK;
    case ObjectKind::Storage:
      if (!FindStorage(ref.id)) return kNotFound;
      if (const HRESULT hr = ListFolder({ref.id, kRoot}, &handles); FAILED(hr)) return hr;
      break;
    case ObjectKind::Object: {
      Entry entry;
      if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
      if (!entry.folder()) return S_OK;
      if (const HRESULT hr = ListFolder({entry.storage, entry.handle}, &handles); FAILED(hr)) return hr;
      break;
    }
  }
  children.reserve(handles.size());
  for (const std::uint32_t handle : handles) children.push_back(ObjectIdOfHandle(handle));
  return S_OK;
}

HRESULT MtpDevice::GetValues(const std::u16string& objectId, const KeyList* keys, PropertySet& values) {
  values.clear();
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  PropertySet all;
  if (ref.kind == ObjectKind::Device) {
    all = DeviceProperties();
  } else if (ref.kind == ObjectKind::Storage) {
    const Storage* storage = FindStorage(ref.id);
    if (!storage) return kNotFound;
    all = StorageProperties(*storage);
  } else {
    Entry entry;
    if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
    all = ObjectProperties(entry, keys);
  }
  if (!keys) {
    values = std::move(all);
    return S_OK;
  }
  for (const PROPERTYKEY& key : *keys)
    if (const Value* value = FindValue(all, key)) values.emplace_back(key, *value);
  return S_OK;
}

HRESULT MtpDevice::GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                         PropertySet& attributes) {
  attributes.clear();
  PropertySet all;
  if (const HRESULT hr = GetValues(objectId, nullptr, all); FAILED(hr)) return hr;
  if (!FindValue(all, key)) return kNotFound;
  ObjectRef ref;
  ParseObjectId(objectId, ref);
  bool canWrite = false;
  if (ref.kind == ObjectKind::Object && (key == WPD_OBJECT_NAME || key == WPD_OBJECT_ORIGINAL_FILE_NAME)) {
    std::lock_guard lock(session_);
    const auto it = objects_.find(ref.id);
    canWrite = it != objects_.end() && StorageWritable(it->second.storage);
  }
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_FORM, ULONG{WPD_PROPERTY_ATTRIBUTE_FORM_UNSPECIFIED});
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_READ, true);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_WRITE, canWrite);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_DELETE, false);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_FAST_PROPERTY, true);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_VARTYPE, ULONG{wpd::PropertyKeyType(key)});
  return S_OK;
}

HRESULT MtpDevice::SetValues(const std::u16string& objectId, const PropertySet& values, PropertySet& results) {
  results.clear();
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  std::vector<PropertySet> events;
  bool anyFailed = false;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    Entry entry;
    if (ref.kind == ObjectKind::Object)
      if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
    for (const auto& [key, value] : values) {
      HRESULT hr = S_OK;
      if (ref.kind != ObjectKind::Object) {
        hr = E_ACCESSDENIED;  // the device and its storages are what they are
      } else if (key == WPD_OBJECT_NAME || (key == WPD_OBJECT_ORIGINAL_FILE_NAME && !entry.folder())) {
        const std::u16string* text = value.get<std::u16string>();
        std::string name;
        if (!text || !NameToDevice(*text, name)) {
          hr = E_INVALIDARG;
        } else if (name != entry.name) {
          LIBMTP_Clear_Errorstack(device_);
          if (LIBMTP_Set_Object_Filename(device_, entry.handle, name.data()) != 0) {
            hr = Failure();
          } else {
            entry.name = name;
            Remember(entry);
            PropertySet event = ObjectEvent(WPD_EVENT_OBJECT_UPDATED, entry);
            events.push_back(std::move(event));
          }
        }
      } else {
        hr = FindValue(ObjectProperties(entry), key) ? E_ACCESSDENIED : kNotSupported;
      }
      anyFailed |= FAILED(hr);
      results.emplace_back(key, ErrorCode{hr});
    }
  }
  Deliver(std::move(events));
  return anyFailed ? S_FALSE : S_OK;
}

// ---------------------------------------------------------------------------------------------
// Data

HRESULT MtpDevice::GetSupportedResources(const std::u16string& objectId, KeyList& resources) {
  resources.clear();
  PropertySet values;
  if (const HRESULT hr = GetValues(objectId, nullptr, values); FAILED(hr)) return hr;
  if (FindValue(values, WPD_OBJECT_SIZE)) resources.push_back(WPD_RESOURCE_DEFAULT);
  return S_OK;
}

HRESULT MtpDevice::GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                         PropertySet& attributes) {
  attributes.clear();
  PropertySet values;
  if (const HRESULT hr = GetValues(objectId, nullptr, values); FAILED(hr)) return hr;
  const Value* size = FindValue(values, WPD_OBJECT_SIZE);
  if (!size || !(resource == WPD_RESOURCE_DEFAULT)) return kNotSupported;
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_TOTAL_SIZE, *size);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_READ, true);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_WRITE, false);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_DELETE, false);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_OPTIMAL_READ_BUFFER_SIZE, ULONG{kOptimalBufferSize});
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_OPTIMAL_WRITE_BUFFER_SIZE, ULONG{kOptimalBufferSize});
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_FORMAT, *FindValue(values, WPD_OBJECT_FORMAT));
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_DEFAULT);
  return S_OK;
}

HRESULT MtpDevice::OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                                std::unique_ptr<wpd::service::DataReader>& reader, DWORD& optimalBufferSize) {
  reader.reset();
  optimalBufferSize = 0;
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  if (ref.kind != ObjectKind::Object) return kNotSupported;
  Entry entry;
  if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
  if (entry.folder() || !(resource == WPD_RESOURCE_DEFAULT)) return kNotSupported;
  optimalBufferSize = kOptimalBufferSize;
  if (info_.canReadPartially && entry.size <= kPartialLimit) {
    reader = std::make_unique<MtpPartialReader>(shared_from_this(), entry.handle, entry.size);
    return S_OK;
  }
  streaming_ = true;
  lock.unlock();
  reader = std::make_unique<MtpStreamReader>(shared_from_this(), entry.handle, entry.size);
  return S_OK;
}

HRESULT MtpDevice::ReadPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                            std::vector<unsigned char>& data) {
  data.clear();
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  unsigned char* bytes = nullptr;
  unsigned int got = 0;
  LIBMTP_Clear_Errorstack(device_);
  const int result = LIBMTP_GetPartialObject(device_, handle, offset, length, &bytes, &got);
  if (result == 0 && bytes) data.assign(bytes, bytes + std::min(got, length));
  std::free(bytes);
  return result == 0 ? S_OK : Failure();
}

HRESULT MtpDevice::CreateObject(const PropertySet& properties, std::u16string& objectId) {
  objectId.clear();
  const std::u16string* parentId = StringValue(properties, WPD_OBJECT_PARENT_ID);
  const Value* typeValue = FindValue(properties, WPD_OBJECT_CONTENT_TYPE);
  const GUID* type = typeValue ? typeValue->get<GUID>() : nullptr;
  if (!parentId) return E_INVALIDARG;
  // Only folders exist without data on an MTP device.
  if (!type || !(*type == WPD_CONTENT_TYPE_FOLDER)) return kNotSupported;
  const std::u16string* name = StringValue(properties, WPD_OBJECT_NAME);
  if (!name || name->empty()) name = StringValue(properties, WPD_OBJECT_ORIGINAL_FILE_NAME);
  std::string bytes;
  if (!name || !NameToDevice(*name, bytes)) return E_INVALIDARG;
  PropertySet event;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    FolderKey folder;
    if (const HRESULT hr = ResolveFolder(*parentId, folder); FAILED(hr)) return hr;
    if (!StorageWritable(folder.first)) return E_ACCESSDENIED;
    if (!listed_.count(folder))
      if (const HRESULT hr = ListFolder(folder, nullptr); FAILED(hr)) return hr;
    for (const std::uint32_t handle : listed_[folder])
      if (objects_[handle].name == bytes) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    LIBMTP_Clear_Errorstack(device_);
    const std::uint32_t handle = LIBMTP_Create_Folder(device_, bytes.data(), folder.second, folder.first);
    if (handle == 0) return Failure();
    Entry entry;
    entry.handle = handle;
    entry.parent = folder.second;
    entry.storage = folder.first;
    entry.name = bytes;
    entry.type = LIBMTP_FILETYPE_FOLDER;
    entry.modified = std::time(nullptr);
    Remember(entry);
    listed_[folder].push_back(handle);
    listed_[{folder.first, handle}] = {};
    announced_.insert(handle);
    objectId = ObjectIdOfHandle(handle);
    event = ObjectEvent(WPD_EVENT_OBJECT_ADDED, entry);
  }
  Deliver({std::move(event)});
  return S_OK;
}

HRESULT MtpDevice::CreateObjectWithData(const PropertySet& properties,
                                        std::unique_ptr<wpd::service::DataWriter>& writer, DWORD& optimalBufferSize) {
  writer.reset();
  optimalBufferSize = 0;
  const std::u16string* parentId = StringValue(properties, WPD_OBJECT_PARENT_ID);
  if (!parentId) return E_INVALIDARG;
  const Value* typeValue = FindValue(properties, WPD_OBJECT_CONTENT_TYPE);
  if (typeValue && typeValue->get<GUID>() && *typeValue->get<GUID>() == WPD_CONTENT_TYPE_FOLDER) return E_INVALIDARG;
  const std::u16string* name = StringValue(properties, WPD_OBJECT_ORIGINAL_FILE_NAME);
  if (!name || name->empty()) name = StringValue(properties, WPD_OBJECT_NAME);
  NewObject target;
  if (!name || !NameToDevice(*name, target.name)) return E_INVALIDARG;
  const Value* formatValue = FindValue(properties, WPD_OBJECT_FORMAT);
  target.type = FileTypeForNewObject(formatValue ? formatValue->get<GUID>() : nullptr, target.name);
  const Value* modified = FindValue(properties, WPD_OBJECT_DATE_MODIFIED);
  target.modified =
      modified && modified->get<Date>() ? TimeOfOleDate(modified->get<Date>()->value) : std::time(nullptr);
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    FolderKey folder;
    if (const HRESULT hr = ResolveFolder(*parentId, folder); FAILED(hr)) return hr;
    if (!StorageWritable(folder.first)) return E_ACCESSDENIED;
    const Storage* storage = FindStorage(folder.first);
    if (const auto size = AnnouncedSize(FindValue(properties, WPD_OBJECT_SIZE));
        size && storage->free > 0 && *size > storage->free)
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    target.storage = folder.first;
    target.parent = folder.second;
  }
  const int fd = NewStagingFile();
  if (fd < 0) return platform::HResultFromErrno(errno);
  writer = std::make_unique<MtpWriter>(shared_from_this(), std::move(target), fd);
  optimalBufferSize = kOptimalBufferSize;
  return S_OK;
}

HRESULT MtpDevice::SendStaged(const NewObject& target, int fd, std::uint64_t size, std::u16string& objectId) {
  PropertySet event;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    const FolderKey folder{target.storage, target.parent};
    // Devices assign a new object's handle reliably only in a folder listed in this session.
    if (!listed_.count(folder))
      if (const HRESULT hr = ListFolder(folder, nullptr); FAILED(hr)) return hr;
    // Sending over an existing name would mix old and new data on some devices.
    for (const std::uint32_t handle : listed_[folder])
      if (objects_[handle].name == target.name) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    if (::lseek(fd, 0, SEEK_SET) != 0) return platform::HResultFromErrno(errno);
    LIBMTP_file_t* file = LIBMTP_new_file_t();
    file->filename = ::strdup(target.name.c_str());
    file->filesize = size;
    file->parent_id = target.parent;
    file->storage_id = target.storage;
    file->filetype = target.type;
    file->modificationdate = target.modified;
    LIBMTP_Clear_Errorstack(device_);
    if (LIBMTP_Send_File_From_File_Descriptor(device_, fd, file, nullptr, nullptr) != 0) {
      const HRESULT hr = Failure();
      // Whatever part of the object reached the device goes again.
      if (file->item_id != 0 && !lost_ && LIBMTP_Delete_Object(device_, file->item_id) != 0)
        LIBMTP_Clear_Errorstack(device_);
      LIBMTP_destroy_file_t(file);
      return hr;
    }
    Entry entry;
    entry.handle = file->item_id;
    entry.parent = target.parent;
    entry.storage = target.storage;
    entry.name = target.name;
    entry.size = size;
    entry.modified = target.modified;
    entry.type = target.type;
    LIBMTP_destroy_file_t(file);
    Remember(entry);
    listed_[folder].push_back(entry.handle);
    announced_.insert(entry.handle);
    objectId = ObjectIdOfHandle(entry.handle);
    event = ObjectEvent(WPD_EVENT_OBJECT_ADDED, entry);
  }
  Deliver({std::move(event)});
  return S_OK;
}

HRESULT MtpDevice::CreateResource(const PropertySet& attributes, std::unique_ptr<wpd::service::DataWriter>& writer,
                                  DWORD& optimalBufferSize) {
  (void)attributes;
  writer.reset();
  optimalBufferSize = 0;
  return kNotSupported;  // MTP objects carry one data stream, given when they are sent
}

HRESULT MtpDevice::UpdateObject(const std::u16string& objectId, const PropertySet& properties,
                                std::unique_ptr<wpd::service::DataWriter>& writer, DWORD& optimalBufferSize) {
  (void)objectId;
  (void)properties;
  writer.reset();
  optimalBufferSize = 0;
  // Replacing data would mean deleting the object before its new data is safely on the device.
  return kNotSupported;
}

// ---------------------------------------------------------------------------------------------
// Deleting and moving

HRESULT MtpDevice::DeleteTree(const Entry& entry, std::vector<Entry>& removed) {
  if (entry.folder()) {
    std::vector<std::uint32_t> children;
    if (const HRESULT hr = ListFolder({entry.storage, entry.handle}, &children); FAILED(hr)) return hr;
    for (const std::uint32_t handle : children) {
      const Entry child = objects_[handle];
      if (const HRESULT hr = DeleteTree(child, removed); FAILED(hr)) return hr;
    }
  }
  LIBMTP_Clear_Errorstack(device_);
  if (LIBMTP_Delete_Object(device_, entry.handle) != 0) return Failure();
  removed.push_back(entry);
  Forget(entry.handle);
  announced_.insert(entry.handle);
  return S_OK;
}

HRESULT MtpDevice::Delete(const std::u16string& objectId, bool recursive) {
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  std::vector<PropertySet> events;
  HRESULT result;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    if (ref.kind != ObjectKind::Object) return E_ACCESSDENIED;
    Entry entry;
    if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
    if (entry.folder() && !recursive) {
      std::vector<std::uint32_t> children;
      if (const HRESULT hr = ListFolder({entry.storage, entry.handle}, &children); FAILED(hr)) return hr;
      if (!children.empty()) return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
    }
    std::vector<Entry> removed;
    result = DeleteTree(entry, removed);
    for (const Entry& gone : removed)
      events.push_back({{WPD_EVENT_PARAMETER_EVENT_ID, WPD_EVENT_OBJECT_REMOVED},
                        {WPD_OBJECT_ID, ObjectIdOfHandle(gone.handle)},
                        {WPD_OBJECT_PARENT_ID, ParentIdOf(gone)},
                        {WPD_OBJECT_NAME, NameFromDevice(gone.name.c_str())}});
  }
  Deliver(std::move(events));
  return result;
}

HRESULT MtpDevice::Move(const std::u16string& objectId, const std::u16string& destinationFolderId) {
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  PropertySet event;
  {
    std::unique_lock<std::mutex> lock;
    if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
    if (ref.kind != ObjectKind::Object) return E_ACCESSDENIED;
    if (!info_.canMove) return kNotSupported;
    Entry entry;
    if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
    FolderKey destination;
    if (const HRESULT hr = ResolveFolder(destinationFolderId, destination); FAILED(hr)) return hr;
    if (destination == FolderKey{entry.storage, entry.parent}) return S_OK;
    // A folder cannot go into itself or below itself.
    for (std::uint32_t at = destination.second; at != kRoot;) {
      if (at == entry.handle) return E_INVALIDARG;
      const auto it = objects_.find(at);
      if (it == objects_.end()) break;
      at = it->second.parent;
    }
    LIBMTP_Clear_Errorstack(device_);
    if (LIBMTP_Move_Object(device_, entry.handle, destination.first, destination.second) != 0) return Failure();
    Forget(entry.handle);
    entry.storage = destination.first;
    entry.parent = destination.second;
    Remember(entry);
    if (const auto listing = listed_.find(destination); listing != listed_.end())
      listing->second.push_back(entry.handle);
    event = ObjectEvent(WPD_EVENT_OBJECT_UPDATED, entry);
  }
  Deliver({std::move(event)});
  return S_OK;
}

HRESULT MtpDevice::ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) {
  objectId.clear();
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  ObjectRef ref;
  const std::u16string head = persistentId.substr(0, std::min<std::size_t>(9, persistentId.size()));
  if (!ParseObjectId(head, ref) || ref.kind == ObjectKind::Object) {
    if (ParseObjectId(persistentId, ref) && ref.kind == ObjectKind::Device) objectId = persistentId;
    return objectId.empty() ? kNotFound : S_OK;
  }
  if (!FindStorage(ref.id)) return kNotFound;
  if (persistentId.size() == head.size()) {
    objectId = head;
    return S_OK;
  }
  if (persistentId[head.size()] != u'/') return kNotFound;
  // Walk the path one folder at a time, listing only the folders on it.
  FolderKey folder{ref.id, kRoot};
  std::size_t at = head.size() + 1;
  std::uint32_t found = 0;
  while (at <= persistentId.size()) {
    const std::size_t slash = std::min(persistentId.find(u'/', at), persistentId.size());
    const std::string name = platform::ToUtf8(std::u16string_view(persistentId).substr(at, slash - at));
    if (!listed_.count(folder))
      if (const HRESULT hr = ListFolder(folder, nullptr); FAILED(hr)) return hr;
    found = 0;
    for (const std::uint32_t handle : listed_[folder])
      if (objects_[handle].name == name) found = handle;
    if (!found) return kNotFound;
    folder = {ref.id, found};
    at = slash + 1;
  }
  objectId = ObjectIdOfHandle(found);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Capabilities

HRESULT MtpDevice::GetSupportedCommands(KeyList& commands) {
  std::lock_guard lock(session_);
  commands = FileDeviceCommands({.moves = info_.canMove});
  return S_OK;
}

HRESULT MtpDevice::GetCommandOptions(const PROPERTYKEY& command, PropertySet& options) {
  KeyList commands;
  GetSupportedCommands(commands);
  return FileCommandOptions(commands, command, options);
}

HRESULT MtpDevice::GetFunctionalCategories(std::vector<GUID>& categories) {
  categories = {WPD_FUNCTIONAL_CATEGORY_DEVICE, WPD_FUNCTIONAL_CATEGORY_STORAGE};
  return S_OK;
}

HRESULT MtpDevice::GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) {
  objectIds.clear();
  const bool all = category == WPD_FUNCTIONAL_CATEGORY_ALL;
  if (all || category == WPD_FUNCTIONAL_CATEGORY_DEVICE) objectIds.emplace_back(u"DEVICE");
  if (all || category == WPD_FUNCTIONAL_CATEGORY_STORAGE) {
    std::lock_guard lock(session_);
    for (const Storage& storage : storages_) objectIds.push_back(StorageObjectId(storage.id));
  }
  return S_OK;
}

HRESULT MtpDevice::GetSupportedContentTypes(const GUID& category, std::vector<GUID>& contentTypes) {
  contentTypes = FileContentTypes(category);
  return S_OK;
}

HRESULT MtpDevice::GetSupportedFormats(const GUID& contentType, std::vector<GUID>& formats) {
  formats = FileFormats(contentType);
  return S_OK;
}

HRESULT MtpDevice::GetSupportedEvents(std::vector<GUID>& events) {
  events = FileDeviceEvents();
  return S_OK;
}

HRESULT MtpDevice::GetEventOptions(const GUID& event, PropertySet& options) { return FileEventOptions(event, options); }

HRESULT MtpDevice::SendCommand(const PropertySet& parameters, PropertySet& results) {
  (void)parameters;
  results.clear();
  results.emplace_back(WPD_PROPERTY_COMMON_HRESULT, ErrorCode{kNotSupported});
  return kNotSupported;
}

// ---------------------------------------------------------------------------------------------
// Events

void MtpDevice::SetEventSink(wpd::service::EventSink sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(sink);
}

void MtpDevice::StartEvents() {
  {
    std::lock_guard lock(sinkMutex_);
    if (!sink_) return;
  }
  if (eventThread_.joinable()) return;
  queue_ = std::make_shared<EventQueue>();
  stopEvents_ = false;
  eventThread_ = std::thread([this] { EventLoop(); });
}

void MtpDevice::StopEvents() {
  stopEvents_ = true;
  if (eventThread_.joinable()) eventThread_.join();
}

void MtpDevice::EventLoop() {
  using Holder = std::shared_ptr<EventQueue>;
  const Holder queue = queue_;
  // libmtp's callback may run on whichever thread handles USB events, the caller of a
  // transaction included: it only queues. It owns one reference to the queue, so a notification
  // that comes late finds it alive.
  const auto callback = [](int result, LIBMTP_event_t event, uint32_t parameter, void* data) {
    auto* holder = static_cast<Holder*>(data);
    {
      std::lock_guard lock((*holder)->mutex);
      (*holder)->armed = false;
      if (result != 0)
        (*holder)->failed = true;
      else
        (*holder)->events.emplace_back(event, parameter);
    }
    delete holder;
  };
  while (!stopEvents_) {
    bool arm;
    {
      std::lock_guard lock(queue->mutex);
      arm = !queue->armed && !queue->failed;
    }
    {
      // libusb lets one thread at a time handle USB events. A transaction handles its own
      // fastest: were this loop polling meanwhile, every packet of it would wait for a wake-up
      // of this thread (a listing took twice as long). So the loop waits while a call holds the
      // session; that call's own event handling delivers the device's notifications meanwhile.
      std::lock_guard session(session_);
      if (arm && !streaming_) {
        if (!device_ || lost_) break;
        auto* holder = new Holder(queue);
        {
          std::lock_guard lock(queue->mutex);
          queue->armed = true;
        }
        if (LIBMTP_Read_Event_Async(device_, callback, holder) != 0) {
          delete holder;
          std::lock_guard lock(queue->mutex);
          queue->armed = false;
          queue->failed = true;
        }
      }
    }
    timeval wait{0, 200 * 1000};
    int completed = 0;
    LIBMTP_Handle_Events_Timeout_Completed(&wait, &completed);
    std::deque<std::pair<LIBMTP_event_t, std::uint32_t>> events;
    bool failed;
    {
      std::lock_guard lock(queue->mutex);
      events.swap(queue->events);
      failed = queue->failed;
    }
    for (const auto& [event, parameter] : events) HandleEvent(event, parameter);
    if (failed) {
      bool gone;
      {
        std::lock_guard session(session_);
        gone = !StillAttached();
        if (gone) lost_ = true;
      }
      if (gone) {
        RaiseDeviceRemoved();
        break;
      }
      // A device that cannot report events now may again later.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::lock_guard lock(queue->mutex);
      queue->failed = false;
    }
  }
}

void MtpDevice::HandleEvent(LIBMTP_event_t event, std::uint32_t parameter) {
  PropertySet notice;
  {
    std::lock_guard session(session_);
    if (!device_) return;
    Entry entry;
    switch (event) {
      case LIBMTP_EVENT_OBJECT_ADDED:
        if (announced_.erase(parameter)) return;  // this driver's own change, reported already
        if (FAILED(Find(parameter, entry))) return;
        if (const auto listing = listed_.find({entry.storage, entry.parent});
            listing != listed_.end() &&
            std::find(listing->second.begin(), listing->second.end(), parameter) == listing->second.end())
          listing->second.push_back(parameter);
        notice = ObjectEvent(WPD_EVENT_OBJECT_ADDED, entry);
        break;
      case LIBMTP_EVENT_OBJECT_REMOVED: {
        if (announced_.erase(parameter)) return;
        const auto it = objects_.find(parameter);
        if (it == objects_.end()) return;  // never shown to a client
        entry = it->second;
        Forget(parameter);
        notice = ObjectEvent(WPD_EVENT_OBJECT_REMOVED, entry);
        break;
      }
      case LIBMTP_EVENT_NONE: {
        // Some libmtp versions report a changed object as an event without a name; an object
        // this driver knows is read again.
        if (parameter == 0 || !objects_.count(parameter)) return;
        objects_.erase(parameter);
        if (FAILED(Find(parameter, entry))) return;
        notice = ObjectEvent(WPD_EVENT_OBJECT_UPDATED, entry);
        break;
      }
      case LIBMTP_EVENT_STORE_ADDED:
      case LIBMTP_EVENT_STORE_REMOVED:
        (void)ReadStorages();
        notice = {{WPD_EVENT_PARAMETER_EVENT_ID,
                   event == LIBMTP_EVENT_STORE_ADDED ? WPD_EVENT_OBJECT_ADDED : WPD_EVENT_OBJECT_REMOVED},
                  {WPD_OBJECT_ID, StorageObjectId(parameter)},
                  {WPD_OBJECT_PARENT_ID, std::u16string(u"DEVICE")}};
        break;
      default:
        return;
    }
  }
  Deliver({std::move(notice)});
}

PropertySet MtpDevice::ObjectEvent(const GUID& event, const Entry& entry) const {
  return {{WPD_EVENT_PARAMETER_EVENT_ID, event},
          {WPD_OBJECT_ID, ObjectIdOfHandle(entry.handle)},
          {WPD_OBJECT_PARENT_ID, ParentIdOf(entry)},
          {WPD_OBJECT_PERSISTENT_UNIQUE_ID, PersistentIdOf(entry)},
          {WPD_OBJECT_NAME, NameFromDevice(entry.name.c_str())}};
}

void MtpDevice::RaiseDeviceRemoved() {
  PropertySet notice = {{WPD_EVENT_PARAMETER_EVENT_ID, WPD_EVENT_DEVICE_REMOVED},
                        {WPD_OBJECT_ID, std::u16string(u"DEVICE")}};
  Deliver({std::move(notice)});
}

// Called without session_ held: a client's sink may call back into the driver.
void MtpDevice::Deliver(std::vector<PropertySet> events) {
  wpd::service::EventSink sink;
  {
    std::lock_guard lock(sinkMutex_);
    sink = sink_;
  }
  if (sink)
    for (auto& event : events) sink(std::move(event));
}

}  // namespace drivers::mtp
