/*
 * Simulates a portable device in memory from a loaded model: it answers tree, property, resource
 * and command calls and applies changes to the model, never to the files behind it. Objects are
 * either nodes stored in model_.objects or members of generated trees, whose identifiers are
 * parsed and whose properties are computed on demand. Lookups try the stored nodes first; a write
 * to a generated object turns it into a node through Materialize, and removed_ records generated
 * identifiers that left their place. Data written to an object stays in a buffer until Commit,
 * which takes the device mutex, checks the target again, changes the model and raises the event.
 */
#include "drivers/virtual/VirtualDevice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>

#include "drivers/virtual/ManifestValues.h"
#include "platform/FileIo.h"
#include "platform/SystemServices.h"
#include "platform/UniqueFd.h"

namespace drivers::virt {

using wpd::driver::DataReader;
using wpd::driver::DataWriter;
using wpd::driver::ErrorCode;
using wpd::driver::FindValue;
using wpd::driver::SetValue;

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
const std::u16string kDevice = u"DEVICE";

std::u16string Number(ULONG n) { return platform::FromUtf8(std::to_string(n)); }

// Replaces the first "{n}" only: "IMG_{n}.JPG" with 12 gives "IMG_12.JPG". A pattern without the
// placeholder comes back unchanged, so the objects of such a tree share one name and differ by
// identifier.
std::u16string WithIndex(const std::u16string& pattern, ULONG n) {
  std::u16string out = pattern;
  const auto at = out.find(u"{n}");
  if (at != std::u16string::npos) out.replace(at, 3, Number(n));
  return out;
}

// Null means either that the key is missing or that its value is not a GUID. The pointer leads
// into set, so set must outlive its use; callers keep the property set in a named local for this
// reason.
const GUID* GuidOf(const PropertySet& set, const PROPERTYKEY& key) {
  const Value* v = FindValue(set, key);
  return v ? v->get<GUID>() : nullptr;
}

// The bytes of generated data: a fixed pattern of the offset, so that copies can be checked.
BYTE PatternByte(ULONGLONG offset) { return static_cast<BYTE>((offset * 131 + (offset >> 8) + 7) & 0xFF); }

// Shares ownership of the bytes, so a reader that is already open keeps the old content when the
// object is updated or deleted meanwhile.
class BytesReader : public DataReader {
 public:
  explicit BytesReader(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  HRESULT Read(void* buffer, ULONG size, ULONG& read) override {
    // Clamping the position first keeps the unsigned subtraction from wrapping after a seek past
    // the end. With 10 bytes and position 8, a request for 4 reads 2; at position 20 it reads 0.
    // The end of the data is thus S_OK with read at 0, not an error.
    read = static_cast<ULONG>(std::min<ULONGLONG>(size, Size() - std::min(position_, Size())));
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of 0.
    if (read) std::memcpy(buffer, bytes_->data() + position_, read);
    position_ += read;
    return S_OK;
  }
  ULONGLONG Size() const override { return bytes_->size(); }
  HRESULT Seek(ULONGLONG offset) override {
    position_ = offset;
    return S_OK;
  }

 private:
  std::shared_ptr<const Bytes> bytes_;
  ULONGLONG position_ = 0;
};

// Computes the content while reading, so a large generated file costs no memory. Seeking and
// reading at the end behave as in BytesReader.
class PatternReader : public DataReader {
 public:
  explicit PatternReader(ULONGLONG size) : size_(size) {}
  HRESULT Read(void* buffer, ULONG size, ULONG& read) override {
    read = static_cast<ULONG>(std::min<ULONGLONG>(size, size_ - std::min(position_, size_)));
    auto* out = static_cast<BYTE*>(buffer);
    // The byte depends on the absolute offset, not on how the reads are split, so two passes with
    // different buffer sizes agree. Offset 0 gives 7 and offset 256 gives 8: the offset >> 8 term
    // keeps neighbouring blocks of 256 bytes from being equal.
    for (ULONG i = 0; i < read; ++i) out[i] = PatternByte(position_ + i);
    position_ += read;
    return S_OK;
  }
  ULONGLONG Size() const override { return size_; }
  HRESULT Seek(ULONGLONG offset) override {
    position_ = offset;
    return S_OK;
  }

 private:
  ULONGLONG size_;
  ULONGLONG position_ = 0;
};

// Here the read position lives in the descriptor itself, which is why no position_ is kept. The
// size is the one found at opening and does not follow later changes of the file.
class FileReader : public DataReader {
 public:
  FileReader(platform::UniqueFd fd, ULONGLONG size) : fd_(std::move(fd)), size_(size) {}
  HRESULT Read(void* buffer, ULONG size, ULONG& read) override {
    std::size_t done = 0;
    const int error = platform::ReadFull(fd_.get(), buffer, size, done);
    // Set before the error is looked at, so the caller learns how many bytes arrived even when the
    // read fails.
    read = static_cast<ULONG>(done);
    return error ? HRESULT_FROM_WIN32(ERROR_READ_FAULT) : S_OK;
  }
  ULONGLONG Size() const override { return size_; }
  HRESULT Seek(ULONGLONG offset) override {
    return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ? platform::HResultFromErrno(errno) : S_OK;
  }

