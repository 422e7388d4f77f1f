// A directory as a portable device: the device object "DEVICE", one storage "STORAGE" (the
// directory itself), subdirectories as folders and regular files as file objects. Everything a
// client changes happens on disk; changes made on disk by anyone raise events while the device
// is open.
//
// Made with std::make_shared: a transfer's writer keeps its device alive.
//
// Safety: nothing outside the directory is ever read or written. Paths are opened component by
// component from the directory's descriptor without following symbolic links; links, FIFOs,
// sockets and device nodes are not listed and never opened. Names from clients are checked.
// New data goes to a hidden temporary file in the target folder that is renamed into place
// only at commit, so a failed or abandoned transfer leaves nothing and replaces nothing.
//
// Identifiers are derived from paths (see FolderNames.h), so they hold across runs. An object
// renamed or moved through this device gets the identifier of its new path; the old identifier
// keeps naming it for the life of the device object, so a client holding it is not lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "drivers/folder/FolderListing.h"
#include "drivers/folder/FolderNames.h"
#include "drivers/folder/FolderReadAhead.h"
#include "drivers/folder/FolderTree.h"
#include "drivers/folder/FolderWatcher.h"
#include "drivers/folder/MountDiscovery.h"
#include "wpd/driver/DeviceDriver.h"

namespace drivers::folder {

struct FolderDeviceOptions {
  std::filesystem::path directory;
  FolderKind kind = FolderKind::Directory;
  std::u16string friendlyName;  // the volume label or the directory's name when empty
  // The maker and the model, when discovery knows them better than the disk below the
  // directory does (the USB device of a phone the desktop mounted).
  std::string vendor, model;
};

class FolderDevice : public wpd::driver::DeviceDriver, public std::enable_shared_from_this<FolderDevice> {
 public:
  // Throws std::runtime_error with a clear message when the directory cannot be opened.
  explicit FolderDevice(FolderDeviceOptions options);
  ~FolderDevice() override;

  std::u16string DeviceId() const override { return deviceId_; }
  HRESULT GetManagerString(wpd::driver::ManagerString which, std::u16string& text) override;
  HRESULT Open(bool readWrite) override;
  void Close() override;

