/*
 * Remembers what has been read of the device's objects in two maps: details by handle, and the
 * child handles of each listed folder by storage and parent. SetListing fills both from a full
 * read of a folder, while the other changes touch one object or one listing. The lookups by name,
 * ancestry and path only walk these maps and never ask the device, so their answers reach no
 * further than what is cached.
 */
#include "drivers/mtp/MtpObjects.h"

#include <algorithm>
#include <unordered_set>

#include "drivers/mtp/MtpMapping.h"

namespace drivers::mtp {

const MtpObject* ObjectCache::Find(std::uint32_t handle) const {
  const auto it = objects_.find(handle);
  return it == objects_.end() ? nullptr : &it->second;
}

void ObjectCache::Remember(const MtpObject& object) { objects_[object.handle] = object; }

void ObjectCache::Forget(std::uint32_t handle) {
  const auto it = objects_.find(handle);
  if (it == objects_.end()) return;
  // The cached entry tells which listing holds the handle, so it is erased last.
  const auto listing = listed_.find({it->second.storage, it->second.parent});
  if (listing != listed_.end()) std::erase(listing->second, handle);
  listed_.erase({it->second.storage, handle});
  objects_.erase(it);
}

// The handle stays in its parent's listing; until the details are remembered again, ChildNamed
// passes over it.
void ObjectCache::Drop(std::uint32_t handle) { objects_.erase(handle); }

void ObjectCache::Clear() {
  objects_.clear();
  listed_.clear();
}

const std::vector<std::uint32_t>* ObjectCache::Listing(const FolderKey& folder) const {
  const auto it = listed_.find(folder);
  return it == listed_.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> ObjectCache::SetListing(const FolderKey& folder, const std::vector<MtpObject>& objects) {
  std::vector<std::uint32_t> now;
  now.reserve(objects.size());
  for (MtpObject object : objects) {
    // The folder that was listed overrides the parent in the entry, so climbing by parent agrees
    // with the listings.
    object.parent = folder.second;
    if (!object.storage) object.storage = folder.first;
    Remember(object);
    now.push_back(object.handle);
  }
  // With 5, 6, 7 listed earlier and 5, 7 now, the details of 6 go.
  if (const auto earlier = listed_.find(folder); earlier != listed_.end()) {
    const std::unordered_set<std::uint32_t> still(now.begin(), now.end());
    for (const std::uint32_t handle : earlier->second)
      if (!still.count(handle)) objects_.erase(handle);
  }
  listed_[folder] = now;
  return now;
}

// A folder without a listing gets none here, as one holding just this handle would pass for
// complete.
void ObjectCache::AddToListing(const FolderKey& folder, std::uint32_t handle) {
  const auto listing = listed_.find(folder);
  if (listing != listed_.end() &&
      std::find(listing->second.begin(), listing->second.end(), handle) == listing->second.end())
    listing->second.push_back(handle);
}

// Listing then returns an empty vector, where null means not listed.
void ObjectCache::SetEmpty(const FolderKey& folder) { listed_[folder] = {}; }

// Gives 0 when nothing matches; among equal names the last listed wins.
std::uint32_t ObjectCache::ChildNamed(const FolderKey& folder, const std::string& name) const {
  std::uint32_t found = 0;
  if (const auto* listing = Listing(folder))
    for (const std::uint32_t handle : *listing)
      if (const MtpObject* object = Find(handle); object && object->name == name) found = handle;
  return found;
}

// A folder counts as within itself. The step limit ends a climb through parents that form a loop.
bool ObjectCache::IsWithin(std::uint32_t folder, std::uint32_t handle) const {
  std::size_t steps = 0;
  for (std::uint32_t at = folder; at != kRoot && steps <= objects_.size(); ++steps) {
    if (at == handle) return true;
    const MtpObject* object = Find(at);
    if (!object) break;
    at = object->parent;
  }
  return false;
}

std::u16string ObjectCache::ParentIdOf(const MtpObject& object) const {
  return object.parent == kRoot ? StorageObjectId(object.storage) : ObjectIdOfHandle(object.parent);
}

std::u16string ObjectCache::PersistentIdOf(const MtpObject& object) const {
  std::u16string path = std::u16string(u"/").append(NameFromDevice(object.name.c_str()));
  // A device that names an object its own ancestor gets no path for it rather than a hang.
  std::size_t steps = 0;
  for (std::uint32_t parent = object.parent; parent != kRoot;) {
    const MtpObject* folder = Find(parent);
    if (!folder || ++steps > objects_.size()) return ObjectIdOfHandle(object.handle);  // never listed
    // For a.jpg in DCIM on storage 0x00010001, "/a.jpg" grows to "/DCIM/a.jpg", and the result is
    // "s00010001/DCIM/a.jpg".
    path.insert(0, NameFromDevice(folder->name.c_str())).insert(0, 1, u'/');
    parent = folder->parent;
  }
  return StorageObjectId(object.storage) + path;
}

}  // namespace drivers::mtp