 private:
  platform::UniqueFd fd_;
  ULONGLONG size_;
};

// Collects the data in memory; Commit hands it to the device, which makes the change real.
class BufferWriter : public DataWriter {
 public:
  using CommitAction = std::function<HRESULT(Bytes&&, std::u16string&)>;
  explicit BufferWriter(CommitAction commit) : commit_(std::move(commit)) {}
  HRESULT Write(const void* buffer, ULONG size, ULONG& written) override {
    written = 0;
    // After a successful commit the buffer has been handed over, so later writes are refused
    // instead of being collected for nobody.
    if (committed_) return E_UNEXPECTED;
    const auto* bytes = static_cast<const BYTE*>(buffer);
    data_.insert(data_.end(), bytes, bytes + size);
    written = size;
    return S_OK;
  }
  HRESULT Commit(std::u16string& objectId) override {
    if (committed_) return E_UNEXPECTED;
    HRESULT hr = commit_(std::move(data_), objectId);
    // A failed commit leaves the writer open for another try. That works because the commit
    // actions in this file move from the buffer only after their own checks have passed; a new
    // action has to keep to this order.
    if (SUCCEEDED(hr)) committed_ = true;
    return hr;
  }

 private:
  CommitAction commit_;
  Bytes data_;
  bool committed_ = false;
};

}  // namespace

// Indexes the stored objects by persistent identifier. emplace keeps the first entry if two
// objects carry the same one. Generated objects are not entered here; ObjectIdFromPersistentId
// works them out from the text, and Materialize adds them once they become nodes.
VirtualDevice::VirtualDevice(DeviceModel model) : model_(std::move(model)) {
  for (const auto& [id, node] : model_.objects)
    if (const Value* puid = FindValue(node.properties, WPD_OBJECT_PERSISTENT_UNIQUE_ID))
      if (const auto* text = puid->get<std::u16string>()) byPersistentId_.emplace(*text, id);
}

std::u16string VirtualDevice::DeviceId() const { return model_.id; }

HRESULT VirtualDevice::GetManagerString(wpd::driver::ManagerString which, std::u16string& text) {
  using wpd::driver::ManagerString;
  // Any value other than FriendlyName and Manufacturer selects the description.
  const ManagerText& source = which == ManagerString::FriendlyName   ? model_.friendlyName
                              : which == ManagerString::Manufacturer ? model_.manufacturer
                                                                     : model_.description;
  // The model can hold a failure in place of a text; the caller then gets that code and text stays
  // untouched.
  if (FAILED(source.failure)) return source.failure;
  text = source.text;
  return S_OK;
}

// Counts sessions only when the open succeeds. A refused read-write open must therefore not be
// paired with Close, or the count would drop for a session that was never added.
HRESULT VirtualDevice::Open(bool readWrite) {
  if (readWrite && model_.readOnly) return E_ACCESSDENIED;
  ++openSessions_;
  return S_OK;
}

void VirtualDevice::Close() {
  if (openSessions_ > 0) --openSessions_;
}

// --- the tree

std::optional<VirtualDevice::GeneratedRef> VirtualDevice::ParseGenerated(const std::u16string& id) const {
  // The first tree whose prefix matches decides: a bad number below returns nullopt without trying
  // later trees. Prefixes that begin one another therefore make the order of the list matter.
  for (const GeneratedTree& tree : model_.generated) {
    if (!id.starts_with(tree.idPrefix)) continue;
    // Digits without a leading zero, so each object has exactly one identifier.
    auto parseNumber = [&](std::size_t& pos, ULONG& out) {
      const std::size_t start = pos;
      ULONGLONG value = 0;
      // Ten digits are enough for a 32-bit number and cannot overflow the 64-bit value. An
      // eleventh digit stays unread and makes the checks on pos below fail.
      while (pos < id.size() && id[pos] >= u'0' && id[pos] <= u'9' && pos - start < 10)
        value = value * 10 + (id[pos++] - u'0');
      // Zero is refused together with leading zeros, so folders and files count from 1 and file ==
      // 0 is free to mean "this is a folder".
      if (pos == start || (id[start] == u'0') || value > 0xFFFFFFFFull) return false;
      out = static_cast<ULONG>(value);
      return true;
    };
    // With the prefix "gen", "gen3/12" gives folder 3 and file 12, and "gen3" gives folder 3 and
    // file 0. "gen03", "gen3/" and "gen3/12x" are refused, as are numbers above the tree's limits.
    std::size_t pos = tree.idPrefix.size();
    GeneratedRef ref{&tree, 0, 0};
    if (!parseNumber(pos, ref.folder) || ref.folder > tree.folders) return std::nullopt;
    if (pos == id.size()) return ref;
    if (id[pos] != u'/') return std::nullopt;
    ++pos;
    if (!parseNumber(pos, ref.file) || ref.file > tree.filesPerFolder || pos != id.size()) return std::nullopt;
    return ref;
  }
  return std::nullopt;
}

// A generated object exists as long as it is not in removed_ and its parent exists, so the
// recursion climbs from file to folder to the tree's parent. Removing one folder thereby removes
// its untouched files without recording them. Stored nodes are tested first because a moved
// generated object is in removed_ and still exists as a node.
bool VirtualDevice::Exists(const std::u16string& id) const {
  if (model_.objects.count(id)) return true;
  auto ref = ParseGenerated(id);
  if (!ref || removed_.count(id)) return false;
  return Exists(ParentOf(id));
}

// The stored parent wins over the one the identifier implies, since a moved object keeps its
// identifier. An unknown identifier gives an empty string, which also ends the upward walk in
// Move.
std::u16string VirtualDevice::ParentOf(const std::u16string& id) const {
  if (auto it = model_.objects.find(id); it != model_.objects.end()) return it->second.parent;
  auto ref = ParseGenerated(id);
  if (!ref) return {};
  if (ref->file) return ref->tree->idPrefix + Number(ref->folder);
  return ref->tree->parent;
}

// Joins three sources: the files of a generated folder, the children stored in the node, and the
// generated folders whose tree hangs below id. A generated object that became a node in its old
// place is still listed by the generated loops, so it must not be added to its parent's children
// as well; after a move removed_ hides it there and the new parent's list names it.
std::vector<std::u16string> VirtualDevice::Children(const std::u16string& id) const {
  std::vector<std::u16string> children;
  if (auto ref = ParseGenerated(id); ref && !ref->file) {
    const std::u16string folder = id + u"/";
    for (ULONG m = 1; m <= ref->tree->filesPerFolder; ++m) {
      std::u16string child = folder + Number(m);
      if (!removed_.count(child)) children.push_back(std::move(child));
    }
  }
  if (auto it = model_.objects.find(id); it != model_.objects.end())
    children.insert(children.end(), it->second.children.begin(), it->second.children.end());
  for (const GeneratedTree& tree : model_.generated) {
    if (tree.parent != id) continue;
    for (ULONG f = 1; f <= tree.folders; ++f) {
      std::u16string child = tree.idPrefix + Number(f);
      if (!removed_.count(child)) children.push_back(std::move(child));
    }
  }
  return children;
}

// The object must be stored or generated, because ref is dereferenced without a test; callers
// check Exists first. Materialize relies on the identifier and the parent being the first two
// entries, so keep that order. They are computed here and not read from the node, which leaves one
// source for both.
PropertySet VirtualDevice::AllProperties(const std::u16string& id) const {
  PropertySet all;
  all.emplace_back(WPD_OBJECT_ID, Value(id));
  all.emplace_back(WPD_OBJECT_PARENT_ID, Value(ParentOf(id)));
  if (auto it = model_.objects.find(id); it != model_.objects.end()) {
    all.insert(all.end(), it->second.properties.begin(), it->second.properties.end());
    return all;
  }
  auto ref = ParseGenerated(id);
  const GeneratedTree& tree = *ref->tree;
  const std::u16string name = ref->file ? WithIndex(tree.fileName, ref->file) : WithIndex(tree.folderName, ref->folder);
  all.emplace_back(WPD_OBJECT_NAME, Value(name));
  all.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, Value(u"puid:" + id));
  if (ref->file) {
    all.emplace_back(WPD_OBJECT_CONTENT_TYPE, Value(tree.contentType));
    all.emplace_back(WPD_OBJECT_FORMAT, Value(tree.format));
    all.emplace_back(WPD_OBJECT_ORIGINAL_FILE_NAME, Value(name));
    all.emplace_back(WPD_OBJECT_SIZE, Value(ULONGLONG{tree.fileSize}));
  } else {
    all.emplace_back(WPD_OBJECT_CONTENT_TYPE, Value(WPD_CONTENT_TYPE_FOLDER));
    all.emplace_back(WPD_OBJECT_FORMAT, Value(WPD_OBJECT_FORMAT_PROPERTIES_ONLY));
  }
  if (tree.date) {
    all.emplace_back(WPD_OBJECT_DATE_CREATED, Value(wpd::driver::Date{*tree.date}));
    all.emplace_back(WPD_OBJECT_DATE_MODIFIED, Value(wpd::driver::Date{*tree.date}));
  }
  return all;
}

