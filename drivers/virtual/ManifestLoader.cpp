// Turns a device manifest into the model a VirtualDevice runs on. Every mistake names its
// place as a JSON pointer; members that the format does not know are mistakes too, so that a
// misspelt name never silently falls back to a default.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include "drivers/FileDeviceCapabilities.h"
#include "drivers/virtual/ManifestValues.h"
#include "drivers/virtual/VirtualDevice.h"
#include "platform/FileIo.h"
#include "platform/SystemServices.h"
#include "platform/UniqueFd.h"

namespace drivers::virt {

using nlohmann::json;
using wpd::driver::SetValue;

namespace {

// A storage object starts with these figures unless its "properties" say otherwise. 16 << 30 is
// 17179869184, more than a 32-bit int can hold, hence the ull suffix.
constexpr ULONGLONG kDefaultCapacity = 16ull << 30;
constexpr ULONGLONG kDefaultFreeSpace = 8ull << 30;

// The callers make sure first that j is an object; for an array, items() would yield the indexes
// as names. The first unknown member ends the load.
void CheckMembers(const json& j, const std::string& pointer, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : j.items()) {
    (void)value;
    // Lets a manifest carry remarks in the objects checked here. Objects with free names, such as
    // "properties", do not pass through this function, so "comment" would be taken for a property
    // name there.
    if (name == "comment") continue;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      throw ManifestError(ChildPointer(pointer, name), "unknown member \"" + name + "\"");
  }
}

// Returns its argument, so that a check can be chained with get() or a loop. The result is a
// reference into the manifest and must not outlive it.
const json& Expect(const json& j, json::value_t type, std::string_view what, const std::string& pointer) {
  // The match is exact and nothing is converted: -1 is parsed as a signed number and 1.0 as a
  // float, so both are refused where an unsigned integer is wanted. A positive int put into a json
  // from C++ is signed as well and is refused too, unless it has been through text.
  const bool ok = type == json::value_t::number_unsigned ? j.is_number_unsigned() : j.type() == type;
  if (!ok) throw ManifestError(pointer, "expected " + std::string(what));
  return j;
}

std::u16string Text(const json& j, const std::string& pointer) {
  return platform::FromUtf8(Expect(j, json::value_t::string, "a string", pointer).get<std::string>());
}

ULONGLONG Unsigned(const json& j, const std::string& pointer) {
  return Expect(j, json::value_t::number_unsigned, "an unsigned integer", pointer).get<ULONGLONG>();
}

ULONG Unsigned32(const json& j, const std::string& pointer) {
  ULONGLONG v = Unsigned(j, pointer);
  // Checked before the cast, which would silently drop the upper bits: 4294967295 still passes,
  // while 4294967296 would turn into 0.
  if (v > 0xFFFFFFFFull) throw ManifestError(pointer, "the number " + std::to_string(v) + " is too large here");
  return static_cast<ULONG>(v);
}

bool Boolean(const json& j, const std::string& pointer) {
  return Expect(j, json::value_t::boolean, "true or false", pointer).get<bool>();
}

// Keeps the order in which values were first seen, which a set would lose. The search is linear,
// which suits the short lists of types and formats built here.
template <class T>
void AddUnique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The pointer leads into the vector itself and holds only until the next insertion or removal, so
// callers use it at once. Null means that the key is not there yet.
template <class K, class V>
V* FindIn(std::vector<std::pair<K, V>>& list, const K& key) {
  for (auto& [k, v] : list)
    if (k == key) return &v;
  return nullptr;
}

// Good for one manifest, since Load moves the finished model out at its end. The steps fill model_
// one after another and read what earlier steps left in it. A mistake leaves as a ManifestError,
// and the half-built model goes away with the loader.
class Loader {
 public:
  Loader(const std::filesystem::path& baseDirectory, const std::string& sourceName)
      : base_(baseDirectory), source_(sourceName) {}

  DeviceModel Load(const json& manifest) {
    if (!manifest.is_object()) throw ManifestError("", "a manifest is a JSON object");
    CheckMembers(manifest, "",
                 {"id", "friendlyName", "manufacturer", "description", "readOnly", "bulk", "optimalTransferSize",
                  "properties", "objects", "functionalCategories", "formats", "commands", "events", "hints", "generate",
                  "faults", "valueFaults"});
    // Without "id" the identifier comes from the file name: "camera.json" gives "virtual:camera".
    // The friendly name falls back to the same stem without the prefix, "camera".
    model_.id = manifest.contains("id")
                    ? Text(manifest["id"], "/id")
                    : u"virtual:" + platform::FromUtf8(std::filesystem::path(source_).stem().string());
    // Only an "id" given as "" can get here, because the fallback has at least its prefix.
    if (model_.id.empty()) throw ManifestError("/id", "the device identifier is empty");
    model_.friendlyName =
        ManagerTextFrom(manifest, "friendlyName", platform::FromUtf8(std::filesystem::path(source_).stem().string()));
    model_.manufacturer = ManagerTextFrom(manifest, "manufacturer", u"");
    model_.description = ManagerTextFrom(manifest, "description", u"");
    // Flags have to be known before the objects and commands are loaded: readOnly decides the
    // access capability of each storage object, and bulk decides which default commands are added.
    // A member left out keeps the default of DeviceModel.
    if (manifest.contains("readOnly")) model_.readOnly = Boolean(manifest["readOnly"], "/readOnly");
    if (manifest.contains("bulk")) model_.bulk = Boolean(manifest["bulk"], "/bulk");
    if (manifest.contains("optimalTransferSize"))
      model_.optimalTransferSize = Unsigned32(manifest["optimalTransferSize"], "/optimalTransferSize");

    // Must come before the objects, whose loading looks up the parent "DEVICE", and after the
    // manager texts, which it copies into properties.
    LoadDeviceObject(manifest);
    if (manifest.contains("objects")) {
      const json& objects = Expect(manifest["objects"], json::value_t::array, "an array of objects", "/objects");
      // Objects are loaded depth first: each one with its whole subtree before its next sibling.
      // This gives functionalObjects its order.
      for (std::size_t i = 0; i < objects.size(); ++i) LoadObject(objects[i], u"DEVICE", ChildPointer("/objects", i));
    }
    // Waits until the whole tree is stored, so a reference may point forwards as well as
    // backwards. Generated trees are not stored as objects, so a reference cannot name one of
    // their entries.
    ResolveReferences();
    // Needs the stored objects, to find its parent and to compare identifiers. Categories and
    // formats follow because they are derived from both the stored objects and the generated
    // trees.
    if (manifest.contains("generate")) LoadGenerated(manifest["generate"]);
    LoadCategories(manifest);
    LoadFormats(manifest);
    LoadCommands(manifest);
    LoadEvents(manifest);
    if (manifest.contains("hints")) LoadHints(manifest["hints"]);
    if (manifest.contains("faults")) LoadFaults(manifest["faults"]);
    if (manifest.contains("valueFaults")) LoadValueFaults(manifest["valueFaults"]);
    // model_ is a member and not a local variable, so without the move the return would copy the
    // whole model.
    return std::move(model_);
  }

