#include "drivers/folder/FolderDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "drivers/DriverTable.h"
#include "drivers/FileDeviceCapabilities.h"
#include "drivers/FileKinds.h"
#include "drivers/folder/FolderWatcher.h"
#include "platform/FileIo.h"
#include "platform/StagedFile.h"
#include "platform/SystemServices.h"

namespace drivers::folder {

using wpd::driver::Date;
using wpd::driver::ErrorCode;
using wpd::driver::FindValue;
using wpd::driver::KeyList;
using wpd::driver::PropertySet;
using wpd::driver::Value;

namespace {

namespace fs = std::filesystem;

// Large enough to keep a disk busy, small enough for steady progress reports.
constexpr DWORD kOptimalBufferSize = 1024 * 1024;

// The descriptors of a batch of calls close once no call came for this long: between one and
// two of these after its last call.
constexpr auto kIdleBeforeClosing = std::chrono::milliseconds(100);
// How long the directory found at its path is believed to be still there while its watch
// reports nothing.
constexpr auto kPathLookedAtAgain = std::chrono::milliseconds(50);
// How long a listing is believed without a watcher that sees every change.
constexpr auto kListingTrusted = std::chrono::seconds(1);
// How long the watcher outlives the last Close, for an Open that follows.
constexpr auto kWatcherKept = std::chrono::seconds(2);
// The deepest folders of a walk keep their descriptors; those further up are opened again.
constexpr std::size_t kHeldListings = 16;
// The most folders listed before the next read-ahead, after walks that went past it unused.
constexpr unsigned kAheadBackoffLimit = 64;

constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens directory, which must be a directory and no link, and makes sure it is the one with
// that identity: the descriptor, or -errno (-ENODEV for another directory).
int OpenRoot(const std::filesystem::path& directory, dev_t dev, ino_t ino) {
  UniqueFd fd(::open(directory.c_str(), kRootFlags));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return -errno;
  if (info.st_dev != dev || info.st_ino != ino) return -ENODEV;
  return fd.Release();
}

// Properties a folder's listing holds: a read of these alone needs no trip to the disk.
bool ListingHolds(const PROPERTYKEY& key) {
  return !(key == WPD_OBJECT_SIZE || key == WPD_OBJECT_DATE_MODIFIED || key == WPD_OBJECT_DATE_CREATED);
}

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
const HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

// A path that does not lead to an object (missing, a link, a FIFO ...) is an unknown object.
HRESULT LookupFailure(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP ? kNotFound : platform::HResultFromErrno(error);
}

std::u16string Text(std::string_view utf8) { return platform::FromUtf8(utf8); }

Date DateOf(const statx_timestamp& t) {
  const timespec ts{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  return Date{platform::FileTimeToOleDate(platform::TimespecToFileTime(ts))};
}

timespec TimespecOf(DATE date) { return platform::FileTimeToTimespec(platform::OleDateToFileTime(date)); }

const std::u16string* StringValue(const PropertySet& set, const PROPERTYKEY& key) {
  const Value* value = FindValue(set, key);
  return value ? value->get<std::u16string>() : nullptr;
}

const GUID* GuidValue(const PropertySet& set, const PROPERTYKEY& key) {
  const Value* value = FindValue(set, key);
  return value ? value->get<GUID>() : nullptr;
}

std::string VCardValue(const std::u16string& text, bool& unicode) {
  std::string out;
  for (const char c : platform::ToUtf8(text)) {
    if (static_cast<unsigned char>(c) >= 0x80) unicode = true;
    if (c == '\\' || c == ';' || c == ',') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c != '\r') out += c;
  }
  return out;
}

// The vCard of a contact created from properties alone.
std::string ContactCard(const PropertySet& properties) {
  std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
  auto line = [&](const char* name, const PROPERTYKEY& key) {
    const std::u16string* text = StringValue(properties, key);
    if (!text || text->empty()) return false;
    bool unicode = false;
    const std::string value = VCardValue(*text, unicode);
    card += name;
    if (unicode) card += ";CHARSET=UTF-8";
    card += ":" + value + "\r\n";
    return true;
  };
  const std::u16string* last = StringValue(properties, WPD_CONTACT_LAST_NAME);
  const std::u16string* first = StringValue(properties, WPD_CONTACT_FIRST_NAME);
  if (last || first) {
    bool unicode = false;
    const std::string n = VCardValue(last ? *last : u"", unicode) + ";" + VCardValue(first ? *first : u"", unicode);
    card += std::string("N") + (unicode ? ";CHARSET=UTF-8" : "") + ":" + n + "\r\n";
  }
  if (!line("FN", WPD_CONTACT_DISPLAY_NAME)) line("FN", WPD_OBJECT_NAME);
  line("TEL;PREF", WPD_CONTACT_PRIMARY_PHONE);
  line("TEL;CELL", WPD_CONTACT_MOBILE_PHONE);
  line("TEL;WORK", WPD_CONTACT_BUSINESS_PHONE);
  line("EMAIL;PREF;INTERNET", WPD_CONTACT_PRIMARY_EMAIL_ADDRESS);
  line("ORG", WPD_CONTACT_COMPANY_NAME);
  card += "END:VCARD\r\n";
  return card;
}

class FolderReader : public wpd::driver::DataReader {
 public:
  FolderReader(UniqueFd fd, ULONGLONG size) : fd_(std::move(fd)), size_(size) {}

  HRESULT Read(void* buffer, ULONG size, ULONG& read) override {
    std::size_t done = 0;
    const int error = platform::ReadFull(fd_.get(), buffer, size, done);
    read = static_cast<ULONG>(done);
    return error ? platform::HResultFromErrno(error) : S_OK;
  }
  ULONGLONG Size() const override { return size_; }
  HRESULT Seek(ULONGLONG offset) override {
    return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ? platform::HResultFromErrno(errno) : S_OK;
  }

 private:
  UniqueFd fd_;
  ULONGLONG size_;
};

}  // namespace

// New data for a file, staged in the target folder (unnamed, or under a hidden temporary name
// where the file system has no unnamed files) and given its name at Commit. Nothing of it is
// visible before, and a writer destroyed without Commit (or one whose writing failed) leaves
// nothing behind.
class FolderWriter : public wpd::driver::DataWriter {
 public:
  struct Target {
    RelativePath parentPath;
    UniqueFd parent;
    std::string name;                     // the file's name after Commit
    std::optional<std::string> replaces;  // the file an update replaces (maybe under another name)
    std::optional<DATE> modified;
  };

  FolderWriter(std::shared_ptr<FolderDevice> device, Target target, platform::StagedFile file)
      : device_(std::move(device)), target_(std::move(target)), file_(std::move(file)) {}

  HRESULT Write(const void* buffer, ULONG size, ULONG& written) override {
    written = 0;
    if (FAILED(failure_)) return failure_;
    if (committed_) return E_UNEXPECTED;
    std::size_t done = 0;
    const int error = platform::WriteAll(file_.fd(), buffer, size, done);
    writeBehind_.Wrote(file_.fd(), done);
    written = static_cast<ULONG>(done);
    return error ? Fail(error) : S_OK;
  }

  HRESULT Commit(std::u16string& objectId) override {
    if (FAILED(failure_)) return failure_;
    if (committed_) return E_UNEXPECTED;
    if (target_.modified) {
      const timespec times[2] = {{0, UTIME_OMIT}, TimespecOf(*target_.modified)};
      if (::futimens(file_.fd(), times) != 0) return Fail(errno);
    }
    // The data is on the medium before its name is: a card pulled out right after the commit
    // holds the old file or the whole new one.
    if (::fdatasync(file_.fd()) != 0) return Fail(errno);

    const RelativePath path = JoinPath(target_.parentPath, target_.name);
    const bool inPlace = target_.replaces && *target_.replaces == target_.name;
    device_->Expect(DiskChange::Added, path);
    if (const int error = file_.Commit(inPlace)) {
      device_->Forget(DiskChange::Added, path);
      // An existing file of that name stays as it was.
      return Fail(error, error == EEXIST && !target_.replaces);
    }
    committed_ = true;
    objectId = ObjectIdForPath(path);
    if (inPlace) {
      device_->Raise(WPD_EVENT_OBJECT_UPDATED, path);
    } else if (target_.replaces) {
      // An update that renames: the new file is in place, now the old one goes.
      const RelativePath old = JoinPath(target_.parentPath, *target_.replaces);
      device_->Expect(DiskChange::Removed, old);
      if (::unlinkat(target_.parent.get(), target_.replaces->c_str(), 0) != 0) {
        device_->Forget(DiskChange::Removed, old);
        std::fprintf(stderr, "folder device: %s stays beside its update %s: %s\n", old.c_str(), path.c_str(),
                     std::strerror(errno));
      } else {
        device_->RememberMove(old, path);
        device_->Raise(WPD_EVENT_OBJECT_REMOVED, old);
      }
      device_->Raise(WPD_EVENT_OBJECT_ADDED, path);
    } else {
      device_->Raise(WPD_EVENT_OBJECT_ADDED, path);
    }
    return S_OK;
  }

