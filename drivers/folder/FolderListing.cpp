#include "drivers/folder/FolderListing.h"

#include <cstring>

namespace drivers::folder {
namespace {

// Equal texts, compared in one go.
bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace

void FolderListing::Hold(std::vector<DirectoryEntry> listed) {
  entries = std::move(listed);
  hashes.clear();
  hashes.reserve(entries.size());
  idEnds.clear();
  idEnds.reserve(entries.size());
  plainNames.clear();
  plainNames.reserve(entries.size());
  std::size_t length = 0;
  for (const DirectoryEntry& entry : entries) length += ids.Prefix().size() + entry.name.size() + 17;
  idText.clear();
  idText.reserve(length);
  for (const DirectoryEntry& entry : entries) {
    const std::uint64_t hash = ids.HashOf(entry.name);
    hashes.push_back(hash);
    plainNames.push_back(ids.AppendIdOf(idText, entry.name, hash));
    idEnds.push_back(idText.size());
  }
}

const DirectoryEntry* FolderListing::FindAtCursor(std::u16string_view id) {
  // A walk asks for the entry after the one it was given last, or for that one again (for its
  // children after its name).
  auto is = [&](std::size_t i) { return i < entries.size() && SameText(IdAt(i), id); };
  if (is(next)) return &entries[next++];
  if (next > 0 && is(next - 1)) return &entries[next - 1];
  return nullptr;
}

const DirectoryEntry* FolderListing::Find(std::u16string_view id, std::uint64_t hash) {
  if (const DirectoryEntry* entry = FindAtCursor(id)) return entry;
  if (index.empty()) {
    index.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(hashes[i], i);
  }
  const auto [first, last] = index.equal_range(hash);
  for (auto candidate = first; candidate != last; ++candidate) {
    const std::size_t position = candidate->second;
    if (!SameText(IdAt(position), id)) continue;
    next = position + 1;  // a walk that skipped some entries goes on from here
    return &entries[position];
  }
  return nullptr;
}

}  // namespace drivers::folder
