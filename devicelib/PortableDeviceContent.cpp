// The content catalogue: every object of the device in pre-order, reached by index, identifier
// or path.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "devicelib/PortableDeviceUtils.h"
#include "platform/SystemServices.h"

namespace devicelib {

namespace {

constexpr ULONG BatchSize = 10;

// Splits the first component off a path. A path that is empty, starts with "\" or holds a ":"
// gives an empty component and stays as it was.
std::u16string_view SplitFirstComponent(std::u16string_view& path) {
  if (path.empty() || path.front() == u'\\' || path.find(u':') != std::u16string_view::npos) return {};
  const std::size_t separator = path.find(u'\\');
  std::u16string_view component = path.substr(0, separator);
  path = separator == std::u16string_view::npos ? std::u16string_view() : path.substr(separator + 1);
  return component;
}

}  // namespace

TPortableDeviceContent::TPortableDeviceContent(TPortableDevice* ADevice) : FDevice(ADevice) {
  CheckDeviceResult(FDevice->Connection()->Content(pContent.put()),
                    u"TPortableDeviceContent.Create:IPortableDevice.Content(");
}

TPortableDeviceContent::~TPortableDeviceContent() = default;

bool TPortableDeviceContent::Refresh(TFindObjects ACallBack) {
  // The callback may let other code run; a refresh from there would free the objects the walk
  // is filling in.
  if (FRefreshing) RaiseDeviceError(HRESULT_FROM_WIN32(ERROR_BUSY), u"Error calling: TPortableDeviceContent.Refresh");
  FObjectList.Clear();
  FObjectIDs.Clear();
  FRefreshing = true;
  FFindCallback = std::move(ACallBack);
  struct TRefreshEnd {
    TPortableDeviceContent& content;
    ~TRefreshEnd() {
      content.FFindCallback = nullptr;
      content.FRefreshing = false;
    }
  } refreshEnd{*this};
  return EnumerateObject(WPD_DEVICE_OBJECT_ID, nullptr);
}

// The walk keeps one open enumerator per ancestor on its own stack rather than the call stack,
// so a deeply nested device cannot exhaust it, and leaves out a child that repeats an ancestor.
// A level that closes keeps its slot array for the next object opened at that depth: every file
// is opened as a level too, and its enumerator simply delivers nothing.
bool TPortableDeviceContent::EnumerateObject(std::u16string_view AObjectID, TPortableDeviceObject* AParent) {
  struct TLevel {
    TPortableDeviceObject* Entry = nullptr;
    ComPtr<IEnumPortableDeviceObjectIDs> Enumerator;
    TPCharArray Batch{BatchSize};
    ULONG Fetched = 0;
    ULONG Next = 0;
    bool More = true;
  };
  // levels[0, depth) are the open ones.
  std::vector<TLevel> levels;
  std::size_t depth = 0;
  bool result = true;

  auto addEntry = [&](std::u16string_view objectID, TPortableDeviceObject* parent) {
    const std::int32_t level = parent ? parent->Level() + 1 : 0;
    const std::int32_t parentIndex = parent ? parent->Index() : -1;
    const std::int32_t index = ObjectCount();
    TPortableDeviceObject& entry = FObjectList.Add(this, FObjectIDs.Add(objectID), parentIndex, level);
    if (FFindCallback) FFindCallback(index, entry.ObjectID());
    entry.FIndex = index;
    if (parent) parent->AddChild(index);

    ComPtr<IEnumPortableDeviceObjectIDs> enumerator;
    const HRESULT hr = pContent->EnumObjects(0, entry.ObjectID().data(), nullptr, enumerator.put());
    if (FAILED(hr)) {
      FLastError.ErrorCode = hr;
      FLastError.ErrorId = entry.ObjectID();
      result = false;
      return;
    }
    // Only a plain success lists children; any other success code means none.
    if (hr != S_OK) return;
    if (depth == levels.size()) levels.emplace_back();
    TLevel& opened = levels[depth++];
    opened.Entry = &entry;
    opened.Enumerator = std::move(enumerator);
    opened.Fetched = 0;
    opened.Next = 0;
    opened.More = true;
  };

  addEntry(AObjectID, AParent);
  while (depth > 0) {
    TLevel& top = levels[depth - 1];
    if (top.Next < top.Fetched) {
      const ULONG slot = top.Next++;
      if (!top.Batch.Holds(slot)) continue;
      TPortableDeviceObject* parent = top.Entry;
      const platform::TaskMemString held = top.Batch.Release(slot);
      const std::u16string_view childID(held.get(), platform::TextLength(held.get()));
      // The open levels are the child's ancestors. A broken device may list one of them again;
      // walking it would never end, so such a child is left out.
      const bool listsAncestor =
          std::any_of(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(depth),
                      [&](const TLevel& level) { return SameText(level.Entry->ObjectID(), childID); });
      if (!listsAncestor) addEntry(childID, parent);  // may grow levels: top is not used after this
      continue;
    }
    if (!top.More) {
      top.Enumerator = nullptr;
      top.Batch.Clear();
      --depth;
      continue;
    }
    ULONG fetched = 0;
    const HRESULT hr = top.Enumerator->Next(BatchSize, top.Batch.Data(), &fetched);
    top.Fetched = SUCCEEDED(hr) ? std::min(fetched, BatchSize) : 0;
    top.Next = 0;
    // S_FALSE delivers the last batch, a failure ends the children silently, and an S_OK that
    // delivers nothing would otherwise be asked again forever.
    top.More = hr == S_OK && fetched > 0;
  }
  return result;
}

HRESULT TPortableDeviceContent::ReadValues(LPCWSTR AObjectID, std::span<const PROPERTYKEY> AKeys,
                                           ComPtr<IPortableDeviceValues>& AValues) const {
  if (!FProperties)
    if (const HRESULT hr = pContent->Properties(FProperties.put()); FAILED(hr)) return hr;
  auto set = std::find_if(FKeySets.begin(), FKeySets.end(),
                          [&](const TKeySet& known) { return std::ranges::equal(known.Keys, AKeys); });
  if (set == FKeySets.end()) {
    ComPtr<IPortableDeviceKeyCollection> keys;
    const HRESULT hr =
        CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(keys.put()));
    if (FAILED(hr)) return hr;
    // A key that could not be added shows as a failed GetValue of it.
    for (const PROPERTYKEY& key : AKeys) (void)keys->Add(key);
    set = FKeySets.insert(FKeySets.end(), TKeySet{{AKeys.begin(), AKeys.end()}, std::move(keys)});
  }
  return FProperties->GetValues(AObjectID, set->Collection.get(), AValues.put());
}