// Turns a generated object into a stored node so that it can be changed; a stored object is
// returned as it is, and null means that the object does not exist. The node's children stay empty
// even for a folder, because Children goes on deriving the generated files from the identifier.
Node* VirtualDevice::Materialize(const std::u16string& id) {
  if (auto it = model_.objects.find(id); it != model_.objects.end()) return &it->second;
  if (!Exists(id)) return nullptr;
  auto ref = ParseGenerated(id);
  Node node;
  node.parent = ParentOf(id);
  node.properties = AllProperties(id);
  // Both are supplied by AllProperties at each call; stored copies would appear twice and the
  // parent would be outdated after a move.
  node.properties.erase(node.properties.begin(), node.properties.begin() + 2);  // identifier and parent
  if (ref->file) {
    // Only the size is set, so OpenResource still serves the same pattern bytes after the object
    // has become a node.
    ResourceData data;
    data.size = ref->tree->fileSize;
    node.data = data;
  }
  // Must run before the node is added or after it alike: the node carries the same "puid:" text as
  // a property, so the persistent identifier does not change when a generated object becomes
  // stored.
  byPersistentId_.emplace(PersistentIdOf(id), id);
  return &model_.objects.emplace(id, std::move(node)).first->second;
}

std::u16string VirtualDevice::PersistentIdOf(const std::u16string& id) const {
  if (auto it = model_.objects.find(id); it != model_.objects.end()) {
    const Value* v = FindValue(it->second.properties, WPD_OBJECT_PERSISTENT_UNIQUE_ID);
    return v && v->get<std::u16string>() ? *v->get<std::u16string>() : std::u16string();
  }
  return u"puid:" + id;
}

// Needs an existing object: at() throws for an unknown identifier. A generated object that is not
// yet a node is judged by its file number, a stored one by its content type, and a node without a
// content type is no container.
bool VirtualDevice::IsContainer(const std::u16string& id) const {
  if (id == kDevice) return true;
  if (auto ref = ParseGenerated(id); ref && !model_.objects.count(id)) return ref->file == 0;
  const auto& properties = model_.objects.at(id).properties;
  const GUID* type = GuidOf(properties, WPD_OBJECT_CONTENT_TYPE);
  return type && (*type == WPD_CONTENT_TYPE_FOLDER || *type == WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT);
}

