// What one folder held when it was read: its entries in listed order, each with its identifier,
// so that a walk asking for those objects one after the other finds each with one compare.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drivers/folder/FolderNames.h"
#include "drivers/folder/FolderTree.h"

namespace drivers::folder {

struct FolderListing {
  explicit FolderListing(const RelativePath& path) : folder(path), folderId(ObjectIdForPath(path)), ids(path) {}
  // The entry with this identifier; null when it is not listed. The first looks only where a
  // walk asks next: the entry after the last one found, or that one. The second is given the
  // hash the identifier ends with, and looks everywhere.
  const DirectoryEntry* FindAtCursor(std::u16string_view id);
  const DirectoryEntry* Find(std::u16string_view id, std::uint64_t hash);
  // Keeps the folder's entries, in listed order, with each one's identifier and its hash.
  void Hold(std::vector<DirectoryEntry> listed);
  std::u16string_view IdAt(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : idEnds[i - 1];
    return std::u16string_view(idText).substr(start, idEnds[i] - start);
  }
  // The display text of the entry when its name stands for itself in its identifier: that
  // part of the identifier. Empty otherwise (no name is empty).
  std::u16string_view PlainNameAt(std::size_t i) const {
    if (!plainNames[i]) return {};
    const std::u16string_view id = IdAt(i);
    return id.substr(ids.Prefix().size(), id.size() - ids.Prefix().size() - 17);
  }

  RelativePath folder;
  std::u16string folderId;  // the identifier of the folder, its entries' parent
  ChildIds ids;
  UniqueFd fd;  // the folder, while the batch of calls that listed it goes on
  // When the folder began to be read, and whether every folder was watched for changes then: a listing
  // read while some were not is believed for a moment only, even once they all are.
  std::chrono::steady_clock::time_point taken;
  bool watched = false;
  std::vector<DirectoryEntry> entries;  // in listed order
  std::vector<std::uint64_t> hashes;    // the hash each entry's identifier ends with
  // The entries' identifiers one after the other, and where each one ends: a lookup compares
  // the text asked for with one of them at once, and EnumChildren hands out copies.
  std::u16string idText;
  std::vector<std::size_t> idEnds;
  std::vector<bool> plainNames;  // see PlainNameAt
  std::size_t next = 0;          // the entry a walk asks for next
  // Hash of the entry's path -> its position; made on the first lookup out of order.
  std::unordered_multimap<std::uint64_t, std::size_t> index;
};

}  // namespace drivers::folder