 private:
  // Reads a text that the device manager reports, paired with the result of the query. A missing
  // member gives the fallback with S_OK, a string gives itself, {"length": 0} gives an empty text
  // with S_OK, and "fail" gives a failure code with no text.
  ManagerText ManagerTextFrom(const json& manifest, const char* member, std::u16string fallback) {
    const std::string at = ChildPointer("", member);
    if (!manifest.contains(member)) return {S_OK, std::move(fallback)};
    const json& j = manifest[member];
    if (j.is_string()) return {S_OK, platform::FromUtf8(j.get<std::string>())};
    // Exactly one member is allowed, so "fail" and "length" cannot contradict each other.
    if (!j.is_object() || j.size() != 1)
      throw ManifestError(at, "expected a string, {\"fail\": \"<result>\"} or {\"length\": 0}");
    CheckMembers(j, at, {"fail", "length"});
    if (j.contains("fail")) {
      HRESULT hr = ResultFromJson(j["fail"], ChildPointer(at, "fail"));
      // S_OK and S_FALSE are both success codes and are refused: the query would claim success
      // while its text is missing.
      if (SUCCEEDED(hr)) throw ManifestError(ChildPointer(at, "fail"), "a failing query needs a failure code");
      return {hr, u""};
    }
    if (Unsigned(j["length"], ChildPointer(at, "length")) != 0)
      throw ManifestError(ChildPointer(at, "length"), "only a length of 0 can be given; give the text otherwise");
    return {S_OK, u""};
  }

  // Applies a "properties" object: each member a WPD property name; null removes a default.
  void ApplyProperties(const json& j, const std::string& pointer, PropertySet& properties) {
    // The set is changed in place. For objects the caller has already put in the defaults, so a
    // null can take one out; for the options of commands and events the set starts empty.
    Expect(j, json::value_t::object, "an object of WPD property names", pointer);
    for (const auto& [name, value] : j.items()) {
      const std::string at = ChildPointer(pointer, name);
      const PROPERTYKEY key = PropertyKeyFromJsonName(name, at);
      // The identifier is the key of the object map and the parent is kept in the node. A property
      // with its own value could contradict the tree.
      if (key == WPD_OBJECT_ID || key == WPD_OBJECT_PARENT_ID)
        throw ManifestError(at, name + " follows from the object's place; give \"id\" instead");
      // Removing a key that the set does not hold is no mistake and changes nothing.
      if (value.is_null())
        properties.erase(
            std::remove_if(properties.begin(), properties.end(), [&](const auto& kv) { return kv.first == key; }),
            properties.end());
      else
        SetValue(properties, key, PropertyValueFromJson(value, key, at));
    }
  }

  void LoadDeviceObject(const json& manifest) {
    // operator[] creates the root under its fixed identifier. LoadObject finds parents with at(),
    // which would throw if this entry did not exist.
    Node& device = model_.objects[u"DEVICE"];
    PropertySet& p = device.properties;
    SetValue(p, WPD_OBJECT_NAME, Value(std::u16string(u"DEVICE")));
    SetValue(p, WPD_OBJECT_PERSISTENT_UNIQUE_ID, Value(std::u16string(u"DEVICE")));
    SetValue(p, WPD_OBJECT_CONTENT_TYPE, Value(WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT));
    SetValue(p, WPD_OBJECT_FORMAT, Value(WPD_OBJECT_FORMAT_PROPERTIES_ONLY));
    SetValue(p, WPD_FUNCTIONAL_OBJECT_CATEGORY, Value(WPD_FUNCTIONAL_CATEGORY_DEVICE));
    // When the manifest makes a manager query fail, its text is empty and so is this property;
    // "properties" can still give it a value of its own.
    SetValue(p, WPD_DEVICE_FRIENDLY_NAME, Value(model_.friendlyName.text));
    SetValue(p, WPD_DEVICE_MANUFACTURER, Value(model_.manufacturer.text));
    SetValue(p, WPD_DEVICE_MODEL, Value(model_.description.text));
    SetValue(p, WPD_DEVICE_SERIAL_NUMBER, Value(model_.id));
    SetValue(p, WPD_DEVICE_FIRMWARE_VERSION, Value(std::u16string(u"1.0")));
    SetValue(p, WPD_DEVICE_PROTOCOL, Value(std::u16string(u"Virtual device")));
    SetValue(p, WPD_DEVICE_TYPE, Value(ULONG{WPD_DEVICE_TYPE_GENERIC}));
    SetValue(p, WPD_DEVICE_POWER_SOURCE, Value(ULONG{WPD_POWER_SOURCE_EXTERNAL}));
    SetValue(p, WPD_DEVICE_POWER_LEVEL, Value(ULONG{100}));
    // Applied after the defaults, so that the manifest has the last word on each of them.
    if (manifest.contains("properties")) ApplyProperties(manifest["properties"], "/properties", p);
    // Entered first, so the device category leads the derived categories. The category stands here
    // by itself: changing the property through "properties" does not change this list.
    model_.functionalObjects.emplace_back(u"DEVICE", WPD_FUNCTIONAL_CATEGORY_DEVICE);
  }