TPortableDeviceObject* TPortableDeviceContent::GetObject(std::int32_t Index) const {
  if (Index < 0 || Index >= ObjectCount()) return nullptr;
  return &FObjectList[Index];
}

TPortableDeviceObject* TPortableDeviceContent::FindNextObject(TObjectType AObjectType, std::int32_t& AIndex) const {
  if (AIndex < 0) AIndex = 0;
  while (AIndex < ObjectCount() && FObjectList[AIndex].ObjectType() != AObjectType) ++AIndex;
  return AIndex < ObjectCount() ? &FObjectList[AIndex] : nullptr;
}

std::int32_t TPortableDeviceContent::CountObjects(TObjectType AObjectType) const {
  std::int32_t count = 0;
  for (std::int32_t index = 0; FindNextObject(AObjectType, index); ++index) ++count;
  return count;
}

std::int32_t TPortableDeviceContent::RootCount() const { return CountObjects(otRoot); }

std::int32_t TPortableDeviceContent::FolderCount() const { return CountObjects(otFolder); }

TPortableDeviceObject* TPortableDeviceContent::DeviceObject() const {
  std::int32_t index = 0;
  return FindNextObject(otDevice, index);
}

TPortableDeviceObject* TPortableDeviceContent::GetRootObject(std::int32_t Index) const {
  if (Index < 0) return nullptr;
  std::int32_t index = 0;
  for (std::int32_t found = 0;; ++index, ++found) {
    TPortableDeviceObject* root = FindNextObject(otRoot, index);
    if (!root || found == Index) return root;
  }
}

TPortableDeviceObject* TPortableDeviceContent::GetObjectByID(std::u16string_view AObjectID) const {
  for (std::size_t i = 0; i < FObjectList.Size(); ++i)
    if (SameText(FObjectList[i].ObjectID(), AObjectID)) return &FObjectList[i];
  return nullptr;
}

TPortableDeviceObject* TPortableDeviceContent::GetObjectByPath(std::u16string_view APath) const {
  std::u16string_view rest = APath;
  const std::u16string_view storageName = SplitFirstComponent(rest);
  if (storageName.empty()) return nullptr;
  TPortableDeviceObject* current = nullptr;
  for (std::int32_t index = 0; TPortableDeviceObject* root = FindNextObject(otRoot, index); ++index)
    if (SameText(root->DisplayName(), storageName)) {
      current = root;
      break;
    }
  while (current && !rest.empty()) {
    const std::u16string_view name = SplitFirstComponent(rest);
    // An empty component leaves the rest as it was: the path cannot lead anywhere.
    if (name.empty()) return nullptr;
    current = current->GetChildByName(name);
  }
  return current;
}

std::int32_t TPortableDeviceContent::GetObjectIndexByPath(std::u16string_view APath) const {
  const TPortableDeviceObject* object = GetObjectByPath(APath);
  return object ? object->Index() : -1;
}

std::u16string_view TTextStore::Add(std::u16string_view AText) {
  const std::size_t length = AText.size() + 1;
  if (FCapacity - FUsed < length) {
    const std::size_t capacity = std::max(BlockLength, length);
    FBlocks.push_back(std::make_unique_for_overwrite<char16_t[]>(capacity));
    FCapacity = capacity;
    FUsed = 0;
  }
  char16_t* text = FBlocks.back().get() + FUsed;
  std::copy(AText.begin(), AText.end(), text);
  text[AText.size()] = u'\0';
  FUsed += length;
  return {text, AText.size()};
}

void TTextStore::Clear() {
  FBlocks.clear();
  FUsed = 0;
  FCapacity = 0;
}

void TObjectList::Clear() {
  for (std::size_t i = 0; i < FSize; ++i) std::destroy_at(&(*this)[i]);
  FSize = 0;
  FBlocks.clear();
}

}  // namespace devicelib