 private:
  // Records the failure, removes the staged file and answers the failure's code. A name that
  // exists already is ERROR_FILE_EXISTS for a new file, as an exclusive create gives it.
  HRESULT Fail(int error, bool newFile = false) {
    failure_ = newFile ? HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) : platform::HResultFromErrno(error);
    file_.Discard();
    return failure_;
  }

  std::shared_ptr<FolderDevice> device_;
  Target target_;
  platform::StagedFile file_;
  platform::WriteBehind writeBehind_;
  HRESULT failure_ = S_OK;
  bool committed_ = false;
};

// ---------------------------------------------------------------------------------------------

FolderDevice::FolderDevice(FolderDeviceOptions options)
    : kind_(options.kind), storageFolders_(options.kind == FolderKind::Phone) {
  std::error_code error;
  directory_ = fs::canonical(options.directory, error);
  if (error) throw std::runtime_error("folder device " + options.directory.string() + ": " + error.message());
  // Only to learn the directory's identity: no descriptor is kept until a client uses the device.
  UniqueFd root(::open(directory_.c_str(), kRootFlags));
  struct stat info {};
  if (!root || ::fstat(root.get(), &info) != 0)
    throw std::runtime_error("folder device " + directory_.string() + ": " + std::strerror(errno));
  rootDev_ = info.st_dev;
  rootIno_ = info.st_ino;
  root.Reset();

  facts_ = ReadHardwareFacts(directory_);
  if (!options.vendor.empty()) facts_.vendor = options.vendor;
  if (!options.model.empty()) facts_.model = options.model;
  friendlyName_ = options.friendlyName;
  if (friendlyName_.empty()) friendlyName_ = Text(facts_.label);
  if (friendlyName_.empty()) friendlyName_ = DisplayText(directory_.filename().string());
  if (friendlyName_.empty()) friendlyName_ = DisplayText(directory_.string());

  const std::string path = directory_.string();
  deviceId_ = u"folder:" + (path == "/" ? std::u16string(u"/") : u"/" + ObjectIdForPath(path.substr(1)));
  // A volume keeps its persistent identifiers wherever it is mounted.
  const std::uint64_t tag = PathHash(facts_.uuid.empty() ? path : "uuid:" + facts_.uuid);
  char text[24];
  std::snprintf(text, sizeof text, "%016llx:", static_cast<unsigned long long>(tag));
  persistentPrefix_ = Text(text);
}

FolderDevice::~FolderDevice() {
  {
    std::lock_guard lock(idleMutex_);
    stopCloser_ = true;
  }
  idleWake_.notify_all();
  if (closer_.joinable()) closer_.join();
}

