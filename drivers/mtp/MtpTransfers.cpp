// Reading objects' data and sending new objects.
//
// Data is read a chunk at a time with GetPartialObject (64-bit offsets above 4 GiB), which also
// lets a reader seek, or, for objects it cannot reach (above 4 GiB on a device without the
// 64-bit request, or a device without partial reads), streamed by a producer thread through a
// bounded buffer. New objects are written to an unlinked temporary file and sent at Commit; a
// failed send removes what reached the device.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "drivers/mtp/MtpDevice.h"
#include "drivers/mtp/MtpMapping.h"
#include "drivers/mtp/MtpResults.h"
#include "platform/FileIo.h"
#include "platform/SystemServices.h"

namespace drivers::mtp {

using wpd::driver::Date;
using wpd::driver::FindValue;
using wpd::driver::PropertySet;
using wpd::driver::Value;

namespace {

// What one GetPartialObject fetches: large enough that the transaction's cost vanishes beside
// the data, small enough to keep memory flat.
constexpr std::uint32_t kReadChunk = 4 * 1024 * 1024;
constexpr std::size_t kStreamBuffer = 8 * 1024 * 1024;
// Objects up to this size are read at offsets that fit the 32 bits of every partial read.
constexpr std::uint64_t k32BitReach = 0x100000000ull;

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

// Reads an object a chunk at a time; each chunk is one transaction, so the session stays free
// for other calls between reads. A seek drops the chunk read ahead.
class MtpPartialReader : public wpd::driver::DataReader {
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
  HRESULT Seek(ULONGLONG offset) override {
    offset_ = offset;
    chunk_.clear();
    position_ = 0;
    return S_OK;
  }

 private:
  std::shared_ptr<MtpDevice> device_;
  std::uint32_t handle_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;  // where the next chunk starts
  std::vector<unsigned char> chunk_;
  std::size_t position_ = 0;
};

// Reads an object in one GetObject transaction run by a producer thread, which hands the data
// over through a bounded ring. The session belongs to the transfer until it ends; other calls
// are refused as busy meanwhile rather than wait for a reader that may be their own caller.
class MtpStreamReader : public wpd::driver::DataReader {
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
  // The one transaction delivers the data front to back.
  HRESULT Seek(ULONGLONG) override { return kNotSupported; }

 private:
  // Takes what the transfer delivers into the ring, waiting for room; false once cancelled.
  bool Put(const unsigned char* data, std::uint32_t length, std::uint32_t& taken) {
    std::unique_lock lock(mutex_);
    taken = 0;
    while (taken < length) {
      changed_.wait(lock, [&] { return cancel_ || count_ < ring_.size(); });
      if (cancel_) return false;
      const std::size_t tail = (head_ + count_) % ring_.size();
      const std::size_t n =
          std::min({static_cast<std::size_t>(length - taken), ring_.size() - count_, ring_.size() - tail});
      std::memcpy(ring_.data() + tail, data + taken, n);
      count_ += n;
      taken += static_cast<std::uint32_t>(n);
      changed_.notify_all();
    }
    return true;
  }