// One rule serves both SetValues and the CAN_WRITE attribute, so what is announced and what is
// accepted agree. The device object is decided before the per-object list is reached, so
// readOnlyKeys has no effect on it.
bool VirtualDevice::IsReadOnlyKey(const std::u16string& id, const PROPERTYKEY& key) const {
  static const PROPERTYKEY kFixed[] = {
      WPD_OBJECT_ID,
      WPD_OBJECT_PARENT_ID,
      WPD_OBJECT_PERSISTENT_UNIQUE_ID,
      WPD_OBJECT_CONTENT_TYPE,
      WPD_OBJECT_FORMAT,
      WPD_OBJECT_SIZE,
      WPD_FUNCTIONAL_OBJECT_CATEGORY,
      WPD_STORAGE_CAPACITY,
      WPD_STORAGE_FREE_SPACE_IN_BYTES,
      WPD_STORAGE_TYPE,
      WPD_STORAGE_ACCESS_CAPABILITY,
  };
  if (model_.readOnly) return true;
  if (std::find(std::begin(kFixed), std::end(kFixed), key) != std::end(kFixed)) return true;
  // The device object describes the hardware; only its name can be changed.
  if (id == kDevice) return !(key == WPD_DEVICE_FRIENDLY_NAME || key == WPD_OBJECT_NAME);
  if (auto it = model_.objects.find(id); it != model_.objects.end())
    return std::find(it->second.readOnlyKeys.begin(), it->second.readOnlyKeys.end(), key) !=
           it->second.readOnlyKeys.end();
  return false;
}

bool VirtualDevice::Supports(const PROPERTYKEY& command) const {
  return model_.capabilities.CommandOptions(command) != nullptr;
}

// Null means that the object has no such resource. The result points either into the model or to
// scratch, which is filled for generated files, so it is valid only while scratch lives and the
// node is unchanged.
const ResourceData* VirtualDevice::FindResource(const std::u16string& id, const PROPERTYKEY& resource,
                                                ResourceData& scratch) const {
  if (auto it = model_.objects.find(id); it != model_.objects.end()) {
    if (resource == WPD_RESOURCE_DEFAULT) return it->second.data ? &*it->second.data : nullptr;
    for (const auto& [key, data] : it->second.resources)
      if (key == resource) return &data;
    return nullptr;
  }
  auto ref = ParseGenerated(id);
  if (!ref || !ref->file || !(resource == WPD_RESOURCE_DEFAULT)) return nullptr;
  scratch = ResourceData{};
  scratch.size = ref->tree->fileSize;
  return &scratch;
}

// --- reading

HRESULT VirtualDevice::EnumChildren(const std::u16string& parentId, std::vector<std::u16string>& children) {
  if (!Exists(parentId)) return kNotFound;
  children = Children(parentId);
  return S_OK;
}

// A null key list asks for everything. Requested keys that the object lacks are left out of values
// and the result is still S_OK, so the caller has to compare the two lists to notice them.
HRESULT VirtualDevice::GetValues(const std::u16string& objectId, const KeyList* keys, PropertySet& values) {
  if (!Exists(objectId)) return kNotFound;
  PropertySet all = AllProperties(objectId);
  if (!keys) {
    values = std::move(all);
    return S_OK;
  }
  values.clear();
  for (const PROPERTYKEY& key : *keys)
    if (const Value* v = FindValue(all, key)) values.emplace_back(key, *v);
  return S_OK;
}

// Answers for the key as such: it does not test whether the object has a value for it.
HRESULT VirtualDevice::GetPropertyAttributes(const std::u16string& objectId, const PROPERTYKEY& key,
                                             PropertySet& attributes) {
  if (!Exists(objectId)) return kNotFound;
  attributes.clear();
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_FORM, Value(ULONG{WPD_PROPERTY_ATTRIBUTE_FORM_UNSPECIFIED}));
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_READ, Value(true));
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_WRITE, Value(!IsReadOnlyKey(objectId, key)));
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_CAN_DELETE, Value(false));
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_FAST_PROPERTY, Value(true));
  attributes.emplace_back(WPD_PROPERTY_ATTRIBUTE_VARTYPE, Value(ULONG{wpd::PropertyKeyType(key)}));
  return S_OK;
}

// The default resource comes first, then the named ones. A generated folder reports none, and an
// untouched generated file just the default one.
HRESULT VirtualDevice::GetSupportedResources(const std::u16string& objectId, KeyList& resources) {
  if (!Exists(objectId)) return kNotFound;
  resources.clear();
  ResourceData scratch;
  if (FindResource(objectId, WPD_RESOURCE_DEFAULT, scratch)) resources.push_back(WPD_RESOURCE_DEFAULT);
  if (auto it = model_.objects.find(objectId); it != model_.objects.end())
    for (const auto& [key, data] : it->second.resources) resources.push_back(key);
  return S_OK;
}

HRESULT VirtualDevice::GetResourceAttributes(const std::u16string& objectId, const PROPERTYKEY& resource,
                                             PropertySet& attributes) {
  if (!Exists(objectId)) return kNotFound;
  ResourceData scratch;
  const ResourceData* data = FindResource(objectId, resource, scratch);
  if (!data) return kNotSupported;
  attributes.clear();
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_TOTAL_SIZE, Value(ULONGLONG{data->Size()}));
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_READ, Value(true));
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_WRITE, Value(!model_.readOnly));
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_CAN_DELETE, Value(false));
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_OPTIMAL_READ_BUFFER_SIZE, Value(ULONG{model_.optimalTransferSize}));
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_OPTIMAL_WRITE_BUFFER_SIZE, Value(ULONG{model_.optimalTransferSize}));
  attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, Value(resource));
  const PropertySet properties = AllProperties(objectId);
  // The object's format describes its main data, so it is not claimed for other resources.
  if (const GUID* format = GuidOf(properties, WPD_OBJECT_FORMAT); format && resource == WPD_RESOURCE_DEFAULT)
    attributes.emplace_back(WPD_RESOURCE_ATTRIBUTE_FORMAT, Value(*format));
  return S_OK;
}