HRESULT FolderDevice::GetManagerString(wpd::driver::ManagerString which, std::u16string& text) {
  using wpd::driver::ManagerString;
  switch (which) {
    case ManagerString::FriendlyName:
      text = friendlyName_;
      return S_OK;
    case ManagerString::Manufacturer:
      text = facts_.vendor.empty() ? u"Generic" : Text(facts_.vendor);
      return S_OK;
    case ManagerString::Description:
      switch (kind_) {
        case FolderKind::Directory:
          text = u"Folder " + Text(directory_.string());
          break;
        case FolderKind::RemovableMedia:
          text = u"Removable disk " + Text(directory_.string());
          break;
        case FolderKind::Phone:
          text = u"Phone mounted by the desktop";
          break;
        case FolderKind::Camera:
          text = u"Camera mounted by the desktop";
          break;
      }
      return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT FolderDevice::CheckConnected() {
  NoteUse();
  const std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  // Listings are believed for the rest of this batch only when the watcher has told everything
  // that happened on disk so far; otherwise what they hold may be gone already.
  watcherCaughtUp_ = !watcher_ || watcher_->UpToDate();
  // Moving the directory queues a notification on its watch before the move returns, and
  // removing it one on the watch of the folder it lies in (without that watch: a removed
  // directory has no links left, even while it is held open). With neither, the directory
  // found at its path a moment ago is still the device; a change above it (a parent renamed, a
  // mount over it or a lazy unmount) is seen by the look at the path, made at the next check
  // after kPathLookedAtAgain.
  struct stat held {};
  if (watcher_ && watcherCaughtUp_ && root_ && !recheck_ && at - pathLookedAt_ < kPathLookedAtAgain &&
      (watcher_->ReportsRemoval() || (::fstat(root_.get(), &held) == 0 && held.st_nlink > 0))) {
    checkDue_ = false;
    return S_OK;
  }
  struct stat now {};
  // lstat: a link put in the directory's place is no directory of the device.
  if (::lstat(directory_.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return Disconnected();
  if (now.st_dev != rootDev_ || now.st_ino != rootIno_) {
    // Another directory stands at the path. While a client works with the device that is the
    // device gone, not a new one to follow. Otherwise the card is back, or the folder was made
    // anew; a mount's device comes back only as a mount again, not as the empty directory below it.
    if (sessions_ > 0) return Disconnected();
    if (kind_ != FolderKind::Directory) {
      struct stat above {};
      if (::stat((directory_ / "..").c_str(), &above) != 0 || above.st_dev == now.st_dev) return Disconnected();
    }
    UniqueFd fresh(OpenRoot(directory_, now.st_dev, now.st_ino));
    if (!fresh) return Disconnected();
    watcher_.reset();  // kept from the last Open, it watches the directory that went
    root_ = std::move(fresh);
    rootDev_ = now.st_dev;
    rootIno_ = now.st_ino;
    rootGoneReported_ = false;
    ++changes_;
  }
  recheck_ = false;
  checkDue_ = false;
  if (!root_) {
    root_.Reset(OpenRoot(directory_, rootDev_, rootIno_));
    if (!root_) return Disconnected();
  }
  pathLookedAt_ = at;
  return S_OK;
}

HRESULT FolderDevice::Disconnected() {
  ReleaseDescriptors();
  ++changes_;  // what was listed may be another tree's when the directory comes back
  return kNotConnected;
}

void FolderDevice::NoteUse() {
  // No clock is read here: calls come object after object, and the closer looks at the mark.
  used_.store(true, std::memory_order_relaxed);
  if (holding_.load(std::memory_order_relaxed)) return;
  holding_ = true;
  std::lock_guard lock(idleMutex_);
  if (!closer_.joinable()) closer_ = std::thread([this] { CloseWhenIdle(); });
  idleWake_.notify_all();
}

void FolderDevice::CloseWhenIdle() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(idleMutex_);
  // The batch is over once a whole moment went by without a call marking the device used.
  Clock::time_point since = Clock::now();
  while (!stopCloser_) {
    if (watcherKeptSince_ && Clock::now() >= *watcherKeptSince_ + kWatcherKept) {
      watcherKeptSince_.reset();
      lock.unlock();
      std::unique_ptr<FolderWatcher> kept;
      {
        std::lock_guard device(mutex());
        if (sessions_ == 0) kept = std::move(watcher_);
      }
      kept.reset();  // its thread ends here, with the driver's lock free
      lock.lock();
      continue;
    }
    if (!holding_) {
      if (watcherKeptSince_)
        idleWake_.wait_until(lock, *watcherKeptSince_ + kWatcherKept);
      else
        idleWake_.wait(lock);
      since = Clock::now();
      continue;
    }
    if (Clock::now() < since + kIdleBeforeClosing) {
      idleWake_.wait_until(lock, since + kIdleBeforeClosing);
      continue;
    }
    since = Clock::now();
    if (used_.exchange(false)) continue;  // calls came during the moment: the batch goes on
    lock.unlock();
    // A call going on holds the driver's lock: its batch is not over.
    bool busy = true;
    if (mutex().try_lock()) {
      busy = false;
      if (!used_) {
        ReleaseDescriptors();
        holding_ = false;
      }
      mutex().unlock();
    }
    lock.lock();
    if (busy) idleWake_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void FolderDevice::ReleaseDescriptors() {
  readAhead_.Drop();
  root_.Reset();
  for (Listing& listing : listings_) listing.fd.Reset();
  lastFolder_.fd.Reset();
}

HRESULT FolderDevice::Open(bool readWrite) {
  std::lock_guard lock(mutex());
  if (const HRESULT hr = CheckConnected(); FAILED(hr)) return hr;
  struct statvfs volume {};
  const bool readOnlyVolume = ::fstatvfs(root_.get(), &volume) == 0 && (volume.f_flag & ST_RDONLY);
  writable_ = !readOnlyVolume && ::faccessat(root_.get(), ".", W_OK, AT_EACCESS) == 0;
  if (readWrite && !writable_) return E_ACCESSDENIED;
  if (++sessions_ == 1) {
    {
      std::lock_guard idle(idleMutex_);
      watcherKeptSince_.reset();
    }
    StartWatching();
    // Changes from now on are raised; those the watcher saw before are not.
    std::lock_guard raising(raiseMutex_);
    opened_ = true;
  }
  return S_OK;
}

void FolderDevice::Close() {
  std::lock_guard lock(mutex());
  if (sessions_ > 0 && --sessions_ == 0) {
    {
      // No change is raised once Close returns.
      std::lock_guard raising(raiseMutex_);
      opened_ = false;
    }
    readAhead_.Stop();
    ReleaseDescriptors();  // nobody uses the device: nothing of it stays open
    if (watcher_) {
      // The watcher stays for a moment, for the next Open (a program often opens a device again
      // right away); the closer lets go of it once that moment has passed.
      {
        std::lock_guard idle(idleMutex_);
        watcherKeptSince_ = std::chrono::steady_clock::now();
        if (!closer_.joinable()) closer_ = std::thread([this] { CloseWhenIdle(); });
      }
      idleWake_.notify_all();
    }
  }
}

void FolderDevice::SetEventSink(wpd::driver::EventSink sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(sink);
}

void FolderDevice::StartWatching() {
  {
    std::lock_guard lock(sinkMutex_);
    if (!sink_) return;
  }
  // The watcher of the last Open goes on when it watches this very directory, has missed
  // nothing and has told everything it saw.
  if (watcher_ && watcherSound_ && watchedDev_ == rootDev_ && watchedIno_ == rootIno_ && watcher_->UpToDate()) return;
  watcher_.reset();
  watcherSound_ = true;
  watchedDev_ = rootDev_;
  watchedIno_ = rootIno_;
  // Walking a desktop mount of a phone means a trip to the phone per folder: only its top is
  // watched.
  const bool deep = FileSystemName(root_.get()) != "FUSE";
  try {
    watcher_ = std::make_unique<FolderWatcher>(
        root_.get(), [directory = directory_, dev = rootDev_, ino = rootIno_] { return OpenRoot(directory, dev, ino); },
        deep, directory_.string(), [this](DiskChange change, const RelativePath& path) { OnDiskChange(change, path); });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "folder device %s: no events for changes on disk: %s\n", directory_.c_str(), error.what());
  }
}

void FolderDevice::Expect(DiskChange change, const RelativePath& path) {
  ++changes_;
  if (watcher_) watcher_->Expect(change, path);
}

void FolderDevice::Forget(DiskChange change, const RelativePath& path) {
  if (watcher_) watcher_->Forget(change, path);
}

void FolderDevice::OnDiskChange(DiskChange change, const RelativePath& path) {
  ++changes_;
  if (change == DiskChange::RootGone || change == DiskChange::Unknown) watcherSound_ = false;
  if (change == DiskChange::RootGone) recheck_ = true;
  // While no client has the device open, changes only make what was listed stale.
  std::lock_guard raising(raiseMutex_);
  if (!opened_) return;
  switch (change) {
    case DiskChange::Added:
      return Raise(WPD_EVENT_OBJECT_ADDED, path);
    case DiskChange::Removed:
      return Raise(WPD_EVENT_OBJECT_REMOVED, path);
    case DiskChange::Updated:
      return Raise(WPD_EVENT_OBJECT_UPDATED, path);
    case DiskChange::RootGone:
      if (!rootGoneReported_.exchange(true)) Raise(WPD_EVENT_DEVICE_REMOVED, path);
      return;
    case DiskChange::Unknown:
      // Changes went by unseen: clients read the device again.
      return Raise(WPD_EVENT_DEVICE_RESET, path);
  }
}

void FolderDevice::Raise(const GUID& event, const RelativePath& path) {
  ++changes_;
  PropertySet parameters;
  parameters.emplace_back(WPD_EVENT_PARAMETER_EVENT_ID, event);
  if (event == WPD_EVENT_DEVICE_REMOVED || event == WPD_EVENT_DEVICE_RESET) {
    parameters.emplace_back(WPD_OBJECT_ID, std::u16string(kDeviceId));
  } else {
    const std::u16string id = ObjectIdForPath(path);
    parameters.emplace_back(WPD_OBJECT_ID, id);
    // A storage of a phone, come or gone, sits right below the device.
    const std::string_view parent = ParentPath(path);
    const bool storage = storageFolders_ && !path.empty() && parent.empty();
    parameters.emplace_back(WPD_OBJECT_PARENT_ID, storage ? std::u16string(kDeviceId) : ObjectIdForPath(parent));
    parameters.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, PersistentIdOf(id));
    parameters.emplace_back(WPD_OBJECT_NAME, DisplayText(BaseName(path)));
  }
  wpd::driver::EventSink sink;
  {
    std::lock_guard lock(sinkMutex_);
    sink = sink_;
  }
  if (sink) sink(std::move(parameters));
}

std::u16string FolderDevice::PersistentIdOf(const std::u16string& objectId) const {
  std::u16string persistent;
  persistent.reserve(persistentPrefix_.size() + objectId.size());
  persistent += persistentPrefix_;
  persistent += objectId;
  return persistent;
}

void FolderDevice::RememberMove(const RelativePath& from, const RelativePath& to) {
  for (auto& [old, now] : moved_)
    if (IsSameOrBelow(now, from)) now = to + now.substr(from.size());
  moved_.erase(to);
  moved_[from] = to;
}

std::optional<RelativePath> FolderDevice::Resolve(const std::u16string& objectId) const {
  RelativePath path;
  if (!PathForObjectId(objectId, path)) return std::nullopt;
  return path;
}

HRESULT FolderDevice::Locate(const std::u16string& objectId, Located& object) {
  if (const HRESULT hr = CheckConnected(); FAILED(hr)) return hr;
  // An object of a folder listed in this batch is found from that folder's descriptor.
  if (const Listed listed = FindListed(objectId); listed.entry) {
    const int folder = ListingFd(*listed.listing);
    const int parent = folder < 0 ? -1 : ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (parent >= 0) {
      object.parent.Reset(parent);
      object.path = JoinPath(listed.listing->folder, listed.entry->name);
      if (::statx(parent, listed.entry->name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                  &object.info) == 0 &&
          (object.type = TypeOf(object.info.stx_mode)) != EntryType::Other)
        return S_OK;
    }
  }
  std::optional<RelativePath> path = Resolve(objectId);
  if (!path) return kNotFound;
  auto find = [&](const RelativePath& candidate) -> int {
    object.path = candidate;
    if (candidate.empty()) {
      object.parent.Reset();
      if (::statx(root_.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &object.info) != 0) return errno;
      object.type = EntryType::Directory;
      return 0;
    }
    const int parent = OpenDirectoryBelow(root_.get(), ParentPath(candidate));
    if (parent < 0) return -parent;
    object.parent.Reset(parent);
    const std::string name(BaseName(candidate));
    if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &object.info) != 0)
      return errno;
    object.type = TypeOf(object.info.stx_mode);
    return object.type == EntryType::Other ? ENOENT : 0;
  };
  int error = find(*path);
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
    // Renamed or moved through this device: the old identifier still names the object.
    for (RelativePath prefix = *path; !prefix.empty(); prefix = RelativePath(ParentPath(prefix))) {
      const auto moved = moved_.find(prefix);
      if (moved == moved_.end()) continue;
      error = find(moved->second + path->substr(prefix.size()));
      break;
    }
  }
  return error == 0 ? S_OK : LookupFailure(error);
}

HRESULT FolderDevice::LocateContent(const std::u16string& objectId, HRESULT refusal, Located& object) {
  if (objectId == kDeviceId || objectId == kStorageId) {
    if (const HRESULT hr = CheckConnected(); FAILED(hr)) return hr;
    return refusal;
  }
  if (const HRESULT hr = Locate(objectId, object); FAILED(hr)) return hr;
  return IsStorageFolder(object) ? refusal : S_OK;
}

bool FolderDevice::IsStorageFolder(const Located& object) const {
  return storageFolders_ && object.type == EntryType::Directory && !object.path.empty() &&
         object.path.find('/') == RelativePath::npos;
}

std::u16string FolderDevice::StorageOf(const RelativePath& path) const {
  if (!storageFolders_) return std::u16string(kStorageId);
  return ObjectIdForPath(path.substr(0, path.find('/')));
}