  // Reads the content of an object or resource from at most one source. An empty optional means
  // that no source was given, which differs from empty content: "text": "" yields data of zero
  // bytes.
  std::optional<ResourceData> LoadData(const json& j, const std::string& pointer) {
    std::optional<ResourceData> data;
    // Tells whether a source is given and refuses a second one. Sources are tried in the order
    // text, base64, file, size, and the mistake is placed at the later one: with "base64" and
    // "size" both given, the pointer ends in "/size".
    auto once = [&](const char* member) {
      if (!j.contains(member)) return false;
      if (data) throw ManifestError(ChildPointer(pointer, member), "give only one of text, base64, file and size");
      return true;
    };
    if (once("text")) {
      // The bytes are the UTF-8 form of the JSON string, so the size counts bytes and not
      // characters: "é" takes two.
      const std::string text = Expect(j["text"], json::value_t::string, "a string", ChildPointer(pointer, "text"));
      data = ResourceData::FromBytes(Bytes(text.begin(), text.end()));
    }
    if (once("base64")) {
      const std::string at = ChildPointer(pointer, "base64");
      auto bytes = DecodeBase64(Expect(j["base64"], json::value_t::string, "base64 text", at).get<std::string>());
      if (!bytes) throw ManifestError(at, "malformed base64 text");
      data = ResourceData::FromBytes(std::move(*bytes));
    }
    if (once("file")) {
      const std::string at = ChildPointer(pointer, "file");
      const std::string name = Expect(j["file"], json::value_t::string, "a file name", at);
      // Normalizing resolves ".." by text alone: "a/../b.bin" becomes "b.bin" and is accepted,
      // while "a/../../b.bin" becomes "../b.bin" and is refused by the test below.
      const std::filesystem::path relative = std::filesystem::path(name).lexically_normal();
      if (name.empty() || relative.is_absolute() || (!relative.empty() && *relative.begin() == ".."))
        throw ManifestError(
            at, "data file \"" + name + "\" must lie beside the manifest (a relative path inside its folder)");
      ResourceData file;
      file.fileFolder = base_;
      file.fileName = relative.string();
      // The test above sees only the text of the path; links show up when the file is opened. The
      // result is a descriptor or a negated errno, which is why the cases below compare with
      // negative values.
      const int fd = platform::OpenRegularFileBeneath(base_.string(), file.fileName);
      if (fd == -ENOENT || fd == -ENOTDIR)
        throw ManifestError(at, "data file \"" + name + "\" not found beside the manifest");
      if (fd == -EXDEV || fd == -ELOOP)
        throw ManifestError(at, "data file \"" + name + "\" leads out of the manifest's folder");
      if (fd == -EINVAL) throw ManifestError(at, "data file \"" + name + "\" is not a regular file");
      if (fd < 0) throw ManifestError(at, "data file \"" + name + "\" cannot be read: " + std::strerror(-fd));
      // Owns the descriptor from here on, so it is closed when fstat fails as well as at the end
      // of this block. The content is not read here; the model keeps folder, name and size.
      const platform::UniqueFd opened(fd);
      struct stat info {};
      if (::fstat(opened.get(), &info) != 0)
        throw ManifestError(at, "data file \"" + name + "\" cannot be read: " + std::strerror(errno));
      // Taken once, while loading. The size property of the object is set from it and does not
      // follow later changes of the file.
      file.size = static_cast<ULONGLONG>(info.st_size);
      data = std::move(file);
    }
    if (once("size")) {
      // Carries a length but neither bytes nor a file name, so a large object costs no memory in
      // the model.
      ResourceData generated;
      generated.size = Unsigned(j["size"], ChildPointer(pointer, "size"));
      data = std::move(generated);
    }
    return data;
  }

  // Builds an identifier from the place in the tree. Under the device, "Internal" stays
  // "Internal"; a child "DCIM" becomes "Internal/DCIM", and an unnamed child with index 2 becomes
  // "Internal/#2". An empty name counts as none.
  std::u16string DerivedId(const std::u16string& parent, const std::optional<std::u16string>& name, std::size_t index) {
    std::u16string base = parent == u"DEVICE" ? u"" : parent + u"/";
    base += name && !name->empty() ? *name : u"#" + platform::FromUtf8(std::to_string(index));
    std::u16string id = base;
    // A second "Internal/DCIM" becomes "Internal/DCIM~2", a third "Internal/DCIM~3". Only objects
    // loaded so far are compared, so an explicit "id" further on that equals a derived one is
    // reported as used twice.
    for (int n = 2; model_.objects.count(id); ++n) id = base + u"~" + platform::FromUtf8(std::to_string(n));
    return id;
  }