  void Produce() {
    std::atomic<bool> cancelled{false};
    const HRESULT hr = device_->ReadWhole(
        handle_,
        [this, &cancelled](const unsigned char* data, std::uint32_t length, std::uint32_t& taken) {
          const bool ok = Put(data, length, taken);
          if (!ok) cancelled = true;
          return ok;
        },
        cancelled);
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
class MtpWriter : public wpd::driver::DataWriter {
 public:
  MtpWriter(std::shared_ptr<MtpDevice> device, MtpDevice::NewObject target, int fd)
      : device_(std::move(device)), target_(std::move(target)), fd_(fd) {}
  ~MtpWriter() override { ::close(fd_); }

  HRESULT Write(const void* buffer, ULONG size, ULONG& written) override {
    written = 0;
    if (FAILED(failure_)) return failure_;
    if (committed_) return E_UNEXPECTED;
    std::size_t done = 0;
    const int error = platform::WriteAll(fd_, buffer, size, done);
    written = static_cast<ULONG>(done);
    if (error) return failure_ = platform::HResultFromErrno(error);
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

}  // namespace

HRESULT MtpDevice::OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                                std::unique_ptr<wpd::driver::DataReader>& reader, DWORD& optimalBufferSize) {
  reader.reset();
  optimalBufferSize = 0;
  ObjectRef ref;
  if (!ParseObjectId(objectId, ref)) return kNotFound;
  std::unique_lock<std::mutex> lock;
  if (const HRESULT hr = Session(lock); FAILED(hr)) return hr;
  if (ref.kind != ObjectKind::Object) return kNotSupported;
  MtpObject entry;
  if (const HRESULT hr = Find(ref.id, entry); FAILED(hr)) return hr;
  if (entry.folder() || !(resource == WPD_RESOURCE_DEFAULT)) return kNotSupported;
  optimalBufferSize = kOptimalBufferSize;
  bool chunked = info_.canReadPartially && entry.size <= k32BitReach;
  if (info_.canReadPartially && entry.size > k32BitReach) {
    if (!partialReadsPast4GiB_) {
      // Asked once a session, by reading the object's last byte: libmtp refuses that itself on
      // a device without the 64-bit partial read. Any other failure leaves the question open
      // and this object to the stream, which reads any device's objects.
      std::vector<unsigned char> last;
      if (transport_->ReadPart(entry.handle, entry.size - 1, 1, last)) {
        partialReadsPast4GiB_ = true;
      } else if (const HRESULT hr = Failure(); hr == kNotSupported) {
        partialReadsPast4GiB_ = false;
      } else if (hr == kNotConnected) {
        return hr;
      }
    }
    chunked = partialReadsPast4GiB_.value_or(false);
  }
  if (chunked) {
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
  return transport_->ReadPart(handle, offset, length, data) ? S_OK : Failure();
}

HRESULT MtpDevice::ReadWhole(std::uint32_t handle, const MtpTransport::DataSink& sink,
                             const std::atomic<bool>& cancelled) {
  std::lock_guard session(session_);
  HRESULT hr = S_OK;
  if (!transport_ || lost_) {
    hr = kNotConnected;
  } else if (!transport_->ReadWhole(handle, sink)) {
    hr = cancelled ? HRESULT_FROM_WIN32(ERROR_CANCELLED) : Failure();
  }
  streaming_ = false;
  return hr;
}

HRESULT MtpDevice::CreateObjectWithData(const PropertySet& properties, std::unique_ptr<wpd::driver::DataWriter>& writer,
                                        DWORD& optimalBufferSize) {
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
    const MtpStorage* storage = FindStorage(folder.first);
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
    if (!objects_.Listing(folder))
      if (const HRESULT hr = ListFolder(folder, nullptr); FAILED(hr)) return hr;
    // Sending over an existing name would mix old and new data on some devices.
    if (objects_.ChildNamed(folder, target.name)) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    if (::lseek(fd, 0, SEEK_SET) != 0) return platform::HResultFromErrno(errno);
    MtpObject entry;
    entry.parent = target.parent;
    entry.storage = target.storage;
    entry.name = target.name;
    entry.size = size;
    entry.modified = target.modified;
    entry.type = target.type;
    if (!transport_->Send(fd, entry, entry.handle)) {
      const HRESULT hr = Failure();
      // Whatever part of the object reached the device goes again.
      if (entry.handle != 0 && !lost_ && !transport_->Delete(entry.handle)) (void)transport_->TakeFailure();
      return hr;
    }
    objects_.Remember(entry);
    objects_.AddToListing(folder, entry.handle);
    announced_.insert(entry.handle);
    objectId = ObjectIdOfHandle(entry.handle);
    event = ObjectEvent(WPD_EVENT_OBJECT_ADDED, entry);
  }
  Deliver({std::move(event)});
  return S_OK;
}

HRESULT MtpDevice::CreateResource(const PropertySet& attributes, std::unique_ptr<wpd::driver::DataWriter>& writer,
                                  DWORD& optimalBufferSize) {
  (void)attributes;
  writer.reset();
  optimalBufferSize = 0;
  return kNotSupported;  // MTP objects carry one data stream, given when they are sent
}

HRESULT MtpDevice::UpdateObject(const std::u16string& objectId, const PropertySet& properties,
                                std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) {
  (void)objectId;
  (void)properties;
  writer.reset();
  optimalBufferSize = 0;
  // Replacing data would mean deleting the object before its new data is safely on the device.
  return kNotSupported;
}

}  // namespace drivers::mtp