HRESULT FolderDevice::LocateFolder(const std::u16string& folderId, RelativePath& path, UniqueFd& fd) {
  if (folderId == kDeviceId) return E_INVALIDARG;  // objects live in the storage
  Located folder;
  if (const HRESULT hr = Locate(folderId, folder); FAILED(hr)) return hr;
  if (folder.type != EntryType::Directory) return E_INVALIDARG;
  const int opened = folder.path.empty() ? OpenDirectoryBelow(root_.get(), "")
                                         : OpenDirectoryAt(folder.parent.get(), std::string(BaseName(folder.path)));
  if (opened < 0) return LookupFailure(-opened);
  path = folder.path;
  fd.Reset(opened);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Properties

PropertySet FolderDevice::DeviceProperties() const {
  ULONG type = WPD_DEVICE_TYPE_GENERIC;
  std::u16string protocol = u"File system";
  std::u16string model = facts_.model.empty() ? u"Folder" : Text(facts_.model);
  if (kind_ == FolderKind::RemovableMedia) protocol = u"Mass Storage";
  const bool desktopMount = kind_ == FolderKind::Phone || kind_ == FolderKind::Camera;
  if (desktopMount && facts_.model.empty()) model = friendlyName_;
  if (kind_ == FolderKind::Phone) type = WPD_DEVICE_TYPE_PHONE, protocol = u"MTP (desktop mount)";
  if (kind_ == FolderKind::Camera) type = WPD_DEVICE_TYPE_CAMERA, protocol = u"PTP (desktop mount)";
  const FILETIME now = platform::TimespecToFileTime(timespec{std::time(nullptr), 0});
  PropertySet set;
  set.emplace_back(WPD_OBJECT_ID, std::u16string(kDeviceId));
  set.emplace_back(WPD_OBJECT_PARENT_ID, std::u16string());
  set.emplace_back(WPD_OBJECT_NAME, friendlyName_);  // what a tree shows as its top node
  set.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, PersistentIdOf(std::u16string(kDeviceId)));
  set.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
  set.emplace_back(WPD_OBJECT_FORMAT, WPD_OBJECT_FORMAT_PROPERTIES_ONLY);
  set.emplace_back(WPD_FUNCTIONAL_OBJECT_CATEGORY, WPD_FUNCTIONAL_CATEGORY_DEVICE);
  set.emplace_back(WPD_DEVICE_FRIENDLY_NAME, friendlyName_);
  set.emplace_back(WPD_DEVICE_MANUFACTURER, facts_.vendor.empty() ? std::u16string(u"Generic") : Text(facts_.vendor));
  set.emplace_back(WPD_DEVICE_MODEL, model);
  set.emplace_back(WPD_DEVICE_FIRMWARE_VERSION, Text(facts_.revision));
  set.emplace_back(WPD_DEVICE_SERIAL_NUMBER, Text(facts_.serial.empty() ? facts_.uuid : facts_.serial));
  set.emplace_back(WPD_DEVICE_PROTOCOL, protocol);
  set.emplace_back(WPD_DEVICE_TYPE, type);
  // A folder or a card runs on the computer's power; what powers a phone or a camera behind a
  // desktop mount is not known here.
  if (!desktopMount) {
    set.emplace_back(WPD_DEVICE_POWER_SOURCE, ULONG{1});
    set.emplace_back(WPD_DEVICE_POWER_LEVEL, ULONG{100});
  }
  set.emplace_back(WPD_DEVICE_TRANSPORT,
                   ULONG{facts_.removable ? WPD_DEVICE_TRANSPORT_USB : WPD_DEVICE_TRANSPORT_UNSPECIFIED});
  set.emplace_back(WPD_DEVICE_DATETIME, Date{platform::FileTimeToOleDate(now)});
  return set;
}

PropertySet FolderDevice::StorageProperties(const std::u16string& id, const std::u16string& name, int fd,
                                            const RelativePath& path) const {
  PropertySet set;
  set.emplace_back(WPD_OBJECT_ID, id);
  set.emplace_back(WPD_OBJECT_PARENT_ID, std::u16string(kDeviceId));
  set.emplace_back(WPD_OBJECT_NAME, name);
  set.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, PersistentIdOf(id));
  set.emplace_back(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
  set.emplace_back(WPD_OBJECT_FORMAT, WPD_OBJECT_FORMAT_PROPERTIES_ONLY);
  set.emplace_back(WPD_FUNCTIONAL_OBJECT_CATEGORY, WPD_FUNCTIONAL_CATEGORY_STORAGE);
  set.emplace_back(WPD_STORAGE_TYPE,
                   ULONG{kind_ == FolderKind::Directory && !facts_.removable ? WPD_STORAGE_TYPE_FIXED_RAM
                                                                             : WPD_STORAGE_TYPE_REMOVABLE_RAM});
  const std::string fileSystem = FileSystemName(fd);
  set.emplace_back(WPD_STORAGE_FILE_SYSTEM_TYPE, Text(fileSystem));
  // Of a phone's storage folder, the desktop's mount reports that storage's own size.
  struct statvfs volume {};
  if (::fstatvfs(fd, &volume) == 0) {
    set.emplace_back(WPD_STORAGE_CAPACITY, ULONGLONG{volume.f_blocks} * volume.f_frsize);
    set.emplace_back(WPD_STORAGE_FREE_SPACE_IN_BYTES, ULONGLONG{volume.f_bavail} * volume.f_frsize);
  }
  if (fileSystem.starts_with("FAT")) set.emplace_back(WPD_STORAGE_MAX_OBJECT_SIZE, ULONGLONG{0xFFFFFFFFull});
  set.emplace_back(WPD_STORAGE_DESCRIPTION, Text((path.empty() ? directory_ : directory_ / path).string()));
  if (!facts_.uuid.empty()) set.emplace_back(WPD_STORAGE_SERIAL_NUMBER, Text(facts_.uuid));
  set.emplace_back(WPD_STORAGE_ACCESS_CAPABILITY,
                   ULONG{writable_ ? WPD_STORAGE_ACCESS_CAPABILITY_READWRITE
                                   : WPD_STORAGE_ACCESS_CAPABILITY_READ_ONLY_WITHOUT_OBJECT_DELETION});
  return set;
}

struct FolderDevice::ObjectFacts {
  explicit ObjectFacts(const Located& located)
      : object(located), name(BaseName(located.path)), file(located.type == EntryType::File) {}
  // An entry of a listing: its name, its identifier and its folder's are known already, and its
  // display text too when the name stands for itself in the identifier (else plainName is empty).
  ObjectFacts(const Located& located, std::string_view listedName, std::u16string_view plainName,
              const std::u16string& knownId, const std::u16string& knownParentId)
      : object(located),
        name(listedName),
        file(located.type == EntryType::File),
        plainName(plainName),
        knownId(&knownId),
        knownParentId(&knownParentId) {}
  const std::u16string& Id() {
    if (knownId) return *knownId;
    if (id.empty()) id = ObjectIdForPath(object.path);
    return id;
  }
  std::u16string ParentId() const { return knownParentId ? *knownParentId : ObjectIdForPath(ParentPath(object.path)); }
  const FileKind& Kind() {
    if (!kind) kind = FileKindOf(name);
    return *kind;
  }

  const Located& object;
  const std::string_view name;  // of the object's path
  const bool file;
  const std::u16string_view plainName;

 private:
  const std::u16string* knownId = nullptr;
  const std::u16string* knownParentId = nullptr;
  std::u16string id;  // empty until asked: no object has an empty identifier
  std::optional<FileKind> kind;
};

bool FolderDevice::ObjectProperty(ObjectFacts& facts, const PROPERTYKEY& key, Value& value) const {
  const Located& object = facts.object;
  const std::string_view name = facts.name;
  const bool file = facts.file;
  if (key == WPD_OBJECT_ID) {
    value = facts.Id();
  } else if (key == WPD_OBJECT_PARENT_ID) {
    value = facts.ParentId();
  } else if (key == WPD_OBJECT_NAME || (file && key == WPD_OBJECT_ORIGINAL_FILE_NAME)) {
    value = facts.plainName.empty() ? DisplayText(name) : std::u16string(facts.plainName);
  } else if (key == WPD_OBJECT_PERSISTENT_UNIQUE_ID) {
    value = PersistentIdOf(facts.Id());
  } else if (key == WPD_OBJECT_CONTENT_TYPE) {
    value = file ? facts.Kind().contentType : WPD_CONTENT_TYPE_FOLDER;
  } else if (key == WPD_OBJECT_FORMAT) {
    value = file ? facts.Kind().format : WPD_OBJECT_FORMAT_PROPERTIES_ONLY;
  } else if (file && key == WPD_OBJECT_SIZE) {
    value = ULONGLONG{object.info.stx_size};
  } else if (key == WPD_OBJECT_DATE_MODIFIED) {
    value = DateOf(object.info.stx_mtime);
  } else if (key == WPD_OBJECT_DATE_CREATED) {
    // Without a recorded birth time the last change is the earliest time known.
    const bool hasBirth = (object.info.stx_mask & STATX_BTIME) != 0;
    value = DateOf(hasBirth ? object.info.stx_btime : object.info.stx_mtime);
  } else if (key == WPD_OBJECT_ISHIDDEN) {
    value = !name.empty() && name[0] == '.';
  } else if (key == WPD_OBJECT_ISSYSTEM) {
    value = false;
  } else if (key == WPD_OBJECT_CAN_DELETE) {
    value = writable_;
  } else if (key == WPD_OBJECT_CONTAINER_FUNCTIONAL_OBJECT_ID) {
    value = StorageOf(object.path);
  } else {
    return false;
  }
  return true;
}