  // Adds one entry of "objects" or "children" and then, by recursion, what lies below it. The
  // parent must be stored already.
  void LoadObject(const json& j, const std::u16string& parent, const std::string& pointer) {
    Expect(j, json::value_t::object, "an object", pointer);
    if (j.contains("ref")) {
      CheckMembers(j, pointer, {"ref"});
      // Listed in its place now; the object may be defined further on, so it is checked once all are loaded.
      Reference ref{parent, Text(j["ref"], ChildPointer(pointer, "ref")), ChildPointer(pointer, "ref")};
      // The identifier is copied into the child list before the next line moves the reference
      // away. Until ResolveReferences has run, a child list may thus name an object that does not
      // exist.
      model_.objects.at(parent).children.push_back(ref.id);
      references_.push_back(std::move(ref));
      return;
    }
    CheckMembers(j, pointer,
                 {"id", "name", "category", "contentType", "format", "properties", "children", "text", "base64", "file",
                  "size", "resources", "readOnlyProperties"});
    std::optional<std::u16string> name;
    if (j.contains("name")) name = Text(j["name"], ChildPointer(pointer, "name"));
    Node& parentNode = model_.objects.at(parent);
    std::u16string id;
    if (j.contains("id")) {
      id = Text(j["id"], ChildPointer(pointer, "id"));
      // "DEVICE" is refused here too, because the device object is already stored under that name.
      if (id.empty() || model_.objects.count(id))
        throw ManifestError(ChildPointer(pointer, "id"), id.empty() ? "an empty identifier" : "identifier used twice");
    } else {
      // Counted among the objects defined here, so listing a reference does not renumber them.
      const auto listedByReference = std::count_if(references_.begin(), references_.end(),
                                                   [&](const Reference& ref) { return ref.parent == parent; });
      // After one defined object and one reference, an unnamed object gets 2 - 1 = 1 and so "#1".
      // The difference cannot fall below zero, since each reference counted here has also added
      // one child to this parent.
      id = DerivedId(parent, name, parentNode.children.size() - static_cast<std::size_t>(listedByReference));
    }
    // Entered before the subtree is loaded, which keeps the children in the order of the manifest.
    parentNode.children.push_back(id);
    Node node;
    node.parent = parent;
    node.data = LoadData(j, pointer);

    std::optional<GUID> category;
    if (j.contains("category")) category = GuidFromJson(j["category"], ChildPointer(pointer, "category"));
    const FileKind kind = FileKindFromName(name.value_or(u""));
    // The first match wins. A category makes a functional object, even one with children;
    // "children" makes a folder, even an empty list of them; data or a known kind of file name
    // makes a file. What remains, such as a bare name of no known kind, is a folder.
    GUID contentType = category                  ? WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT
                       : j.contains("children")  ? WPD_CONTENT_TYPE_FOLDER
                       : node.data || kind.known ? kind.contentType
                                                 : WPD_CONTENT_TYPE_FOLDER;
    // Follows the derived content type, not one given in the manifest, because that is read only
    // afterwards. Giving "contentType" alone therefore leaves this format as it is; "format" has
    // to be given to change it.
    GUID format = contentType == WPD_CONTENT_TYPE_FOLDER || category ? WPD_OBJECT_FORMAT_PROPERTIES_ONLY : kind.format;
    if (j.contains("contentType")) contentType = GuidFromJson(j["contentType"], ChildPointer(pointer, "contentType"));
    if (j.contains("format")) format = GuidFromJson(j["format"], ChildPointer(pointer, "format"));

    PropertySet& p = node.properties;
    // An object without "name" gets no name property, although its derived identifier contains a
    // number.
    if (name) SetValue(p, WPD_OBJECT_NAME, Value(*name));
    // As unique as the identifier it is made from, yet never equal to it, so a test can tell when
    // one is used in place of the other.
    SetValue(p, WPD_OBJECT_PERSISTENT_UNIQUE_ID, Value(u"puid:" + id));
    SetValue(p, WPD_OBJECT_CONTENT_TYPE, Value(contentType));
    SetValue(p, WPD_OBJECT_FORMAT, Value(format));
    if (category) {
      SetValue(p, WPD_FUNCTIONAL_OBJECT_CATEGORY, Value(*category));
      // Only storage gets these extra defaults; other categories have just the category property.
      // A storage without a name gets an empty description.
      if (*category == WPD_FUNCTIONAL_CATEGORY_STORAGE) {
        SetValue(p, WPD_STORAGE_TYPE, Value(ULONG{WPD_STORAGE_TYPE_FIXED_RAM}));
        SetValue(p, WPD_STORAGE_CAPACITY, Value(kDefaultCapacity));
        SetValue(p, WPD_STORAGE_FREE_SPACE_IN_BYTES, Value(kDefaultFreeSpace));
        SetValue(p, WPD_STORAGE_DESCRIPTION, Value(name.value_or(u"")));
        SetValue(p, WPD_STORAGE_ACCESS_CAPABILITY,
                 Value(ULONG{model_.readOnly ? WPD_STORAGE_ACCESS_CAPABILITY_READ_ONLY_WITHOUT_OBJECT_DELETION
                                             : WPD_STORAGE_ACCESS_CAPABILITY_READWRITE}));
      }
      // Added before the children are loaded, so an outer functional object stands before those
      // inside it. LoadGenerated relies on this order when it picks the first storage.
      model_.functionalObjects.emplace_back(id, *category);
    }
    if (node.data) {
      if (name) SetValue(p, WPD_OBJECT_ORIGINAL_FILE_NAME, Value(*name));
      SetValue(p, WPD_OBJECT_SIZE, Value(ULONGLONG{node.data->Size()}));
    }
    // Comes after the derived values, including the size, so the manifest can replace or remove
    // any of them except identifier and parent.
    if (j.contains("properties")) ApplyProperties(j["properties"], ChildPointer(pointer, "properties"), p);

    if (j.contains("resources")) {
      const std::string at = ChildPointer(pointer, "resources");
      for (const auto& [resourceName, given] : Expect(j["resources"], json::value_t::object, "an object", at).items()) {
        const std::string rat = ChildPointer(at, resourceName);
        const PROPERTYKEY key = PropertyKeyFromJsonName(resourceName, rat);
        Expect(given, json::value_t::object, "an object with text, base64, file or size", rat);
        CheckMembers(given, rat, {"text", "base64", "file", "size"});
        auto data = LoadData(given, rat);
        if (!data) throw ManifestError(rat, "a resource needs text, base64, file or size");
        // The default resource has its own place in the node, the same one that "text", "base64",
        // "file" and "size" of the object fill. Other resources go into the list with their key.
        if (key == WPD_RESOURCE_DEFAULT)
          node.data = std::move(data);
        else
          node.resources.emplace_back(key, std::move(*data));
      }
    }
    if (j.contains("readOnlyProperties")) {
      const std::string at = ChildPointer(pointer, "readOnlyProperties");
      const json& list = Expect(j["readOnlyProperties"], json::value_t::array, "an array of property names", at);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string iat = ChildPointer(at, i);
        // The name must be a known property, but the object need not have it: the key is noted
        // without a look at its properties.
        node.readOnlyKeys.push_back(PropertyKeyFromJsonName(
            Expect(list[i], json::value_t::string, "a property name", iat).get<std::string>(), iat));
      }
    }
    // Stored before the children are loaded, because each of them looks up its parent in the map
    // and derives its identifier against those already taken. node is moved from and must not be
    // used below.
    model_.objects.emplace(id, std::move(node));

    if (j.contains("children")) {
      const std::string at = ChildPointer(pointer, "children");
      const json& children = Expect(j["children"], json::value_t::array, "an array of objects", at);
      for (std::size_t i = 0; i < children.size(); ++i) LoadObject(children[i], id, ChildPointer(at, i));
    }
  }