// The source is chosen in the order stored bytes, file on disk, generated pattern. The last needs
// nothing but a size, which is how generated files are served. data may point to scratch, so the
// reader is given copies and keeps no pointer to it.
HRESULT VirtualDevice::OpenResource(const std::u16string& objectId, const PROPERTYKEY& resource,
                                    std::unique_ptr<DataReader>& reader, DWORD& optimalBufferSize) {
  if (!Exists(objectId)) return kNotFound;
  ResourceData scratch;
  const ResourceData* data = FindResource(objectId, resource, scratch);
  if (!data) return kNotSupported;
  if (data->bytes) {
    reader = std::make_unique<BytesReader>(data->bytes);
  } else if (!data->fileName.empty()) {
    // Opened anew for every read, with the same care as at load: the file may have been
    // replaced since, by a link out of the folder or a FIFO.
    const int fd = platform::OpenRegularFileBeneath(data->fileFolder.string(), data->fileName);
    // The helper returns a negated errno. These three are reported as access denied; another
    // value, such as -ENOENT, is translated into its own HRESULT.
    if (fd < 0) return fd == -EINVAL || fd == -EXDEV || fd == -ELOOP ? E_ACCESSDENIED : platform::HResultFromErrno(-fd);
    platform::UniqueFd file(fd);
    struct stat info {};
    // The current size of the opened file is preferred, since the file may have changed after
    // loading; the size from the model serves only when fstat fails.
    const ULONGLONG size = ::fstat(file.get(), &info) == 0 ? static_cast<ULONGLONG>(info.st_size) : data->size;
    reader = std::make_unique<FileReader>(std::move(file), size);
  } else {
    reader = std::make_unique<PatternReader>(data->size);
  }
  optimalBufferSize = model_.optimalTransferSize;
  return S_OK;
}

HRESULT VirtualDevice::ObjectIdFromPersistentId(const std::u16string& persistentId, std::u16string& objectId) {
  if (auto it = byPersistentId_.find(persistentId); it != byPersistentId_.end()) {
    objectId = it->second;
    return S_OK;
  }
  // Covers generated objects that are not nodes: "puid:gen3/12" gives "gen3/12". Stored objects
  // are excluded because their persistent identifier is in the map and may be a different text;
  // without this test a made-up "puid:" text could find them.
  if (persistentId.starts_with(u"puid:")) {
    std::u16string id = persistentId.substr(5);
    if (!model_.objects.count(id) && ParseGenerated(id) && Exists(id)) {
      objectId = std::move(id);
      return S_OK;
    }
  }
  return kNotFound;
}

// --- writing

HRESULT VirtualDevice::SetValues(const std::u16string& objectId, const PropertySet& values, PropertySet& results) {
  if (!Exists(objectId)) return kNotFound;
  results.clear();
  bool changed = false;
  bool anyFailed = false;
  for (const auto& [key, value] : values) {
    HRESULT hr = S_OK;
    const VARTYPE type = wpd::PropertyKeyType(key);
    // Only string keys have their type checked here; a value for another type has to be merely
    // non-empty.
    const bool typeMatches = type != VT_LPWSTR || value.get<std::u16string>();
    if (IsReadOnlyKey(objectId, key))
      hr = E_ACCESSDENIED;
    else if (!typeMatches || value.empty())
      hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
      // Materializing waits for the first accepted value, so a call in which every key is refused
      // leaves a generated object generated.
      SetValue(Materialize(objectId)->properties, key, value);
      changed = true;
    } else {
      anyFailed = true;
    }
    results.emplace_back(key, Value(ErrorCode{hr}));
  }
  // One event covers the whole call, however many values changed.
  if (changed) RaiseFor(WPD_EVENT_OBJECT_UPDATED, objectId);
  return anyFailed ? S_FALSE : S_OK;
}

// Shared by both ways of creating an object, and run again at commit. A missing parent or one that
// is no container is an invalid argument, an unknown parent is not found. Names are optional, but
// if given they must be strings.
HRESULT VirtualDevice::CheckNewObject(const PropertySet& properties, std::u16string& parent) const {
  if (model_.readOnly) return E_ACCESSDENIED;
  const Value* parentValue = FindValue(properties, WPD_OBJECT_PARENT_ID);
  if (!parentValue || !parentValue->get<std::u16string>()) return E_INVALIDARG;
  parent = *parentValue->get<std::u16string>();
  if (!Exists(parent)) return kNotFound;
  if (!IsContainer(parent)) return E_INVALIDARG;
  for (const PROPERTYKEY& key : {WPD_OBJECT_NAME, WPD_OBJECT_ORIGINAL_FILE_NAME})
    if (const Value* v = FindValue(properties, key); v && !v->get<std::u16string>()) return E_INVALIDARG;
  return S_OK;
}

std::u16string VirtualDevice::NewObjectId(const std::u16string& parent, const PropertySet& properties) const {
  std::u16string name = u"object";
  for (const PROPERTYKEY& key : {WPD_OBJECT_NAME, WPD_OBJECT_ORIGINAL_FILE_NAME})
    if (const Value* v = FindValue(properties, key);
        v && v->get<std::u16string>() && !v->get<std::u16string>()->empty()) {
      name = *v->get<std::u16string>();
      break;
    }
  const std::u16string base = parent == kDevice ? name : parent + u"/" + name;
  std::u16string id = base;
  // An identifier that parses as generated is passed over even if that object was removed, since a
  // stored node there would be mistaken for a member of the tree. If "DCIM/a.jpg" is taken,
  // "DCIM/a.jpg~2" is tried next, then "DCIM/a.jpg~3".
  for (ULONG n = 2; Exists(id) || ParseGenerated(id); ++n) id = base + u"~" + Number(n);
  return id;
}