void FolderDevice::ObjectProperties(ObjectFacts& facts, const KeyList* keys, PropertySet& set) const {
  // Every property of a content object, in the order a full read lists them.
  static const KeyList kAll = {
      WPD_OBJECT_ID,
      WPD_OBJECT_PARENT_ID,
      WPD_OBJECT_NAME,
      WPD_OBJECT_ORIGINAL_FILE_NAME,
      WPD_OBJECT_PERSISTENT_UNIQUE_ID,
      WPD_OBJECT_CONTENT_TYPE,
      WPD_OBJECT_FORMAT,
      WPD_OBJECT_SIZE,
      WPD_OBJECT_DATE_MODIFIED,
      WPD_OBJECT_DATE_CREATED,
      WPD_OBJECT_ISHIDDEN,
      WPD_OBJECT_ISSYSTEM,
      WPD_OBJECT_CAN_DELETE,
      WPD_OBJECT_CONTAINER_FUNCTIONAL_OBJECT_ID,
  };
  set.clear();
  set.reserve(keys ? keys->size() : kAll.size());
  // Each value is made where it stays.
  for (const PROPERTYKEY& key : keys ? *keys : kAll) {
    set.emplace_back(key, Value());
    if (!ObjectProperty(facts, key, set.back().second)) set.pop_back();
  }
}

FolderDevice::Listed FolderDevice::FindListed(const std::u16string& objectId) {
  if (listings_.empty() || !watcherCaughtUp_ || recheck_ || listingsChanges_ != changes_) return {};
  // Read while every folder was watched, a listing shows any change at once; otherwise it is
  // trusted for a moment only.
  auto found = [&](Listing& listing, const DirectoryEntry* entry) {
    if (!entry || (!listing.watched && std::chrono::steady_clock::now() - listing.taken >= kListingTrusted))
      return Listed{};
    lastFound_ = &listing;
    lastFoundListings_ = listingsMade_;
    return Listed{&listing, entry};
  };
  // A walk asks for an object's children right after its name, and then for the next object of
  // the same folder: one compare of the text.
  if (lastFound_ && lastFoundListings_ == listingsMade_)
    if (const DirectoryEntry* entry = lastFound_->FindAtCursor(objectId)) return found(*lastFound_, entry);
  std::uint64_t hash = 0;
  if (!HashInId(objectId, hash)) return {};
  // Only the listing of the object's own folder can hold it: the one whose identifiers start
  // with everything up to the identifier's last "/". Each listing lies below the one before, so
  // the lengths of their prefixes tell them apart without comparing any text; the walk is
  // mostly in the folder listed last.
  const std::size_t slash = objectId.rfind(u'/', objectId.size() - 17);  // before the hash, which HashInId found
  const std::size_t length = slash == std::u16string::npos ? 0 : slash + 1;
  for (auto listing = listings_.rbegin(); listing != listings_.rend(); ++listing) {
    const std::u16string& prefix = listing->ids.Prefix();
    if (prefix.size() != length) continue;
    if (std::memcmp(objectId.data(), prefix.data(), length * sizeof(char16_t)) != 0) return {};
    return found(*listing, listing->Find(objectId, hash));
  }
  return {};
}

int FolderDevice::ListingFd(Listing& listing) {
  if (listing.fd) return listing.fd.get();
  if (!root_) return -ENODEV;  // the batch is over: the caller checks the device again first
  // The listings are the folders above the one listed last, top first: the nearest open one
  // above this one is the way in.
  auto at = std::find_if(listings_.rbegin(), listings_.rend(), [&](const Listing& l) { return &l == &listing; });
  auto above = std::find_if(at, listings_.rend(), [](const Listing& l) { return bool(l.fd); });
  int base = root_.get();
  std::string_view below = listing.folder;
  if (above != listings_.rend()) {
    base = above->fd.get();
    below = below.substr(above->folder.empty() ? 0 : above->folder.size() + 1);
  }
  const int fd = OpenDirectoryBelow(base, below);
  if (fd >= 0) listing.fd.Reset(fd);
  return fd;
}

FolderDevice::ReadStart FolderDevice::BeginRead() const {
  return {changes_, std::chrono::steady_clock::now(), watcher_ && watcher_->Complete()};
}

FolderDevice::Listing& FolderDevice::KeepListing(Listing&& kept, const ReadStart& start) {
  if (listingsChanges_ != start.changes) listings_.clear();
  // A change while the folder was read leaves the listings stale at once.
  listingsChanges_ = start.changes;
  ++listingsMade_;
  // A walk comes back to a folder after each of its subfolders: the listings of the folders
  // above the new one stay, the others go. Each listing lies below the one before it.
  while (!listings_.empty() &&
         (listings_.back().folder == kept.folder || !IsSameOrBelow(kept.folder, listings_.back().folder)))
    listings_.pop_back();
  Listing& listing = listings_.emplace_back(std::move(kept));
  listing.taken = start.at;
  listing.watched = start.watched;
  // A deep walk keeps only its lowest folders open.
  std::size_t held = 0;
  for (auto above = listings_.rbegin(); above != listings_.rend(); ++above)
    if (above->fd && ++held > kHeldListings) above->fd.Reset();
  return listing;
}

FolderDevice::Ahead FolderDevice::TakeReadAhead(const std::u16string& parentId, std::vector<std::u16string>& children) {
  if (!readAhead_.Active()) return Ahead::None;
  // Believed as a listing read when the read-ahead started: nothing changed since, this batch's
  // check found the watcher caught up, and every folder was watched then or that is a moment ago.
  auto believed = [&] {
    return watcherCaughtUp_ && !recheck_ && changes_ == aheadStart_.changes &&
           (aheadStart_.watched || std::chrono::steady_clock::now() - aheadStart_.at < kListingTrusted);
  };
  if (!believed()) {
    readAhead_.Drop();
    return Ahead::None;
  }
  const std::unique_ptr<FolderReadAhead::Ready> ready = readAhead_.Take(parentId);
  if (!ready) {
    // The walk went elsewhere. When it took nothing of what was read ahead it does not go depth
    // first, and the next read-aheads wait longer each time.
    if (aheadTakes_ == 0) aheadPause_ = aheadBackoff_ = std::min(2 * aheadBackoff_ + 1, kAheadBackoffLimit);
    readAhead_.Drop();
    return Ahead::None;
  }
  if (ready->failed) return Ahead::ReadHere;
  if (!believed()) {  // changed while the folder was waited for
    readAhead_.Drop();
    return Ahead::None;
  }
  ++aheadTakes_;
  aheadBackoff_ = 0;
  ready->listing.Hold(std::move(ready->entries));
  const Listing& listing = KeepListing(std::move(ready->listing), aheadStart_);
  children.reserve(listing.entries.size());
  for (std::size_t i = 0; i < listing.entries.size(); ++i) children.emplace_back(listing.IdAt(i));
  return Ahead::Taken;
}

void FolderDevice::StartReadAhead() {
  // Only for a client that has the device open: the thread ends with its Close.
  if (sessions_ == 0 || listings_.empty() || !root_) return;
  if (aheadPause_ > 0) {
    --aheadPause_;
    return;
  }
  // The folder listed last and the folders right above it, each the parent of the next: a walk
  // that goes depth first comes to their subfolders after it, in turn.
  // Those still believed: what is read ahead is believed as the oldest of them.
  const Listing& last = listings_.back();
  std::vector<const Listing*> walk{&last};
  aheadStart_ = {listingsChanges_, last.taken, last.watched};
  const auto now = std::chrono::steady_clock::now();
  for (auto above = std::next(listings_.rbegin()); above != listings_.rend(); ++above) {
    if (walk.back()->folder.empty() || ParentPath(walk.back()->folder) != above->folder) break;
    if (!above->watched && now - above->taken >= kListingTrusted) break;
    walk.push_back(&*above);
    aheadStart_.at = std::min(aheadStart_.at, above->taken);
    aheadStart_.watched = aheadStart_.watched && above->watched;
  }
  std::reverse(walk.begin(), walk.end());
  if (!readAhead_.Start(walk, root_.get())) return;
  aheadTakes_ = 0;
}

HRESULT FolderDevice::EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) {
  std::lock_guard lock(mutex());
  children.clear();
  const bool checkFirst = checkDue_ || recheck_ || !root_;
  if (checkFirst)
    if (const HRESULT hr = CheckConnected(); FAILED(hr)) return hr;
  Listed listed = FindListed(parentId);
  if (listed.entry && listed.entry->type == EntryType::File) return S_OK;  // a file has no children
  if (!checkFirst) {
    if (const HRESULT hr = CheckConnected(); FAILED(hr)) return hr;
    if (listingsChanges_ != changes_) listed = {};  // the check found the tree changed
  }
  // What is read from here on is believed only while nothing changes from now.
  const ReadStart start = BeginRead();
  // The storages of a phone are the folders at the top of its directory.
  const bool storages = parentId == kDeviceId;
  if (storages && !storageFolders_) {
    children.emplace_back(kStorageId);
    return S_OK;
  }
  RelativePath path;
  UniqueFd directory;
  Ahead ahead = Ahead::None;
  if (listed.entry && listed.entry->type == EntryType::Directory) {
    ahead = TakeReadAhead(parentId, children);
    if (ahead == Ahead::Taken) return S_OK;
    // A folder of a listing opens from the listed folder: one step, however deep it lies.
    if (const int above = ListingFd(*listed.listing); above >= 0) {
      const int opened = OpenDirectoryAt(above, listed.entry->name);
      if (opened >= 0) {
        directory.Reset(opened);
        path = JoinPath(listed.listing->folder, listed.entry->name);
      }
    }
  }
  if (!directory) {
    std::optional<RelativePath> resolved = storages ? RelativePath() : Resolve(parentId);
    if (!resolved) return kNotFound;
    // A folder where its identifier says opens at once; a file, something that is no object or
    // an object renamed through this device takes the longer way.
    int opened = OpenDirectoryBelow(root_.get(), *resolved);
    if (opened < 0) {
      Located parent;
      if (const HRESULT hr = Locate(parentId, parent); FAILED(hr)) return hr;
      if (parent.type != EntryType::Directory) return S_OK;
      opened = OpenDirectoryBelow(root_.get(), parent.path);
      if (opened < 0) return LookupFailure(-opened);
      resolved = std::move(parent.path);
    }
    directory.Reset(opened);
    path = std::move(*resolved);
  }
  std::vector<DirectoryEntry> entries;
  if (const int error = ReadDirectory(directory.get(), entries); error != 0) return platform::HResultFromErrno(-error);
  Listing& listing = KeepListing(Listing(path), start);
  listing.fd = std::move(directory);
  listing.Hold(std::move(entries));
  children.reserve(listing.entries.size());
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    const DirectoryEntry& entry = listing.entries[i];
    if (!storages || entry.type == EntryType::Directory) children.emplace_back(listing.IdAt(i));
  }
  // A folder the read-ahead could not read is read here, and it goes on with the next one.
  if (ahead != Ahead::ReadHere) StartReadAhead();
  return S_OK;
}

