/*
 * Turns the one constant table into rows that can be searched by name, by property key or by GUID.
 * The first lookup builds three hash maps of pointers into the constant array, and later lookups
 * share them. Name lookups go through FindConstant, whose callers then check the row's kind; value
 * lookups go straight to their own map. A miss is an ordinary answer: nullptr, an empty name,
 * nullopt or VT_EMPTY.
 */
#include <unordered_map>

#include "wpd/PortableDeviceDefs.h"

namespace wpd {
namespace {

constexpr ConstantInfo kConstants[] = {
#define WPD_KEY(name, guid, pid, vartype) {#name, ConstantKind::PropertyKey, platform::GuidLiteral(guid), pid, vartype},
#define WPD_GUID(name, kind, guid) {#name, ConstantKind::kind, platform::GuidLiteral(guid), 0, VT_EMPTY},
#define WPD_HRESULT(name, bits) {#name, ConstantKind::HResult, GUID_NULL, bits, VT_EMPTY},
#define WPD_ENUM(name, value) {#name, ConstantKind::Enum, GUID_NULL, value, VT_EMPTY},
#include "wpd/WpdConstants.inc"
#undef WPD_KEY
#undef WPD_GUID
#undef WPD_HRESULT
#undef WPD_ENUM
};

// Lookups built once; where two rows share a value, the first row's name wins.
struct Index {
  std::unordered_map<std::string_view, const ConstantInfo*> byName;
  std::unordered_map<PROPERTYKEY, const ConstantInfo*> byKey;
  std::unordered_map<GUID, const ConstantInfo*> byGuid;

  Index() {
    for (const ConstantInfo& c : kConstants) {
      byName.emplace(c.name, &c);
      // Number rows are left out of both value maps: they carry GUID_NULL, and indexing that would
      // let GuidName(GUID_NULL) answer the name of some HRESULT or enum value.
      if (c.kind == ConstantKind::PropertyKey)
        byKey.emplace(PROPERTYKEY{c.guid, c.number}, &c);
      else if (c.kind == ConstantKind::Guid || c.kind == ConstantKind::Clsid || c.kind == ConstantKind::Iid)
        byGuid.emplace(c.guid, &c);
    }
  }
};

const Index& TheIndex() {
  // C++ runs this initialiser once even if threads race to the first call; the index is const from
  // then on, so lookups take no lock.
  static const Index index;
  return index;
}

}  // namespace

std::span<const ConstantInfo> AllConstants() { return kConstants; }

const ConstantInfo* FindConstant(std::string_view name) {
  auto it = TheIndex().byName.find(name);
  return it == TheIndex().byName.end() ? nullptr : it->second;
}

std::string_view PropertyKeyName(const PROPERTYKEY& key) {
  auto it = TheIndex().byKey.find(key);
  return it == TheIndex().byKey.end() ? std::string_view() : it->second->name;
}

std::string_view GuidName(const GUID& guid) {
  auto it = TheIndex().byGuid.find(guid);
  return it == TheIndex().byGuid.end() ? std::string_view() : it->second->name;
}

std::optional<PROPERTYKEY> PropertyKeyFromName(std::string_view name) {
  const ConstantInfo* c = FindConstant(name);
  if (!c || c->kind != ConstantKind::PropertyKey) return std::nullopt;
  return PROPERTYKEY{c->guid, c->number};
}

std::optional<GUID> GuidFromText(std::string_view text) {
  GUID guid{};
  // A leading brace commits to registry text: malformed text gives nullopt and is not tried as a
  // name.
  if (!text.empty() && text.front() == '{') {
    if (platform::ParseGuid(text, guid)) return guid;
    return std::nullopt;
  }
  const ConstantInfo* c = FindConstant(text);
  // A property key's row has a GUID too, its fmtid, but that alone does not identify the key, so
  // key names are refused here.
  if (!c || !(c->kind == ConstantKind::Guid || c->kind == ConstantKind::Clsid || c->kind == ConstantKind::Iid))
    return std::nullopt;
  return c->guid;
}

// VT_EMPTY can also mean a known key whose row gives no type; PropertyKeyName tells the two apart.
VARTYPE PropertyKeyType(const PROPERTYKEY& key) {
  auto it = TheIndex().byKey.find(key);
  return it == TheIndex().byKey.end() ? VARTYPE(VT_EMPTY) : it->second->vartype;
}

}  // namespace wpd