// Expects a parent that passed CheckNewObject, because the result of Materialize is used without a
// test. Values from the caller are kept and gaps are filled in, except for the size and the
// identifiers, which are decided here.
std::u16string VirtualDevice::AddObject(const std::u16string& parent, const PropertySet& properties,
                                        std::optional<ResourceData> data) {
  const std::u16string id = NewObjectId(parent, properties);
  Node node;
  node.parent = parent;
  for (const auto& [key, value] : properties)
    if (!(key == WPD_OBJECT_ID || key == WPD_OBJECT_PARENT_ID || key == WPD_OBJECT_PERSISTENT_UNIQUE_ID))
      SetValue(node.properties, key, value);
  const Value* nameValue = FindValue(node.properties, WPD_OBJECT_NAME);
  const std::optional<std::u16string> name =
      nameValue && nameValue->get<std::u16string>() ? std::optional(*nameValue->get<std::u16string>()) : std::nullopt;
  // The kind follows the object name, not the original file name. It is used only when there is
  // data; an object without data becomes a folder unless the caller gave a content type.
  const FileKind kind = FileKindFromName(name.value_or(u""));
  if (!FindValue(node.properties, WPD_OBJECT_CONTENT_TYPE))
    SetValue(node.properties, WPD_OBJECT_CONTENT_TYPE, Value(data ? kind.contentType : WPD_CONTENT_TYPE_FOLDER));
  if (!FindValue(node.properties, WPD_OBJECT_FORMAT))
    SetValue(node.properties, WPD_OBJECT_FORMAT, Value(data ? kind.format : WPD_OBJECT_FORMAT_PROPERTIES_ONLY));
  // A serial keeps persistent identifiers unique even when a deleted object's identifier returns.
  const std::u16string puid = u"puid:" + id + u"#" + Number(++createdObjects_);
  // The serial goes behind the identifier: the third object created might get "puid:DCIM/a.jpg#3".
  // Such a text is resolved through byPersistentId_.
  SetValue(node.properties, WPD_OBJECT_PERSISTENT_UNIQUE_ID, Value(puid));
  const DATE now = platform::CurrentOleDate();
  for (const PROPERTYKEY& key : {WPD_OBJECT_DATE_CREATED, WPD_OBJECT_DATE_MODIFIED})
    if (!FindValue(node.properties, key)) SetValue(node.properties, key, Value(wpd::driver::Date{now}));
  if (data) {
    if (!FindValue(node.properties, WPD_OBJECT_ORIGINAL_FILE_NAME) && name)
      SetValue(node.properties, WPD_OBJECT_ORIGINAL_FILE_NAME, Value(*name));
    SetValue(node.properties, WPD_OBJECT_SIZE, Value(ULONGLONG{data->Size()}));
    node.data = std::move(data);
  }
  Materialize(parent)->children.push_back(id);
  byPersistentId_.emplace(puid, id);
  model_.objects.emplace(id, std::move(node));
  return id;
}

HRESULT VirtualDevice::CreateObject(const PropertySet& properties, std::u16string& objectId) {
  std::u16string parent;
  if (HRESULT hr = CheckNewObject(properties, parent); FAILED(hr)) return hr;
  objectId = AddObject(parent, properties, std::nullopt);
  RaiseFor(WPD_EVENT_OBJECT_ADDED, objectId);
  return S_OK;
}

// Nothing is stored before Commit, so an abandoned writer leaves no trace in the tree. The check
// at this point only reports a bad request before the data is sent.
HRESULT VirtualDevice::CreateObjectWithData(const PropertySet& properties, std::unique_ptr<DataWriter>& writer,
                                            DWORD& optimalBufferSize) {
  std::u16string parent;
  if (HRESULT hr = CheckNewObject(properties, parent); FAILED(hr)) return hr;
  writer = std::make_unique<BufferWriter>(
      [self = shared_from_this(), properties](Bytes&& data, std::u16string& objectId) -> HRESULT {
        std::lock_guard lock(self->mutex());
        std::u16string parent;  // checked again: the folder may have gone while the data came in
        if (HRESULT hr = self->CheckNewObject(properties, parent); FAILED(hr)) return hr;
        objectId = self->AddObject(parent, properties, ResourceData::FromBytes(std::move(data)));
        self->RaiseFor(WPD_EVENT_OBJECT_ADDED, objectId);
        return S_OK;
      });
  optimalBufferSize = model_.optimalTransferSize;
  return S_OK;
}

HRESULT VirtualDevice::CreateResource(const PropertySet& attributes, std::unique_ptr<DataWriter>& writer,
                                      DWORD& optimalBufferSize) {
  if (model_.readOnly) return E_ACCESSDENIED;
  const Value* id = FindValue(attributes, WPD_OBJECT_ID);
  const Value* key = FindValue(attributes, WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY);
  if (!id || !id->get<std::u16string>() || !key || !key->get<PROPERTYKEY>()) return E_INVALIDARG;
  if (!Exists(*id->get<std::u16string>())) return kNotFound;
  writer = std::make_unique<BufferWriter>(
      [self = shared_from_this(), target = *id->get<std::u16string>(), resource = *key->get<PROPERTYKEY>()](
          Bytes&& data, std::u16string& objectId) -> HRESULT {
        std::lock_guard lock(self->mutex());
        // The target is looked up at commit and not when the writer is made: a node pointer kept
        // in between could dangle after a Delete.
        Node* node = self->Materialize(target);
        if (!node) return kNotFound;
        ResourceData resourceData = ResourceData::FromBytes(std::move(data));
        if (resource == WPD_RESOURCE_DEFAULT) {
          // WPD_OBJECT_SIZE describes the default resource, so other resources leave it alone.
          SetValue(node->properties, WPD_OBJECT_SIZE, Value(ULONGLONG{resourceData.Size()}));
          node->data = std::move(resourceData);
        } else {
          auto it = std::find_if(node->resources.begin(), node->resources.end(),
                                 [&](const auto& r) { return r.first == resource; });
          if (it != node->resources.end())
            it->second = std::move(resourceData);
          else
            node->resources.emplace_back(resource, std::move(resourceData));
        }
        objectId = target;
        self->RaiseFor(WPD_EVENT_OBJECT_UPDATED, target);
        return S_OK;
      });
  optimalBufferSize = model_.optimalTransferSize;
  return S_OK;
}