HRESULT FolderDevice::GetValues(const std::u16string& objectId, const KeyList* keys, PropertySet& values) {
  std::lock_guard lock(mutex());
  values.clear();
  // The device and its storages: the listed keys, in the order asked.
  const auto functional = [&](PropertySet all) {
    if (!keys) {
      values = std::move(all);
      return S_OK;
    }
    for (const PROPERTYKEY& key : *keys)
      if (const Value* value = FindValue(all, key)) values.emplace_back(key, *value);
    return S_OK;
  };
  if (objectId == kDeviceId || objectId == kStorageId) {
    if (const HRESULT hr = CheckConnected(); FAILED(hr)) return hr;
    return functional(objectId == kDeviceId ? DeviceProperties()
                                            : StorageProperties(objectId, friendlyName_, root_.get(), {}));
  }
  if (storageFolders_)
    if (const std::optional<RelativePath> path = Resolve(objectId);
        path && !path->empty() && path->find('/') == RelativePath::npos) {
      Located object;
      if (const HRESULT hr = Locate(objectId, object); FAILED(hr)) return hr;
      if (IsStorageFolder(object)) {
        const int opened = OpenDirectoryAt(object.parent.get(), object.path);
        if (opened < 0) return LookupFailure(-opened);
        const UniqueFd folder(opened);
        return functional(
            StorageProperties(ObjectIdForPath(object.path), DisplayText(object.path), folder.get(), object.path));
      }
    }
  // Names and types come from the folder's listing; sizes and dates from one look at the
  // entry through the listed folder's descriptor. The device is checked once per batch.
  if (checkDue_ || recheck_ || !root_)
    if (const HRESULT hr = CheckConnected(); FAILED(hr)) return hr;
  const bool namesOnly = keys && std::all_of(keys->begin(), keys->end(), ListingHolds);
  Listed listed = FindListed(objectId);
  if (!listed.entry && namesOnly && ListNearby(objectId)) listed = FindListed(objectId);
  if (listed.entry) {
    NoteUse();
    // The path is written where the one before it was: no allocation per object.
    Located& object = listedObject_;
    object.path.assign(listed.listing->folder);
    if (!object.path.empty()) object.path += '/';
    object.path += listed.entry->name;
    object.type = listed.entry->type;
    // The listing found the identifier by its whole text: it is the object's own.
    const std::size_t index = static_cast<std::size_t>(listed.entry - listed.listing->entries.data());
    ObjectFacts facts(object, listed.entry->name, listed.listing->PlainNameAt(index), objectId,
                      listed.listing->folderId);
    if (namesOnly) {
      ObjectProperties(facts, keys, values);
      return S_OK;
    }
    const int folder = ListingFd(*listed.listing);
    if (folder >= 0 &&
        ::statx(folder, listed.entry->name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                &object.info) == 0 &&
        TypeOf(object.info.stx_mode) == object.type) {
      ObjectProperties(facts, keys, values);
      return S_OK;
    }
  }
  Located object;
  if (!LookNearby(objectId, object))
    if (const HRESULT hr = Locate(objectId, object); FAILED(hr)) return hr;
  ObjectFacts facts(object);
  ObjectProperties(facts, keys, values);
  return S_OK;
}

bool FolderDevice::LookNearby(const std::u16string& objectId, Located& object) {
  // Trusted as the listings are: a folder renamed on disk since it was opened would otherwise
  // show under its old path.
  if (!root_ || !watcherCaughtUp_ || recheck_) return false;
  RelativePath path;
  if (!PathForObjectId(objectId, path) || path.empty()) return false;
  const std::string_view folder = ParentPath(path);
  const bool watched = watcher_ && watcher_->Complete();
  if (!lastFolder_.fd || lastFolder_.changes != changes_ || lastFolder_.path != folder ||
      (!watched && std::chrono::steady_clock::now() - lastFolder_.opened >= kListingTrusted)) {
    lastFolder_.fd.Reset(OpenDirectoryBelow(root_.get(), folder));
    if (!lastFolder_.fd) return false;
    lastFolder_.path = folder;
    lastFolder_.changes = changes_;
    lastFolder_.opened = std::chrono::steady_clock::now();
  }
  const std::string name(BaseName(path));
  if (::statx(lastFolder_.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &object.info) !=
          0 ||
      (object.type = TypeOf(object.info.stx_mode)) == EntryType::Other)
    return false;
  object.path = std::move(path);
  return true;
}

bool FolderDevice::ListNearby(const std::u16string& objectId) {
  if (!root_ || !watcherCaughtUp_ || recheck_ || !lastFolder_.fd || lastFolder_.changes != changes_) return false;
  const bool watched = watcher_ && watcher_->Complete();
  const auto now = std::chrono::steady_clock::now();
  if (!watched && now - lastFolder_.opened >= kListingTrusted) return false;
  RelativePath path;
  if (!PathForObjectId(objectId, path) || path.empty() || ParentPath(path) != lastFolder_.path) return false;
  // A folder listed a moment ago does not hold the object: reading it again would not either.
  if (listingsChanges_ == changes_ && std::any_of(listings_.begin(), listings_.end(), [&](const Listing& listing) {
        return listing.folder == lastFolder_.path && (listing.watched || now - listing.taken < kListingTrusted);
      }))
    return false;
  const ReadStart start = BeginRead();
  std::vector<DirectoryEntry> entries;
  if (ReadDirectory(lastFolder_.fd.get(), entries) != 0) return false;
  Listing& listing = KeepListing(Listing(lastFolder_.path), start);
  listing.fd = std::move(lastFolder_.fd);
  listing.Hold(std::move(entries));
  return true;
}

HRESULT FolderDevice::GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                            PropertySet& attributes) {
  std::lock_guard lock(mutex());
  attributes.clear();
  PropertySet all;
  if (const HRESULT hr = GetValues(objectId, nullptr, all); FAILED(hr)) return hr;
  if (!FindValue(all, key)) return kNotFound;
  const bool content = !FindValue(all, WPD_FUNCTIONAL_OBJECT_CATEGORY);  // not the device or a storage
  const bool file = FindValue(all, WPD_OBJECT_ORIGINAL_FILE_NAME) != nullptr;
  const bool canWrite =
      writable_ && content &&
      (key == WPD_OBJECT_NAME || key == WPD_OBJECT_DATE_MODIFIED || (file && key == WPD_OBJECT_ORIGINAL_FILE_NAME));
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_FORM, ULONG{WPD_PROPERTY_ATTRIBUTE_FORM_UNSPECIFIED});
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_READ, true);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_WRITE, canWrite);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_DELETE, false);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_FAST_PROPERTY, true);
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_VARTYPE, ULONG{wpd::PropertyKeyType(key)});
  return S_OK;
}

HRESULT FolderDevice::SetValues(const std::u16string& objectId, const PropertySet& values, PropertySet& results) {
  std::lock_guard lock(mutex());
  results.clear();
  Located object;
  bool content = objectId != kDeviceId && objectId != kStorageId;
  if (content) {
    if (const HRESULT hr = Locate(objectId, object); FAILED(hr)) return hr;
    content = !IsStorageFolder(object);
  } else if (const HRESULT hr = CheckConnected(); FAILED(hr)) {
    return hr;
  }
  bool anyFailed = false;
  for (const auto& [key, value] : values) {
    HRESULT hr = S_OK;
    if (!content) {
      hr = E_ACCESSDENIED;  // the device and its storage are what they are
    } else if (key == WPD_OBJECT_NAME || (key == WPD_OBJECT_ORIGINAL_FILE_NAME && object.type == EntryType::File)) {
      const std::u16string* text = value.get<std::u16string>();
      std::string name;
      if (!text || !ClientNameToBytes(*text, name))
        hr = E_INVALIDARG;
      else if (name != BaseName(object.path))
        hr = Rename(object, object.parent.get(), RelativePath(ParentPath(object.path)), name);
    } else if (key == WPD_OBJECT_DATE_MODIFIED) {
      const Date* date = value.get<Date>();
      hr = date ? SetModified(object, date->value) : E_INVALIDARG;
    } else {
      Value current;
      ObjectFacts facts(object);
      hr = ObjectProperty(facts, key, current) ? E_ACCESSDENIED : kNotSupported;
    }
    anyFailed |= FAILED(hr);
    results.emplace_back(key, ErrorCode{hr});
  }
  return anyFailed ? S_FALSE : S_OK;
}

