// What the driver has seen of a device's objects in this session, and the identifiers it gives
// them. Folders are listed one at a time as clients ask; a listing's objects are remembered for
// the properties that follow, and a later listing of the same folder replaces it. Not
// thread-safe: the device guards it with its session lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drivers/mtp/MtpTransport.h"

namespace drivers::mtp {

// The folder a listing is for: storage and parent handle (kRoot: the storage's top).
using FolderKey = std::pair<std::uint32_t, std::uint32_t>;

class ObjectCache {
 public:
  // Nothing when the object was never seen (or was forgotten).
  const MtpObject* Find(std::uint32_t handle) const;
  void Remember(const MtpObject& object);
  // Forgets the object and its own listing, and takes it out of its folder's listing.
  void Forget(std::uint32_t handle);
  // Forgets what the object was, so the next look at it asks the device; listings stay.
  void Drop(std::uint32_t handle);
  void Clear();

  // The handles of a listed folder, in the device's order; nothing before its first listing.
  const std::vector<std::uint32_t>* Listing(const FolderKey& folder) const;
  // What a listing of folder brought; objects the folder no longer holds are forgotten.
  std::vector<std::uint32_t> SetListing(const FolderKey& folder, const std::vector<MtpObject>& objects);
  // A new object in folder, when folder was listed and does not show it yet.
  void AddToListing(const FolderKey& folder, std::uint32_t handle);
  // A folder known to be empty, such as one just made.
  void SetEmpty(const FolderKey& folder);
  // The last object of a listed folder called name, or 0.
  std::uint32_t ChildNamed(const FolderKey& folder, const std::string& name) const;
  // Whether folder is handle or lies below it, as far as the listed folders tell.
  bool IsWithin(std::uint32_t folder, std::uint32_t handle) const;

  // "s..." for objects at a storage's top, "o..." otherwise.
  std::u16string ParentIdOf(const MtpObject& object) const;
  // A storage path ("sFFFF0001/DCIM/a.jpg"): handles change between sessions on many devices,
  // paths do not. The object identifier when a folder on the way was never listed.
  std::u16string PersistentIdOf(const MtpObject& object) const;

 private:
  std::unordered_map<std::uint32_t, MtpObject> objects_;
  std::map<FolderKey, std::vector<std::uint32_t>> listed_;
};

}  // namespace drivers::mtp