HRESULT VirtualDevice::UpdateObject(const std::u16string& objectId, const PropertySet& properties,
                                    std::unique_ptr<DataWriter>& writer, DWORD& optimalBufferSize) {
  if (model_.readOnly) return E_ACCESSDENIED;
  if (!Exists(objectId)) return kNotFound;
  writer = std::make_unique<BufferWriter>(
      [self = shared_from_this(), objectId, properties](Bytes&& data, std::u16string& committedId) -> HRESULT {
        std::lock_guard lock(self->mutex());
        Node* node = self->Materialize(objectId);
        if (!node) return kNotFound;
        // Read-only keys are skipped without an error, unlike in SetValues, so a caller that sends
        // back a full property set can still replace the data.
        for (const auto& [key, value] : properties)
          if (!self->IsReadOnlyKey(objectId, key)) SetValue(node->properties, key, value);
        if (!FindValue(properties, WPD_OBJECT_DATE_MODIFIED))
          SetValue(node->properties, WPD_OBJECT_DATE_MODIFIED, Value(wpd::driver::Date{platform::CurrentOleDate()}));
        node->data = ResourceData::FromBytes(std::move(data));
        // Taken from the stored data after the replacement, so property and content agree whatever
        // size the caller named.
        SetValue(node->properties, WPD_OBJECT_SIZE, Value(ULONGLONG{node->data->Size()}));
        committedId = objectId;
        self->RaiseFor(WPD_EVENT_OBJECT_UPDATED, objectId);
        return S_OK;
      });
  optimalBufferSize = model_.optimalTransferSize;
  return S_OK;
}

// Adds children before their parent: for a folder A that holds B the result is B, A. Delete raises
// its events in this order, so a listener sees a folder go after its contents.
void VirtualDevice::CollectSubtree(const std::u16string& id, std::vector<std::u16string>& ids) const {
  for (const auto& child : Children(id))
    if (ParentOf(child) == id) CollectSubtree(child, ids);  // objects only listed here by reference stay
  ids.push_back(id);
}

HRESULT VirtualDevice::Delete(const std::u16string& objectId, bool recursive) {
  if (model_.readOnly) return E_ACCESSDENIED;
  if (!Exists(objectId)) return kNotFound;
  const PropertySet properties = AllProperties(objectId);
  const GUID* type = GuidOf(properties, WPD_OBJECT_CONTENT_TYPE);
  const Value* canDelete = FindValue(properties, WPD_OBJECT_CAN_DELETE);
  if (objectId == kDevice || (type && *type == WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT) ||
      (canDelete && canDelete->get<bool>() && !*canDelete->get<bool>()))
    return E_ACCESSDENIED;
  // Counts objects listed by reference too, so a folder that holds nothing else is still not
  // empty.
  if (!recursive && !Children(objectId).empty()) return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);

  std::vector<std::u16string> doomed;
  CollectSubtree(objectId, doomed);
  struct Removed {
    std::u16string id, parent, puid;
  };
  std::vector<Removed> removed;
  for (const auto& id : doomed) {
    // Parent and persistent identifier are saved before the node is erased. The events are raised
    // after the loop, when RaiseFor could no longer look the objects up.
    removed.push_back({id, ParentOf(id), PersistentIdOf(id)});
    if (auto it = model_.objects.find(id); it != model_.objects.end()) {
      // An object may be listed under several parents, and its identifier has to leave all their
      // lists, or Children would return one that no longer exists.
      std::vector<std::u16string> parents = it->second.extraParents;
      parents.push_back(it->second.parent);
      for (const auto& parent : parents)
        if (auto p = model_.objects.find(parent); p != model_.objects.end()) std::erase(p->second.children, id);
      byPersistentId_.erase(removed.back().puid);
      model_.objects.erase(it);
    }
  }
  // Generated objects below a deleted one are gone with it; only the top one is recorded.
  if (ParseGenerated(objectId)) removed_.insert(objectId);
  for (const auto& r : removed) Raise(WPD_EVENT_OBJECT_REMOVED, r.id, r.parent, r.puid, {});
  return S_OK;
}

HRESULT VirtualDevice::Move(const std::u16string& objectId, const std::u16string& destinationFolderId) {
  if (!Supports(WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS)) return kNotSupported;
  if (model_.readOnly) return E_ACCESSDENIED;
  if (!Exists(objectId) || !Exists(destinationFolderId)) return kNotFound;
  if (!IsContainer(destinationFolderId)) return E_INVALIDARG;
  const PropertySet properties = AllProperties(objectId);
  const GUID* type = GuidOf(properties, WPD_OBJECT_CONTENT_TYPE);
  if (objectId == kDevice || (type && *type == WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT)) return E_ACCESSDENIED;
  // Walks from the destination up to the root. Moving "A" into "A/B" meets "A" on the way and is
  // refused; otherwise the branch would become a loop cut off from the tree.
  for (std::u16string up = destinationFolderId; !up.empty(); up = ParentOf(up))
    if (up == objectId) return E_INVALIDARG;  // into itself or its own subtree
  const std::u16string oldParent = ParentOf(objectId);
  if (oldParent == destinationFolderId) return S_OK;

  // Must come before the insertion into removed_: a generated object that is recorded there and
  // has no node yet no longer exists, and Materialize would return null. The pointer is also held
  // across the second Materialize, which may insert a node, so the container has to keep its
  // elements in place.
  Node* node = Materialize(objectId);
  if (ParseGenerated(objectId)) removed_.insert(objectId);  // leaves its generated place
  if (auto p = model_.objects.find(oldParent); p != model_.objects.end()) std::erase(p->second.children, objectId);
  Materialize(destinationFolderId)->children.push_back(objectId);
  node->parent = destinationFolderId;
  RaiseFor(WPD_EVENT_OBJECT_UPDATED, objectId);
  return S_OK;
}