HRESULT FolderDevice::Rename(Located& object, int newParentFd, const RelativePath& newParentPath,
                             const std::string& newName) {
  const RelativePath from = object.path;
  const RelativePath to = JoinPath(newParentPath, newName);
  Expect(DiskChange::Removed, from);
  Expect(DiskChange::Added, to);
  const int error = -platform::RenameNoReplace(object.parent.get(), std::string(BaseName(from)), newParentFd, newName);
  if (error != 0) {
    Forget(DiskChange::Removed, from);
    Forget(DiskChange::Added, to);
    return platform::HResultFromErrno(-error);
  }
  object.path = to;
  RememberMove(from, to);
  Raise(WPD_EVENT_OBJECT_REMOVED, from);
  Raise(WPD_EVENT_OBJECT_ADDED, to);
  return S_OK;
}

HRESULT FolderDevice::SetModified(Located& object, DATE date) {
  const timespec times[2] = {{0, UTIME_OMIT}, TimespecOf(date)};
  Expect(DiskChange::Updated, object.path);
  const std::string name(BaseName(object.path));
  if (::utimensat(object.parent.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    Forget(DiskChange::Updated, object.path);
    return platform::HResultFromErrno(errno);
  }
  Raise(WPD_EVENT_OBJECT_UPDATED, object.path);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Data

HRESULT FolderDevice::GetSupportedResources(const std::u16string& objectId, KeyList& resources) {
  std::lock_guard lock(mutex());
  resources.clear();
  if (objectId == kDeviceId || objectId == kStorageId) return CheckConnected();
  Located object;
  if (const HRESULT hr = Locate(objectId, object); FAILED(hr)) return hr;
  if (object.type == EntryType::File) resources.push_back(WPD_RESOURCE_DEFAULT);
  return S_OK;
}

HRESULT FolderDevice::GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                            PropertySet& attributes) {
  std::lock_guard lock(mutex());
  attributes.clear();
  Located object;
  if (const HRESULT hr = LocateContent(objectId, kNotSupported, object); FAILED(hr)) return hr;
  if (object.type != EntryType::File || !(resource == WPD_RESOURCE_DEFAULT)) return kNotSupported;
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_TOTAL_SIZE, ULONGLONG{object.info.stx_size});
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_READ, true);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_WRITE, writable_);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_DELETE, false);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_OPTIMAL_READ_BUFFER_SIZE, ULONG{kOptimalBufferSize});
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_OPTIMAL_WRITE_BUFFER_SIZE, ULONG{kOptimalBufferSize});
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_FORMAT, FileKindOf(BaseName(object.path)).format);
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_DEFAULT);
  return S_OK;
}