  // {"ref": id} lists an object defined elsewhere in the tree under one more parent.
  void ResolveReferences() {
    for (const auto& ref : references_) {
      auto it = model_.objects.find(ref.id);
      if (it == model_.objects.end())
        throw ManifestError(ref.pointer, "no object has the identifier \"" + platform::ToUtf8(ref.id) + "\"");
      // The child list was filled while loading; this adds the way back from the object. Its
      // parent member stays the place where it was defined, and CollectContentTypes tells the two
      // apart by it.
      it->second.extraParents.push_back(ref.parent);
    }
  }

  void LoadGenerated(const json& given) {
    // A single object is treated as a list of one, with the pointer "/generate" instead of
    // "/generate/0". The list holds pointers into the manifest, so nothing is copied.
    std::vector<std::pair<const json*, std::string>> trees;
    if (given.is_array()) {
      for (std::size_t i = 0; i < given.size(); ++i) trees.emplace_back(&given[i], ChildPointer("/generate", i));
    } else {
      trees.emplace_back(&given, "/generate");
    }
    for (const auto& [j, at] : trees) {
      Expect(*j, json::value_t::object, "an object", at);
      CheckMembers(*j, at,
                   {"parent", "folders", "filesPerFolder", "fileSize", "folderName", "fileName", "contentType",
                    "format", "date"});
      GeneratedTree tree;
      // Numbered by the trees already added: the first gets "gen0:", the second "gen1:". The tree
      // must therefore be appended only after its prefix is made.
      tree.idPrefix = u"gen" + platform::FromUtf8(std::to_string(model_.generated.size())) + u":";
      if (j->contains("parent")) {
        tree.parent = Text((*j)["parent"], ChildPointer(at, "parent"));
        // Only stored objects are searched, so one generated tree cannot hang below an entry of
        // another.
        if (!model_.objects.count(tree.parent))
          throw ManifestError(ChildPointer(at, "parent"),
                              "no object has the identifier \"" + platform::ToUtf8(tree.parent) + "\"");
      } else {
        // Without "parent" the tree goes under the first storage in manifest order, or directly
        // under the device if there is none.
        tree.parent = u"DEVICE";
        for (const auto& [id, category] : model_.functionalObjects)
          if (category == WPD_FUNCTIONAL_CATEGORY_STORAGE) {
            tree.parent = id;
            break;
          }
      }
      // With no counts given, the tree is one folder without files. "filesPerFolder" has to be
      // given for the file size, name and type to matter.
      tree.folders = j->contains("folders") ? Unsigned32((*j)["folders"], ChildPointer(at, "folders")) : 1;
      tree.filesPerFolder =
          j->contains("filesPerFolder") ? Unsigned32((*j)["filesPerFolder"], ChildPointer(at, "filesPerFolder")) : 0;
      tree.fileSize = j->contains("fileSize") ? Unsigned((*j)["fileSize"], ChildPointer(at, "fileSize")) : 1024;
      tree.folderName =
          j->contains("folderName") ? Text((*j)["folderName"], ChildPointer(at, "folderName")) : u"Folder {n}";
      tree.fileName = j->contains("fileName") ? Text((*j)["fileName"], ChildPointer(at, "fileName")) : u"File {n}.jpg";
      // The kind is taken from the name as given, with "{n}" still in it. The default "File
      // {n}.jpg" already has its extension, so one kind serves the whole tree.
      const FileKind kind = FileKindFromName(tree.fileName);
      tree.contentType = j->contains("contentType") ? GuidFromJson((*j)["contentType"], ChildPointer(at, "contentType"))
                                                    : kind.contentType;
      tree.format = j->contains("format") ? GuidFromJson((*j)["format"], ChildPointer(at, "format")) : kind.format;
      if (j->contains("date"))
        tree.date = ValueFromJson((*j)["date"], VT_DATE, ChildPointer(at, "date")).get<wpd::driver::Date>()->value;
      // An object with the identifier "gen0:x" would collide with the first tree and is refused.
      // The colon keeps prefixes apart: "gen10:x" does not begin with "gen1:".
      for (const auto& [id, node] : model_.objects) {
        (void)node;
        if (id.starts_with(tree.idPrefix))
          throw ManifestError(at, "object identifier \"" + platform::ToUtf8(id) + "\" clashes with the generated ones");
      }
      model_.generated.push_back(std::move(tree));
    }
  }

  // Keeps order and repetitions as given, and an empty array gives an empty list.
  std::vector<GUID> GuidList(const json& j, const std::string& pointer) {
    Expect(j, json::value_t::array, "an array of GUID names", pointer);
    std::vector<GUID> list;
    for (std::size_t i = 0; i < j.size(); ++i) list.push_back(GuidFromJson(j[i], ChildPointer(pointer, i)));
    return list;
  }

  // The content types found below an object, in tree order (stored objects only).
  void CollectContentTypes(const std::u16string& id, std::vector<GUID>& types, int depth = 0) {
    // Limits the recursion. The call for the storage has depth 0 and looks at its children, so
    // types down to 65 levels below it are collected and deeper ones are left out.
    if (depth > 64) return;
    for (const auto& child : model_.objects.at(id).children) {
      const Node& node = model_.objects.at(child);
      // Following references as well could lead back to an ancestor and round in a circle. Going
      // only to objects defined here keeps this a walk over a tree.
      if (node.parent != id) continue;  // listed here by reference only
      // "properties" may have removed the content type or given it another form, so both are
      // tested. Functional objects are not listed as a content type, but the walk still goes on
      // below them.
      if (auto* type = wpd::driver::FindValue(node.properties, WPD_OBJECT_CONTENT_TYPE); type && type->get<GUID>())
        if (*type->get<GUID>() != WPD_CONTENT_TYPE_FUNCTIONAL_OBJECT) AddUnique(types, *type->get<GUID>());
      CollectContentTypes(child, types, depth + 1);
    }
  }