// --- capabilities

const wpd::driver::DeviceCapabilities& VirtualDevice::Capabilities() { return model_.capabilities; }

HRESULT VirtualDevice::GetFunctionalObjects(const GUID& category, std::vector<std::u16string>& objectIds) {
  objectIds.clear();
  // A category without objects gives an empty list and S_OK. Entries whose object is gone are
  // skipped.
  for (const auto& [id, c] : model_.functionalObjects)
    if ((category == WPD_FUNCTIONAL_CATEGORY_ALL || c == category) && Exists(id)) objectIds.push_back(id);
  return S_OK;
}

// The command arrives as a category GUID and a number, which together form its key. If either is
// missing the call fails with no result set; from then on answer puts the same code into the
// results and the return value.
HRESULT VirtualDevice::SendCommand(const PropertySet& parameters, PropertySet& results) {
  results.clear();
  const GUID* category = GuidOf(parameters, WPD_PROPERTY_COMMON_COMMAND_CATEGORY);
  const Value* idValue = FindValue(parameters, WPD_PROPERTY_COMMON_COMMAND_ID);
  if (!category || !idValue || !idValue->get<ULONG>()) return E_INVALIDARG;
  const PROPERTYKEY command{*category, *idValue->get<ULONG>()};
  auto answer = [&](HRESULT hr) {
    SetValue(results, WPD_PROPERTY_COMMON_HRESULT, Value(ErrorCode{hr}));
    return hr;
  };
  if (!Supports(command) || !(command == WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION)) return answer(kNotSupported);
  const GUID* contentType = GuidOf(parameters, WPD_PROPERTY_DEVICE_HINTS_CONTENT_TYPE);
  if (!contentType) return answer(E_INVALIDARG);
  ValueList locations;
  // A content type without a hint leaves the list empty and still succeeds. If a type is listed
  // twice, the last entry counts.
  for (const auto& [type, list] : model_.hints)
    if (type == *contentType) locations = list;
  SetValue(results, WPD_PROPERTY_DEVICE_HINTS_CONTENT_LOCATIONS, Value(std::move(locations)));
  return answer(S_OK);
}

// --- events and faults

void VirtualDevice::SetEventSink(wpd::driver::EventSink sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(sink);
}

// The object must still exist, since its properties are read here; Delete calls Raise directly
// with saved values instead.
void VirtualDevice::RaiseFor(const GUID& event, const std::u16string& id) {
  const PropertySet properties = AllProperties(id);
  const Value* name = FindValue(properties, WPD_OBJECT_NAME);
  Raise(event, id, ParentOf(id), PersistentIdOf(id), name ? std::optional<Value>(*name) : std::nullopt);
}

void VirtualDevice::Raise(const GUID& event, const std::u16string& id, const std::u16string& parent,
                          const std::u16string& puid, std::optional<Value> name) {
  if (!model_.capabilities.EventOptions(event)) return;  // the device does not offer this event
  wpd::driver::EventSink sink;
  {
    // The sink is copied under the lock and called outside it, so it may itself call SetEventSink
    // without a deadlock. A sink that is being replaced can therefore still receive one more
    // event. The commit actions come here with the device mutex held, so a sink must not wait for
    // a thread that needs it.
    std::lock_guard lock(sinkMutex_);
    sink = sink_;
  }
  if (!sink) return;
  PropertySet parameters;
  parameters.emplace_back(WPD_EVENT_PARAMETER_EVENT_ID, Value(event));
  parameters.emplace_back(WPD_OBJECT_ID, Value(id));
  parameters.emplace_back(WPD_OBJECT_PARENT_ID, Value(parent));
  parameters.emplace_back(WPD_OBJECT_PERSISTENT_UNIQUE_ID, Value(puid));
  if (name) parameters.emplace_back(WPD_OBJECT_NAME, std::move(*name));
  sink(std::move(parameters));
}

// Returns the planned failure for a call, or S_OK when none is due. With after = 2 and times = 1,
// the first two matching calls pass, the third gets the result and later ones pass again; without
// times it goes on failing. A fault without an object matches every object.
HRESULT VirtualDevice::InjectedResult(wpd::driver::OperationName operation, std::u16string_view objectId) {
  std::lock_guard lock(faultMutex_);
  for (Fault& fault : model_.faults) {
    if (fault.call != operation || (fault.object && *fault.object != objectId)) continue;
    if (++fault.seen <= fault.after) continue;
    if (fault.times && fault.fired >= *fault.times) continue;
    // The first fault that fires ends the search, so faults later in the list do not count this
    // call as seen.
    ++fault.fired;
    return fault.result;
  }
  return S_OK;
}

// Untouched generated objects add nothing, so the figure shows what changes have cost in memory. A
// generated object that was moved counts twice, once as a node and once in removed_.
std::size_t VirtualDevice::StoredObjectCount() const { return model_.objects.size() + removed_.size(); }

}  // namespace drivers::virt