HRESULT FolderDevice::OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                                   std::unique_ptr<wpd::driver::DataReader>& reader, DWORD& optimalBufferSize) {
  std::lock_guard lock(mutex());
  reader.reset();
  optimalBufferSize = 0;
  Located object;
  if (const HRESULT hr = LocateContent(objectId, kNotSupported, object); FAILED(hr)) return hr;
  if (object.type != EntryType::File || !(resource == WPD_RESOURCE_DEFAULT)) return kNotSupported;
  // O_NONBLOCK: should a FIFO have taken the file's place since, opening it must not wait for
  // a writer; it is refused below.
  const std::string name(BaseName(object.path));
  UniqueFd fd(::openat(object.parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return LookupFailure(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return platform::HResultFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return kNotFound;
  ::fcntl(fd.get(), F_SETFL, 0);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  reader = std::make_unique<FolderReader>(std::move(fd), static_cast<ULONGLONG>(info.st_size));
  optimalBufferSize = kOptimalBufferSize;
  return S_OK;
}

HRESULT FolderDevice::NewObjectName(const PropertySet& properties, bool folder, std::string& name) const {
  const std::u16string* original = StringValue(properties, WPD_OBJECT_ORIGINAL_FILE_NAME);
  const std::u16string* plain = StringValue(properties, WPD_OBJECT_NAME);
  // A file is named by its file name, a folder by its name; either falls back to the other.
  const std::u16string* chosen =
      folder ? (plain && !plain->empty() ? plain : original) : (original && !original->empty() ? original : plain);
  // The name is kept exactly as the client gave it: it is what the user chose and what a later
  // lookup by name asks for.
  if (!chosen || !ClientNameToBytes(*chosen, name)) return E_INVALIDARG;
  return S_OK;
}

HRESULT FolderDevice::StartWriter(const PropertySet& properties, const RelativePath& parentPath, UniqueFd parentFd,
                                  std::string name, std::optional<Located> replaced,
                                  std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) {
  // An update keeps the permissions of the file it replaces.
  const mode_t mode = replaced ? (replaced->info.stx_mode & 07777) : 0666;
  platform::StagedFile file;
  if (const int error = file.Create(parentFd.get(), name, mode, kTransferNaming))
    return platform::HResultFromErrno(error);
  if (replaced) ::fchmod(file.fd(), mode);  // the creation mode went through the umask
  // Claiming the announced size up front turns a full disk into a failure before any data moves.
  if (const Value* size = FindValue(properties, WPD_OBJECT_SIZE); size && size->get<ULONGLONG>()) {
    const ULONGLONG bytes = *size->get<ULONGLONG>();
    if (bytes > 0 && ::fallocate(file.fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
      return platform::HResultFromErrno(errno);
  }
  FolderWriter::Target target;
  target.parentPath = parentPath;
  target.parent = std::move(parentFd);
  target.name = std::move(name);
  if (replaced) target.replaces = std::string(BaseName(replaced->path));
  if (const Value* modified = FindValue(properties, WPD_OBJECT_DATE_MODIFIED); modified && modified->get<Date>())
    target.modified = modified->get<Date>()->value;
  writer = std::make_unique<FolderWriter>(shared_from_this(), std::move(target), std::move(file));
  optimalBufferSize = kOptimalBufferSize;
  return S_OK;
}

HRESULT FolderDevice::CreateObject(const PropertySet& properties, std::u16string& objectId) {
  std::lock_guard lock(mutex());
  objectId.clear();
  const std::u16string* parentId = StringValue(properties, WPD_OBJECT_PARENT_ID);
  if (!parentId) return E_INVALIDARG;
  RelativePath parentPath;
  UniqueFd parent;
  if (const HRESULT hr = LocateFolder(*parentId, parentPath, parent); FAILED(hr)) return hr;
  const GUID* type = GuidValue(properties, WPD_OBJECT_CONTENT_TYPE);
  const bool folder = type && *type == WPD_CONTENT_TYPE_FOLDER;
  std::string name;
  if (const HRESULT hr = NewObjectName(properties, folder, name); FAILED(hr)) return hr;
  // A contact made from properties alone is written as a vCard; named by its display name only,
  // its file says what it holds.
  const bool contact = type && *type == WPD_CONTENT_TYPE_CONTACT;
  const std::u16string* fileName = StringValue(properties, WPD_OBJECT_ORIGINAL_FILE_NAME);
  if (contact && (!fileName || fileName->empty()) && name.find('.') == std::string::npos) name += ".vcf";
  const RelativePath path = JoinPath(parentPath, name);

  if (folder) {
    Expect(DiskChange::Added, path);
    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0) {
      const int error = errno;
      Forget(DiskChange::Added, path);
      return platform::HResultFromErrno(error);
    }
    objectId = ObjectIdForPath(path);
    Raise(WPD_EVENT_OBJECT_ADDED, path);
    return S_OK;
  }

  // Any other object without data is a file: a contact becomes its vCard, others are empty.
  struct stat existing {};
  if (StatEntry(parent.get(), name, existing) == 0) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  const std::string data = contact ? ContactCard(properties) : std::string();
  std::unique_ptr<wpd::driver::DataWriter> writer;
  DWORD bufferSize = 0;
  if (const HRESULT hr = StartWriter(properties, parentPath, std::move(parent), name, std::nullopt, writer, bufferSize);
      FAILED(hr))
    return hr;
  ULONG written = 0;
  if (const HRESULT hr = writer->Write(data.data(), static_cast<ULONG>(data.size()), written); FAILED(hr)) return hr;
  return writer->Commit(objectId);
}

HRESULT FolderDevice::CreateObjectWithData(const PropertySet& properties,
                                           std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) {
  std::lock_guard lock(mutex());
  writer.reset();
  optimalBufferSize = 0;
  const std::u16string* parentId = StringValue(properties, WPD_OBJECT_PARENT_ID);
  if (!parentId) return E_INVALIDARG;
  RelativePath parentPath;
  UniqueFd parent;
  if (const HRESULT hr = LocateFolder(*parentId, parentPath, parent); FAILED(hr)) return hr;
  const GUID* type = GuidValue(properties, WPD_OBJECT_CONTENT_TYPE);
  if (type && *type == WPD_CONTENT_TYPE_FOLDER) return E_INVALIDARG;  // a folder has no data
  std::string name;
  if (const HRESULT hr = NewObjectName(properties, false, name); FAILED(hr)) return hr;
  struct stat existing {};
  if (StatEntry(parent.get(), name, existing) == 0) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  return StartWriter(properties, parentPath, std::move(parent), std::move(name), std::nullopt, writer,
                     optimalBufferSize);
}

HRESULT FolderDevice::UpdateObject(const std::u16string& objectId, const PropertySet& properties,
                                   std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) {
  std::lock_guard lock(mutex());
  writer.reset();
  optimalBufferSize = 0;
  Located object;
  if (const HRESULT hr = LocateContent(objectId, E_INVALIDARG, object); FAILED(hr)) return hr;
  if (object.type != EntryType::File) return E_INVALIDARG;  // only files have data to replace
  const std::string current(BaseName(object.path));
  std::string name = current;
  if (StringValue(properties, WPD_OBJECT_ORIGINAL_FILE_NAME) || StringValue(properties, WPD_OBJECT_NAME)) {
    if (const HRESULT hr = NewObjectName(properties, false, name); FAILED(hr)) return hr;
    // A new name without an extension keeps the file's kind.
    if (name.find('.') == std::string::npos && current.rfind('.') != std::string::npos)
      name += current.substr(current.rfind('.'));
  }
  if (name != current) {
    struct stat existing {};
    if (StatEntry(object.parent.get(), name, existing) == 0) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  }
  const RelativePath parentPath(ParentPath(object.path));
  const int parentFd = ::fcntl(object.parent.get(), F_DUPFD_CLOEXEC, 0);
  if (parentFd < 0) return platform::HResultFromErrno(errno);
  return StartWriter(properties, parentPath, UniqueFd(parentFd), std::move(name), std::move(object), writer,
                     optimalBufferSize);
}

HRESULT FolderDevice::CreateResource(const PropertySet& attributes, std::unique_ptr<wpd::driver::DataWriter>& writer,
                                     DWORD& optimalBufferSize) {
  std::lock_guard lock(mutex());
  writer.reset();
  optimalBufferSize = 0;
  const std::u16string* objectId = StringValue(attributes, WPD_OBJECT_ID);
  const Value* key = FindValue(attributes, WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY);
  if (!objectId || !key || !key->get<PROPERTYKEY>()) return E_INVALIDARG;
  Located object;
  if (const HRESULT hr = LocateContent(*objectId, kNotSupported, object); FAILED(hr)) return hr;
  // A file on disk has one resource, its data; a photo or thumbnail has nowhere to go.
  if (object.type != EntryType::File || !(*key->get<PROPERTYKEY>() == WPD_RESOURCE_DEFAULT)) return kNotSupported;
  return UpdateObject(*objectId, {}, writer, optimalBufferSize);
}

// ---------------------------------------------------------------------------------------------
// Deleting and moving

HRESULT FolderDevice::DeleteTree(int parentFd, const RelativePath& path, std::vector<RelativePath>& removed) {
  const std::string name(BaseName(path));
  const int opened = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return LookupFailure(errno);
  UniqueFd directory(opened);
  // Everything goes, listed or not; links are removed, never followed.
  std::vector<std::pair<std::string, bool>> entries;
  {
    const int copy = ::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!dir) {
      if (copy >= 0) ::close(copy);
      return platform::HResultFromErrno(errno);
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view child = entry->d_name;
      if (child == "." || child == "..") continue;
      struct stat info {};
      const bool isDirectory =
          ::fstatat(directory.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      entries.emplace_back(std::string(child), isDirectory);
    }
    ::closedir(dir);
  }
  for (const auto& [child, isDirectory] : entries) {
    const RelativePath childPath = JoinPath(path, child);
    if (isDirectory) {
      if (const HRESULT hr = DeleteTree(directory.get(), childPath, removed); FAILED(hr)) return hr;
      continue;
    }
    struct stat info {};
    const bool listed = ::fstatat(directory.get(), child.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(info.st_mode) && !IsTemporaryName(child);
    Expect(DiskChange::Removed, childPath);
    if (::unlinkat(directory.get(), child.c_str(), 0) != 0) {
      const int error = errno;
      Forget(DiskChange::Removed, childPath);
      return platform::HResultFromErrno(error);
    }
    if (listed) removed.push_back(childPath);
  }
  Expect(DiskChange::Removed, path);
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
    const int error = errno;
    Forget(DiskChange::Removed, path);
    return platform::HResultFromErrno(error);
  }
  removed.push_back(path);
  return S_OK;
}

HRESULT FolderDevice::Delete(const std::u16string& objectId, bool recursive) {
  std::lock_guard lock(mutex());
  Located object;
  if (const HRESULT hr = LocateContent(objectId, E_ACCESSDENIED, object); FAILED(hr)) return hr;
  const std::string name(BaseName(object.path));
  if (object.type == EntryType::Directory && recursive) {
    std::vector<RelativePath> removed;
    const HRESULT hr = DeleteTree(object.parent.get(), object.path, removed);
    for (const RelativePath& path : removed) Raise(WPD_EVENT_OBJECT_REMOVED, path);
    return hr;
  }
  Expect(DiskChange::Removed, object.path);
  if (::unlinkat(object.parent.get(), name.c_str(), object.type == EntryType::Directory ? AT_REMOVEDIR : 0) != 0) {
    const int error = errno;
    Forget(DiskChange::Removed, object.path);
    if (error == ENOTEMPTY || error == EEXIST) return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
    return platform::HResultFromErrno(error);
  }
  Raise(WPD_EVENT_OBJECT_REMOVED, object.path);
  return S_OK;
}

HRESULT FolderDevice::Move(const std::u16string& objectId, const std::u16string& destinationFolderId) {
  std::lock_guard lock(mutex());
  Located object;
  if (const HRESULT hr = LocateContent(objectId, E_ACCESSDENIED, object); FAILED(hr)) return hr;
  RelativePath destination;
  UniqueFd destinationFd;
  if (const HRESULT hr = LocateFolder(destinationFolderId, destination, destinationFd); FAILED(hr)) return hr;
  // A folder cannot go into itself or below itself.
  if (object.type == EntryType::Directory && IsSameOrBelow(destination, object.path)) return E_INVALIDARG;
  if (ParentPath(object.path) == destination) return S_OK;
  return Rename(object, destinationFd.get(), destination, std::string(BaseName(object.path)));
}

HRESULT FolderDevice::ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) {
  std::lock_guard lock(mutex());
  objectId.clear();
  if (const HRESULT hr = CheckConnected(); FAILED(hr)) return hr;
  if (!persistentId.starts_with(persistentPrefix_)) return kNotFound;
  const std::u16string id = persistentId.substr(persistentPrefix_.size());
  if (id == kDeviceId || id == kStorageId) {
    objectId = id;
    return S_OK;
  }
  Located object;
  if (FAILED(Locate(id, object))) return kNotFound;
  objectId = ObjectIdForPath(object.path);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Capabilities

const wpd::driver::DeviceCapabilities& FolderDevice::Capabilities() {
  static const wpd::driver::DeviceCapabilities kCapabilities =
      FileDeviceCapabilities({.rewritesData = true, .moves = true});
  return kCapabilities;
}

HRESULT FolderDevice::GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) {
  objectIds.clear();
  const bool all = category == WPD_FUNCTIONAL_CATEGORY_ALL;
  if (all || category == WPD_FUNCTIONAL_CATEGORY_DEVICE) objectIds.emplace_back(kDeviceId);
  if (!all && category != WPD_FUNCTIONAL_CATEGORY_STORAGE) return S_OK;
  if (!storageFolders_) {
    objectIds.emplace_back(kStorageId);
    return S_OK;
  }
  std::vector<std::u16string> storages;
  if (const HRESULT hr = EnumChildren(std::u16string(kDeviceId), storages); FAILED(hr)) return hr;
  objectIds.insert(objectIds.end(), storages.begin(), storages.end());
  return S_OK;
}

HRESULT FolderDevice::SendCommand(const PropertySet& parameters, PropertySet& results) {
  (void)parameters;
  // Every operation has its own call; raw commands have nothing to reach on a file system.
  results.clear();
  results.emplace_back(WPD_PROPERTY_COMMON_HRESULT, ErrorCode{kNotSupported});
  return kNotSupported;
}

}  // namespace drivers::folder

namespace drivers {

std::shared_ptr<wpd::driver::DeviceDriver> MakeFolderDevice(const std::filesystem::path& directory) {
  return std::make_shared<folder::FolderDevice>(folder::FolderDeviceOptions{directory});
}

}  // namespace drivers
