// Names and identifiers of a folder device.
//
// An object identifier is the object's path below the device's root followed by "#" and a
// 64-bit hash of that path's exact bytes: "DCIM/100CAMERA/IMG_0001.JPG#9c0e...". The path makes
// the identifier resolvable in any process without a walk and keeps it the same across runs; the
// hash keeps two objects whose paths differ only in letter case apart for callers that compare
// identifiers ignoring case (Linux names differ by case, callers fold it). Bytes of a name that
// are not UTF-8 appear as "%XX" (and "%" itself as "%25"), so every on-disk name has exactly one
// identifier and the identifier names exactly that file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/StagedFile.h"

namespace drivers::folder {

// The one storage of a folder device: the directory itself.
inline constexpr std::u16string_view kStorageId = u"STORAGE";
inline constexpr std::u16string_view kDeviceId = u"DEVICE";

// A path below the root as UTF-8 bytes with "/" between components; "" is the root itself.
using RelativePath = std::string;

std::uint64_t PathHash(std::string_view bytes);
// PathHash(a + b) is ContinuePathHash(PathHash(a), b), and PathHash("") is kPathHashStart.
inline constexpr std::uint64_t kPathHashStart = 0xcbf29ce484222325ull;
std::uint64_t ContinuePathHash(std::uint64_t hash, std::string_view bytes);

// The identifier of the object at path ("" gives the storage).
std::u16string ObjectIdForPath(std::string_view path);

// The identifiers of the entries of one folder, the same as ObjectIdForPath gives, with the
// folder's share of the text and of the hash worked out once for all of them.
class ChildIds {
 public:
  explicit ChildIds(std::string_view folder);
  // Appends the identifier of name to out, given HashOf(name). True when the name stands for
  // itself in it (plain ASCII without "%"): that part of the identifier is its display text.
  bool AppendIdOf(std::u16string& out, std::string_view name, std::uint64_t hash) const;
  // The hash the identifier of name ends with.
  std::uint64_t HashOf(std::string_view name) const;
  // What the identifiers of the folder's entries start with ("" in the storage).
  const std::u16string& Prefix() const { return prefix_; }

 private:
  std::u16string prefix_;  // the folder's identifier text and "/"
  std::uint64_t hash_;     // the hash of the folder's path and "/"
};
// The hash at the end of an identifier this device could have handed out; false when it has none.
bool HashInId(std::u16string_view id, std::uint64_t& hash);

// The path an identifier names; false for an identifier this device never hands out (DEVICE
// included). The storage gives "".
bool PathForObjectId(std::u16string_view id, RelativePath& path);

// The last component of path, and everything before it ("" below the root).
std::string_view BaseName(std::string_view path);
std::string_view ParentPath(std::string_view path);
RelativePath JoinPath(std::string_view parent, std::string_view name);
// Whether path is ancestor itself or lies below it.
bool IsSameOrBelow(std::string_view path, std::string_view ancestor);

// An on-disk name as text for people: bytes that are not UTF-8 become U+FFFD.
std::u16string DisplayText(std::string_view name);

// A name that comes from a client, as the bytes to use on disk. False for a name that cannot
// name a file in a folder: empty, ".", "..", with "/" or NUL, with broken UTF-16, or one of the
// names this driver keeps for its own temporary files.
bool ClientNameToBytes(std::u16string_view name, std::string& bytes);

// Temporary files of unfinished transfers: hidden from listings and events.
inline constexpr platform::TemporaryNaming kTransferNaming{".~transfer-", ".partial"};
inline bool IsTemporaryName(std::string_view name) { return platform::IsTemporaryName(name, kTransferNaming); }

}  // namespace drivers::folder