  HRESULT EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) override;
  HRESULT GetValues(const std::u16string& objectId, const wpd::driver::KeyList* keys,
                    wpd::driver::PropertySet& values) override;
  HRESULT GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                wpd::driver::PropertySet& attributes) override;
  HRESULT SetValues(const std::u16string& objectId, const wpd::driver::PropertySet& values,
                    wpd::driver::PropertySet& results) override;
  HRESULT GetSupportedResources(const std::u16string& objectId, wpd::driver::KeyList& resources) override;
  HRESULT GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                wpd::driver::PropertySet& attributes) override;
  HRESULT OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                       std::unique_ptr<wpd::driver::DataReader>& reader, DWORD& optimalBufferSize) override;
  HRESULT CreateObject(const wpd::driver::PropertySet& properties, std::u16string& objectId) override;
  HRESULT CreateObjectWithData(const wpd::driver::PropertySet& properties,
                               std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) override;
  HRESULT CreateResource(const wpd::driver::PropertySet& attributes, std::unique_ptr<wpd::driver::DataWriter>& writer,
                         DWORD& optimalBufferSize) override;
  HRESULT UpdateObject(const std::u16string& objectId, const wpd::driver::PropertySet& properties,
                       std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize) override;
  HRESULT Delete(const std::u16string& objectId, bool recursive) override;
  HRESULT Move(const std::u16string& objectId, const std::u16string& destinationFolderId) override;
  HRESULT ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) override;

  const wpd::driver::DeviceCapabilities& Capabilities() override;
  HRESULT GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) override;
  HRESULT SendCommand(const wpd::driver::PropertySet& parameters, wpd::driver::PropertySet& results) override;
  bool SupportsBulk() const override { return true; }
  void BatchStarts() override { checkDue_ = true; }
  bool InjectsFaults() const override { return false; }

  void SetEventSink(wpd::driver::EventSink sink) override;

  const std::filesystem::path& Directory() const { return directory_; }
  // The persistent identifier of an object identifier (stable across runs).
  std::u16string PersistentIdOf(const std::u16string& objectId) const;

 private:
  friend class FolderWriter;

  // An object found on disk: its path, and the directory that holds it open.
  struct Located {
    RelativePath path;
    UniqueFd parent;  // not set for the storage
    struct statx info {};
    EntryType type = EntryType::Other;
  };

  // Makes sure the directory is still the one the device was made for (the same device and
  // inode at its path, not a link) and holds its descriptor for this batch of calls. While a
  // client has the device open, another directory at the path means the device is gone.
  HRESULT CheckConnected();
  HRESULT Disconnected();
  // A batch of calls is going on: descriptors held for it stay until the calls pause.
  void NoteUse();
  void CloseWhenIdle();
  void ReleaseDescriptors();
  HRESULT Locate(const std::u16string& objectId, Located& object);
  // Locate for a content object: the device and the storage are refused with `refusal` once
  // the directory is known to be there.
  HRESULT LocateContent(const std::u16string& objectId, HRESULT refusal, Located& object);
  HRESULT LocateFolder(const std::u16string& folderId, RelativePath& path, UniqueFd& fd);
  // For reading properties: the object where its identifier says, looked at from its folder's
  // descriptor, which stays open for the next object of the same folder. False when that does
  // not find it (Locate knows the longer ways) or the device needs a check first. Sets no parent.
  bool LookNearby(const std::u16string& objectId, Located& object);
  // A read of names and types alone that comes to a second object in a row of the folder
  // LookNearby looked in, as a bulk read of a tree does object after object, lists that folder
  // once: the objects after it are found in the listing, not looked at one by one on the disk.
  // Reads of objects of different folders in turn list none. True when it listed the folder.
  bool ListNearby(const std::u16string& objectId);
  std::optional<RelativePath> Resolve(const std::u16string& objectId) const;
  wpd::driver::PropertySet DeviceProperties() const;
  // The storage id named name, whose directory fd is open and lies at path below the root.
  wpd::driver::PropertySet StorageProperties(const std::u16string& id, const std::u16string& name, int fd,
                                             const RelativePath& path) const;
  // A phone mounted by the desktop shows each of its storages as a top-level folder: those
  // folders are the device's storages, and the directory itself is none.
  bool IsStorageFolder(const Located& object) const;
  // The storage an object at path belongs to.
  std::u16string StorageOf(const RelativePath& path) const;
  // What the properties of one content object are made from, each worked out once for all
  // the keys read.
  struct ObjectFacts;
  // The value of one property of a content object; false for a property it does not have.
  bool ObjectProperty(ObjectFacts& facts, const PROPERTYKEY& key, wpd::driver::Value& value) const;
  // The listed properties (all when keys is null) the object has, in the order asked, in set.
  void ObjectProperties(ObjectFacts& facts, const wpd::driver::KeyList* keys, wpd::driver::PropertySet& set) const;
  HRESULT NewObjectName(const wpd::driver::PropertySet& properties, bool folder, std::string& name) const;
  HRESULT Rename(Located& object, int newParentFd, const RelativePath& newParentPath, const std::string& newName);
  HRESULT SetModified(Located& object, DATE date);
  HRESULT DeleteTree(int parentFd, const RelativePath& path, std::vector<RelativePath>& removed);
  HRESULT StartWriter(const wpd::driver::PropertySet& properties, const RelativePath& parentPath, UniqueFd parentFd,
                      std::string name, std::optional<Located> replaced,
                      std::unique_ptr<wpd::driver::DataWriter>& writer, DWORD& optimalBufferSize);
  void RememberMove(const RelativePath& from, const RelativePath& to);
  void Raise(const GUID& event, const RelativePath& path);
  void Expect(DiskChange change, const RelativePath& path);
  void Forget(DiskChange change, const RelativePath& path);
  void OnDiskChange(DiskChange change, const RelativePath& path);
  void StartWatching();

  std::filesystem::path directory_;
  FolderKind kind_;
  bool storageFolders_ = false;  // see IsStorageFolder
  std::u16string deviceId_;
  std::u16string persistentPrefix_;
  std::u16string friendlyName_;
  HardwareFacts facts_;
  // The directory's identity; root_ is open only while a batch of calls goes on, so a card
  // nobody is using can be unmounted.
  dev_t rootDev_ = 0;
  ino_t rootIno_ = 0;
  UniqueFd root_;
  bool writable_ = false;
  int sessions_ = 0;
  std::atomic<bool> rootGoneReported_{false};
  // Set by the watcher when the root was deleted, moved or unmounted: the next call checks.
  std::atomic<bool> recheck_{false};
  // A batch of objects began: the next call that would not check the device does. So does the
  // first call after a pause, when root_ was closed.
  bool checkDue_ = false;
  bool watcherCaughtUp_ = false;                        // at the last check
  std::chrono::steady_clock::time_point pathLookedAt_;  // the directory was last found at its path
  // Closes the descriptors of a batch once no call came for a moment.
  std::mutex idleMutex_;
  std::condition_variable idleWake_;
  std::thread closer_;
  bool stopCloser_ = false;
  std::atomic<bool> holding_{false};  // descriptors may be held; changed under mutex() only
  std::atomic<bool> used_{false};     // a call came since the closer last looked
  // The folders listed last (the one listed latest and those above it), so that asking each of
  // their files for its children, as every walk does, costs no trip to the disk. Any change made
  // through the device or seen on disk makes them stale.
  using Listing = FolderListing;
  struct Listed {
    Listing* listing = nullptr;
    const DirectoryEntry* entry = nullptr;
  };
  // The entry of a listing still to be trusted that has this identifier.
  Listed FindListed(const std::u16string& objectId);
  // The listed folder's descriptor, opened again from the nearest open folder above it when
  // the batch that listed it has ended: the descriptor or -errno.
  int ListingFd(Listing& listing);
  // What was known when a folder began to be read: what it is believed by.
  struct ReadStart {
    unsigned changes = 0;  // changes_
    std::chrono::steady_clock::time_point at;
    bool watched = false;  // every folder was watched
  };
  ReadStart BeginRead() const;
  // Keeps the listing of a folder read since start, below those of the folders above it.
  Listing& KeepListing(Listing&& listing, const ReadStart& start);
  // Taken: the folder parentId was read ahead and may still be believed; its children are in
  // children and it is kept as the folder listed last. ReadHere: the read-ahead could not read
  // it and goes on past it. None: nothing read ahead for it (any read ahead is dropped).
  enum class Ahead { Taken, ReadHere, None };
  Ahead TakeReadAhead(const std::u16string& parentId, std::vector<std::u16string>& children);
  // Reads ahead from the folder listed last on, when walks of this device have gone depth first.
  void StartReadAhead();
  std::deque<Listing> listings_;
  unsigned listingsMade_ = 0;  // counts the changes to listings_
  // The listing FindListed found an entry in last, while listings_ has not changed since: a walk
  // asks for that entry again or for the next one.
  Listing* lastFound_ = nullptr;
  unsigned lastFoundListings_ = 0;
  // The folders a depth-first walk comes to next, read while it works on this one. Everything
  // read ahead from one Start is believed as a listing read when the folder it started from was.
  FolderReadAhead readAhead_;
  ReadStart aheadStart_;
  unsigned aheadTakes_ = 0;  // listings taken from the read-ahead since its Start
  // A read-ahead that a walk went past unused (not depth first) makes the next Starts wait:
  // this many folders listed before the next one, doubling each time up to a bound.
  unsigned aheadBackoff_ = 0;
  unsigned aheadPause_ = 0;
  Located listedObject_;  // GetValues' object of a listing, its path's room kept for the next
  // The folder LookNearby looked in last, while the tree is as it was then.
  struct {
    RelativePath path;
    UniqueFd fd;
    unsigned changes = 0;
    std::chrono::steady_clock::time_point opened;
  } lastFolder_;
  unsigned listingsChanges_ = 0;
  std::atomic<unsigned> changes_{1};
  // Old path -> new path of objects renamed or moved through this device.
  std::unordered_map<RelativePath, RelativePath> moved_;

  std::mutex sinkMutex_;  // guards sink_ against the watcher's thread
  wpd::driver::EventSink sink_;
  // Changes on disk are raised only while a client has the device open; the mutex makes Close
  // wait for a change being raised.
  std::mutex raiseMutex_;
  bool opened_ = false;
  std::unique_ptr<FolderWatcher> watcher_;
  // The watcher has seen neither the end of the directory nor changes it could not keep, and the
  // directory it watches.
  std::atomic<bool> watcherSound_{false};
  dev_t watchedDev_ = 0;
  ino_t watchedIno_ = 0;
  // Since when the watcher outlives the last Close (under idleMutex_).
  std::optional<std::chrono::steady_clock::time_point> watcherKeptSince_;
};

}  // namespace drivers::folder