  void LoadCategories(const json& manifest) {
    // A given list stands as it is: nothing derived from the objects is added, and an entry
    // without "contentTypes" has an empty list.
    if (manifest.contains("functionalCategories")) {
      const std::string at = "/functionalCategories";
      const json& list = Expect(manifest["functionalCategories"], json::value_t::array, "an array", at);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string iat = ChildPointer(at, i);
        Expect(list[i], json::value_t::object, "an object with \"category\" and \"contentTypes\"", iat);
        CheckMembers(list[i], iat, {"category", "contentTypes"});
        if (!list[i].contains("category")) throw ManifestError(iat, "missing \"category\"");
        GUID category = GuidFromJson(list[i]["category"], ChildPointer(iat, "category"));
        std::vector<GUID> types;
        if (list[i].contains("contentTypes"))
          types = GuidList(list[i]["contentTypes"], ChildPointer(iat, "contentTypes"));
        model_.capabilities.categories.emplace_back(category, std::move(types));
      }
      return;
    }
    // Functional objects of the same category share one entry, so two storages add their content
    // types to a single list without repetitions.
    for (const auto& [id, category] : model_.functionalObjects) {
      // Points into categories, which stays unchanged until the next round of the loop; only the
      // inner list grows meanwhile.
      auto* types = FindIn(model_.capabilities.categories, category);
      if (!types) {
        model_.capabilities.categories.emplace_back(category, std::vector<GUID>{});
        types = &model_.capabilities.categories.back().second;
      }
      // Content types are derived for storage alone; other categories, the device among them, keep
      // an empty list.
      if (category == WPD_FUNCTIONAL_CATEGORY_STORAGE) {
        CollectContentTypes(id, *types);
        // Generated trees are not among the stored objects, so the walk misses them. They are
        // added whichever parent they have, the file type only if the tree has files.
        for (const auto& tree : model_.generated) {
          AddUnique(*types, WPD_CONTENT_TYPE_FOLDER);
          if (tree.filesPerFolder) AddUnique(*types, tree.contentType);
        }
      }
    }
  }

  void LoadFormats(const json& manifest) {
    if (manifest.contains("formats")) {
      const std::string at = "/formats";
      for (const auto& [name, list] : Expect(manifest["formats"], json::value_t::object, "an object", at).items()) {
        const std::string iat = ChildPointer(at, name);
        // The member name is the content type. It is wrapped as a JSON string because GuidFromJson
        // takes a JSON value. As with the categories, a given list replaces the derived one.
        model_.capabilities.formats.emplace_back(GuidFromJson(json(name), iat), GuidList(list, iat));
      }
      return;
    }
    // Groups the formats by content type: adding the same type with two formats gives one entry
    // with two formats, and adding a pair again changes nothing.
    auto add = [&](const GUID& type, const GUID& format) {
      auto* formats = FindIn(model_.capabilities.formats, type);
      if (!formats) {
        model_.capabilities.formats.emplace_back(type, std::vector<GUID>{});
        formats = &model_.capabilities.formats.back().second;
      }
      AddUnique(*formats, format);
    };
    // Covers each stored object, the device and other functional objects included, unlike the
    // content types of a storage. An object that lost its type or format through "properties" is
    // passed over.
    for (const auto& [id, node] : model_.objects) {
      (void)id;
      auto* type = wpd::driver::FindValue(node.properties, WPD_OBJECT_CONTENT_TYPE);
      auto* format = wpd::driver::FindValue(node.properties, WPD_OBJECT_FORMAT);
      if (type && format && type->get<GUID>() && format->get<GUID>()) add(*type->get<GUID>(), *format->get<GUID>());
    }
    for (const auto& tree : model_.generated) {
      add(WPD_CONTENT_TYPE_FOLDER, WPD_OBJECT_FORMAT_PROPERTIES_ONLY);
      if (tree.filesPerFolder) add(tree.contentType, tree.format);
    }
  }

  void LoadCommands(const json& manifest) {
    static const PROPERTYKEY kDefault[] = {
        WPD_COMMAND_COMMON_GET_OBJECT_IDS_FROM_PERSISTENT_UNIQUE_IDS,
        WPD_COMMAND_OBJECT_ENUMERATION_START_FIND,
        WPD_COMMAND_OBJECT_ENUMERATION_FIND_NEXT,
        WPD_COMMAND_OBJECT_ENUMERATION_END_FIND,
        WPD_COMMAND_OBJECT_PROPERTIES_GET_SUPPORTED,
        WPD_COMMAND_OBJECT_PROPERTIES_GET_ATTRIBUTES,
        WPD_COMMAND_OBJECT_PROPERTIES_GET,
        WPD_COMMAND_OBJECT_PROPERTIES_SET,
        WPD_COMMAND_OBJECT_PROPERTIES_GET_ALL,
        WPD_COMMAND_OBJECT_RESOURCES_GET_SUPPORTED,
        WPD_COMMAND_OBJECT_RESOURCES_GET_ATTRIBUTES,
        WPD_COMMAND_OBJECT_RESOURCES_OPEN,
        WPD_COMMAND_OBJECT_RESOURCES_READ,
        WPD_COMMAND_OBJECT_RESOURCES_WRITE,
        WPD_COMMAND_OBJECT_RESOURCES_CLOSE,
        WPD_COMMAND_OBJECT_RESOURCES_CREATE_RESOURCE,
        WPD_COMMAND_OBJECT_RESOURCES_COMMIT,
        WPD_COMMAND_OBJECT_MANAGEMENT_CREATE_OBJECT_WITH_PROPERTIES_ONLY,
        WPD_COMMAND_OBJECT_MANAGEMENT_CREATE_OBJECT_WITH_PROPERTIES_AND_DATA,
        WPD_COMMAND_OBJECT_MANAGEMENT_WRITE_OBJECT_DATA,
        WPD_COMMAND_OBJECT_MANAGEMENT_COMMIT_OBJECT,
        WPD_COMMAND_OBJECT_MANAGEMENT_REVERT_OBJECT,
        WPD_COMMAND_OBJECT_MANAGEMENT_DELETE_OBJECTS,
        WPD_COMMAND_OBJECT_MANAGEMENT_MOVE_OBJECTS,
        WPD_COMMAND_OBJECT_MANAGEMENT_UPDATE_OBJECT_WITH_PROPERTIES_AND_DATA,
        WPD_COMMAND_CAPABILITIES_GET_SUPPORTED_COMMANDS,
        WPD_COMMAND_CAPABILITIES_GET_COMMAND_OPTIONS,
        WPD_COMMAND_CAPABILITIES_GET_SUPPORTED_FUNCTIONAL_CATEGORIES,
        WPD_COMMAND_CAPABILITIES_GET_FUNCTIONAL_OBJECTS,
        WPD_COMMAND_CAPABILITIES_GET_SUPPORTED_CONTENT_TYPES,
        WPD_COMMAND_CAPABILITIES_GET_SUPPORTED_FORMATS,
        WPD_COMMAND_CAPABILITIES_GET_SUPPORTED_EVENTS,
        WPD_COMMAND_CAPABILITIES_GET_EVENT_OPTIONS,
        WPD_COMMAND_DEVICE_HINTS_GET_CONTENT_LOCATION,
    };
    auto& commands = model_.capabilities.commands;
    // Reads one command in either form. A plain name has no options; the object form needs
    // "command" and may leave out "options".
    auto item = [&](const json& j, const std::string& at) -> std::pair<PROPERTYKEY, PropertySet> {
      if (j.is_string()) return {PropertyKeyFromJsonName(j.get<std::string>(), at), {}};
      Expect(j, json::value_t::object, "a command name or {\"command\": ..., \"options\": {...}}", at);
      CheckMembers(j, at, {"command", "options"});
      if (!j.contains("command")) throw ManifestError(at, "missing \"command\"");
      const std::string cat = ChildPointer(at, "command");
      std::pair<PROPERTYKEY, PropertySet> command{
          PropertyKeyFromJsonName(Expect(j["command"], json::value_t::string, "a command name", cat).get<std::string>(),
                                  cat),
          {}};
      if (j.contains("options")) ApplyProperties(j["options"], ChildPointer(at, "options"), command.second);
      return command;
    };
    auto addAll = [&](const json& list, const std::string& at) {
      Expect(list, json::value_t::array, "an array of commands", at);
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto command = item(list[i], ChildPointer(at, i));
        // Naming a command again replaces its options instead of listing it twice. With "add" this
        // is also the way to give options to a default command.
        if (auto* options = FindIn(commands, command.first))
          *options = std::move(command.second);
        else
          commands.push_back(std::move(command));
      }
    };
    const json* given = manifest.contains("commands") ? &manifest["commands"] : nullptr;
    // An array is the complete list: the defaults are left out, and so are the bulk commands, even
    // when "bulk" is true.
    if (given && given->is_array()) {
      addAll(*given, "/commands");
      return;
    }
    for (const auto& key : kDefault) commands.emplace_back(key, PropertySet{});
    if (model_.bulk)
      for (const auto& key : BulkPropertyCommands()) commands.emplace_back(key, PropertySet{});
    if (!given) return;
    const std::string at = "/commands";
    Expect(*given, json::value_t::object, "an array of commands or {\"add\": [...], \"remove\": [...]}", at);
    CheckMembers(*given, at, {"add", "remove"});
    // Removal goes first, so a command named in both "remove" and "add" ends up in the list, at
    // its end and with the options from "add". The order of the two members in the manifest does
    // not matter.
    if (given->contains("remove")) {
      const json& list =
          Expect((*given)["remove"], json::value_t::array, "an array of command names", ChildPointer(at, "remove"));
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string iat = ChildPointer(ChildPointer(at, "remove"), i);
        const PROPERTYKEY key = PropertyKeyFromJsonName(
            Expect(list[i], json::value_t::string, "a command name", iat).get<std::string>(), iat);
        // A command that is not in the list is passed over, for example a bulk command on a device
        // without "bulk".
        std::erase_if(commands, [&](const auto& c) { return c.first == key; });
      }
    }
    if (given->contains("add")) addAll((*given)["add"], ChildPointer(at, "add"));
  }

  void LoadEvents(const json& manifest) {
    // A missing member gives the three usual object events, each marked as not broadcast. An empty
    // array is different: it gives a device without events.
    if (!manifest.contains("events")) {
      for (const GUID& event : {WPD_EVENT_OBJECT_ADDED, WPD_EVENT_OBJECT_REMOVED, WPD_EVENT_OBJECT_UPDATED}) {
        PropertySet options;
        SetValue(options, WPD_EVENT_OPTION_IS_BROADCAST_EVENT, Value(false));
        model_.capabilities.events.emplace_back(event, std::move(options));
      }
      return;
    }
    const std::string at = "/events";
    const json& list = Expect(manifest["events"], json::value_t::array, "an array of events", at);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string iat = ChildPointer(at, i);
      // A plain name gets no options at all; the broadcast option of the defaults is not filled
      // in.
      if (list[i].is_string()) {
        model_.capabilities.events.emplace_back(GuidFromJson(list[i], iat), PropertySet{});
        continue;
      }
      Expect(list[i], json::value_t::object, "an event name or {\"event\": ..., \"options\": {...}}", iat);
      CheckMembers(list[i], iat, {"event", "options"});
      if (!list[i].contains("event")) throw ManifestError(iat, "missing \"event\"");
      std::pair<GUID, PropertySet> event{GuidFromJson(list[i]["event"], ChildPointer(iat, "event")), {}};
      if (list[i].contains("options")) ApplyProperties(list[i]["options"], ChildPointer(iat, "options"), event.second);
      model_.capabilities.events.push_back(std::move(event));
    }
  }

  void LoadHints(const json& hints) {
    const std::string at = "/hints";
    for (const auto& [name, list] : Expect(hints, json::value_t::object, "an object of content types", at).items()) {
      const std::string iat = ChildPointer(at, name);
      const GUID type = GuidFromJson(json(name), iat);
      Expect(list, json::value_t::array, "an array of folder identifiers", iat);
      ValueList locations;
      // The identifiers are not looked up among the objects, so a hint may name a location the
      // device does not have.
      for (std::size_t i = 0; i < list.size(); ++i)
        locations.push_back(list[i].is_string() ? Value(platform::FromUtf8(list[i].get<std::string>()))
                                                : ValueFromJson(list[i], VT_EMPTY, ChildPointer(iat, i)));
      model_.hints.emplace_back(type, std::move(locations));
    }
  }

  void LoadFaults(const json& faults) {
    const std::string at = "/faults";
    const json& list = Expect(faults, json::value_t::array, "an array of faults", at);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string iat = ChildPointer(at, i);
      const json& j = Expect(list[i], json::value_t::object, "an object", iat);
      CheckMembers(j, iat, {"call", "object", "result", "after", "times"});
      if (!j.contains("call") || !j.contains("result"))
        throw ManifestError(iat, "a fault needs \"call\" and \"result\"");
      Fault fault;
      fault.call = Expect(j["call"], json::value_t::string, "\"Interface.Method\"", ChildPointer(iat, "call"));
      // Something must stand on both sides of a dot: ".EnumObjects" and "IPortableDeviceContent."
      // are refused. The search comes first for a reason: an empty string has no dot and is caught
      // there, before front() and back(), which need at least one character. Whether the method
      // exists is not checked.
      if (fault.call.find('.') == std::string::npos || fault.call.front() == '.' || fault.call.back() == '.')
        throw ManifestError(ChildPointer(iat, "call"),
                            "expected \"Interface.Method\", for example \"IPortableDeviceContent.EnumObjects\"");
      if (j.contains("object")) fault.object = Text(j["object"], ChildPointer(iat, "object"));
      // Unlike the manager texts, a success code is accepted as a result here. Left out, "object",
      // "after" and "times" keep the defaults of Fault.
      fault.result = ResultFromJson(j["result"], ChildPointer(iat, "result"));
      if (j.contains("after")) fault.after = Unsigned32(j["after"], ChildPointer(iat, "after"));
      if (j.contains("times")) fault.times = Unsigned32(j["times"], ChildPointer(iat, "times"));
      model_.faults.push_back(std::move(fault));
    }
  }

  // Faults of the value sets a client creates: a Set method of IPortableDeviceValues (on one key
  // or any), or CoCreateInstance of one of the value classes.
  void LoadValueFaults(const json& faults) {
    using wpd::driver::kCreateInstanceCall;
    using wpd::driver::kValueSetCalls;
    using wpd::driver::kValueSetClasses;
    const std::string at = "/valueFaults";
    const json& list = Expect(faults, json::value_t::array, "an array of faults", at);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string iat = ChildPointer(at, i);
      const json& j = Expect(list[i], json::value_t::object, "an object", iat);
      CheckMembers(j, iat, {"call", "key", "class", "result", "after", "times"});
      if (!j.contains("call") || !j.contains("result"))
        throw ManifestError(iat, "a fault needs \"call\" and \"result\"");
      wpd::driver::ValueSetFault fault;
      const std::string cat = ChildPointer(iat, "call");
      fault.call = Expect(j["call"], json::value_t::string, "a call name", cat);
      // Splits the two kinds of fault, which differ in what they may carry: a creation needs
      // "class" and refuses "key", a Set method refuses "class" and may have "key".
      const bool creation = fault.call == kCreateInstanceCall;
      // Here the call must be one of a fixed list, where LoadFaults looks only at the form of the
      // name.
      if (!creation &&
          std::find(std::begin(kValueSetCalls), std::end(kValueSetCalls), fault.call) == std::end(kValueSetCalls))
        throw ManifestError(cat,
                            "expected \"CoCreateInstance\" or a Set method of IPortableDeviceValues, for example "
                            "\"IPortableDeviceValues.SetStringValue\"");
      if (creation) {
        if (!j.contains("class")) throw ManifestError(iat, "a CoCreateInstance fault needs \"class\"");
        if (j.contains("key")) throw ManifestError(ChildPointer(iat, "key"), "a CoCreateInstance fault has no key");
        const std::string clat = ChildPointer(iat, "class");
        // The name is resolved first, so a well-known class that is not a value class gets the
        // more telling message below.
        fault.classId = GuidFromJson(j["class"], clat);
        if (std::find(std::begin(kValueSetClasses), std::end(kValueSetClasses), fault.classId) ==
            std::end(kValueSetClasses))
          throw ManifestError(clat,
                              "expected a value class: CLSID_PortableDeviceValues, CLSID_PortableDeviceKeyCollection, "
                              "CLSID_PortableDevicePropVariantCollection or CLSID_PortableDeviceValuesCollection");
      } else {
        if (j.contains("class"))
          throw ManifestError(ChildPointer(iat, "class"), "only a CoCreateInstance fault has a class");
        if (j.contains("key")) {
          const std::string kat = ChildPointer(iat, "key");
          fault.key = PropertyKeyFromJsonName(
              Expect(j["key"], json::value_t::string, "a property name", kat).get<std::string>(), kat);
        }
      }
      fault.result = ResultFromJson(j["result"], ChildPointer(iat, "result"));
      if (j.contains("after")) fault.after = Unsigned32(j["after"], ChildPointer(iat, "after"));
      if (j.contains("times")) fault.times = Unsigned32(j["times"], ChildPointer(iat, "times"));
      model_.valueFaults.push_back(std::move(fault));
    }
  }

  // Notes a reference until the tree is complete. The pointer is kept because the place in the
  // manifest is no longer at hand when the identifier is looked up.
  struct Reference {
    std::u16string parent;
    std::u16string id;
    std::string pointer;
  };

  // The folder that data files are opened beneath; it is also stored in each file resource.
  std::filesystem::path base_;
  std::string source_;
  DeviceModel model_;
  // Besides the final lookup, LoadObject counts these by parent to number unnamed objects, so
  // entries must be added as soon as they are met.
  std::vector<Reference> references_;
};

}  // namespace

ResourceData ResourceData::FromBytes(Bytes data) {
  ResourceData r;
  // The bytes are shared and constant, so copies of a ResourceData use one buffer, which lives as
  // long as the last of them.
  r.bytes = std::make_shared<const Bytes>(std::move(data));
  return r;
}

// Each call has its own loader, so loads share no state. The manifest is only read; the model
// takes copies of what it needs, and data files are named by their place below baseDirectory.
DeviceModel LoadManifest(const json& manifest, const std::filesystem::path& baseDirectory,
                         const std::string& sourceName) {
  return Loader(baseDirectory, sourceName).Load(manifest);
}

}  // namespace drivers::virt
