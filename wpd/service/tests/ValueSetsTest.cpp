// The value sets and collections: typed access with the real failure codes, copies handed out
// in task memory, references kept in balance.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wpd/service/ValueSets.h"
#include "wpd/service/tests/LeakCheckedTest.h"

namespace {

using wpd::service::NewKeyCollection;
using wpd::service::NewPropVariantCollection;
using wpd::service::NewValues;
using wpd::service::NewValuesCollection;

// Drives the value set and the key, PROPVARIANT and values collections through their COM
// interfaces, checking the returned HRESULT along with the data. A typical path stores values,
// reads them back by property key or by index, then changes the container or the returned copy and
// reads again. Two tests go below the interfaces and use Share on the concrete collection classes
// to hold a snapshot across a change. Tests build their own objects and share no state. Memory
// handed out must be given back before a test ends, through CoTaskMemFree, PropVariantClear or a
// scoped holder.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Adds nothing of its own; it puts the tests under the base's leak check. A test's locals are
// destroyed before gtest runs TearDown, so ComPtr locals have dropped their references by then.
class ValueSets : public service_tests::LeakCheckedTest {};

// Fills a set with one string, one 64-bit number, one BOOL and one GUID, then runs a table of
// calls against it. The calls write to shared locals, which are examined after the loop to see
// what the failures left behind.
TEST_F(ValueSets, TypedGettersAnswerMismatchNotFoundAndNullPointer) {
  ComPtr<IPortableDeviceValues> values = NewValues();
  ASSERT_EQ(values->SetStringValue(WPD_OBJECT_NAME, u"Фото.jpg"), S_OK);
  // Needs 41 bits, so a getter that cut it down to 32 bits would yield 0 instead of reporting a
  // mismatch.
  ASSERT_EQ(values->SetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, 1ull << 40), S_OK);
  ASSERT_EQ(values->SetBoolValue(WPD_OBJECT_ISHIDDEN, TRUE), S_OK);
  // The fourth entry, so valid indexes are 0 to 3 and GetAt(4) in the table is the first one past
  // the end.
  ASSERT_EQ(values->SetGuidValue(WPD_OBJECT_CONTENT_TYPE, WPD_CONTENT_TYPE_IMAGE), S_OK);

  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  // Starts at 7 rather than 0 so that a failing getter that zeroed its output would be noticed.
  ULONG u32 = 7;
  ULONGLONG u64 = 0;
  LONG i32 = 0;
  BOOL flag = FALSE;
  GUID guid{};
  LPWSTR text = nullptr;
  PROPERTYKEY key{};
  // The null ULONG row names a string entry, so expecting E_POINTER there also fixes the order of
  // the checks: the pointer is tested before the type.
  const Case cases[] = {
      {"string as ULONG", [&] { return values->GetUnsignedIntegerValue(WPD_OBJECT_NAME, &u32); }, DISP_E_TYPEMISMATCH},
      {"UI8 as ULONG", [&] { return values->GetUnsignedIntegerValue(WPD_OBJECT_SIZE, &u32); }, DISP_E_TYPEMISMATCH},
      {"UI8 as LONG", [&] { return values->GetSignedIntegerValue(WPD_OBJECT_SIZE, &i32); }, DISP_E_TYPEMISMATCH},
      {"bool as string", [&] { return values->GetStringValue(WPD_OBJECT_ISHIDDEN, &text); }, DISP_E_TYPEMISMATCH},
      {"GUID as key", [&] { return values->GetKeyValue(WPD_OBJECT_CONTENT_TYPE, &key); }, DISP_E_TYPEMISMATCH},
      {"string as values",
       [&] {
         ComPtr<IPortableDeviceValues> nested;
         return values->GetIPortableDeviceValuesValue(WPD_OBJECT_NAME, nested.put());
       },
       DISP_E_TYPEMISMATCH},
      {"missing string", [&] { return values->GetStringValue(WPD_OBJECT_ID, &text); }, kNotFound},
      {"missing GUID", [&] { return values->GetGuidValue(WPD_OBJECT_FORMAT, &guid); }, kNotFound},
      {"missing value",
       [&] {
         PROPVARIANT pv;
         return values->GetValue(WPD_OBJECT_ID, &pv);
       },
       kNotFound},
      {"remove missing", [&] { return values->RemoveValue(WPD_OBJECT_ID); }, kNotFound},
      {"null out ULONG", [&] { return values->GetUnsignedIntegerValue(WPD_OBJECT_NAME, nullptr); }, E_POINTER},
      {"null out string", [&] { return values->GetStringValue(WPD_OBJECT_NAME, nullptr); }, E_POINTER},
      {"null count", [&] { return values->GetCount(nullptr); }, E_POINTER},
      {"null value to set", [&] { return values->SetValue(WPD_OBJECT_ID, nullptr); }, E_POINTER},
      {"GetAt past the end", [&] { return values->GetAt(4, &key, nullptr); }, E_INVALIDARG},
      {"matching UI8", [&] { return values->GetUnsignedLargeIntegerValue(WPD_OBJECT_SIZE, &u64); }, S_OK},
      {"matching bool", [&] { return values->GetBoolValue(WPD_OBJECT_ISHIDDEN, &flag); }, S_OK},
      {"matching GUID", [&] { return values->GetGuidValue(WPD_OBJECT_CONTENT_TYPE, &guid); }, S_OK},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rest; the name tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(u32, 7u) << "a failed getter must not write its out-parameter";
  EXPECT_EQ(u64, 1ull << 40);
  EXPECT_EQ(flag, TRUE);
  EXPECT_EQ(guid, WPD_CONTENT_TYPE_IMAGE);
  // The rows that pass &text must fail, so nothing is freed here; a pointer left behind would be
  // one the caller could not know to free.
  EXPECT_EQ(text, nullptr);
}

TEST_F(ValueSets, SetReplacesAndKeepsOrder) {
  ComPtr<IPortableDeviceValues> values = NewValues();
  values->SetStringValue(WPD_OBJECT_ID, u"o1");
  values->SetStringValue(WPD_OBJECT_NAME, u"first");
  values->SetUnsignedIntegerValue(WPD_OBJECT_NAME, 5);  // another type under the same key replaces
  DWORD count = 0;
  ASSERT_EQ(values->GetCount(&count), S_OK);
  // Three sets on two keys: the second write to WPD_OBJECT_NAME takes over the existing entry
  // instead of adding a third.
  EXPECT_EQ(count, 2u);
  ULONG n = 0;
  EXPECT_EQ(values->GetUnsignedIntegerValue(WPD_OBJECT_NAME, &n), S_OK);
  EXPECT_EQ(n, 5u);

  PROPERTYKEY key{};
  platform::PropVariantHolder pv;
  ASSERT_EQ(values->GetAt(0, &key, pv.put()), S_OK);
  EXPECT_EQ(key, WPD_OBJECT_ID);
  ASSERT_EQ(pv->vt, VT_LPWSTR);
  EXPECT_EQ(std::u16string(pv->pwszVal), u"o1");

  ASSERT_EQ(values->RemoveValue(WPD_OBJECT_ID), S_OK);
  // Index 0 now gives the name, which was at 1 before the removal: later entries move down. The
  // value pointer may be null when only the key is wanted.
  ASSERT_EQ(values->GetAt(0, &key, nullptr), S_OK);
  EXPECT_EQ(key, WPD_OBJECT_NAME);
  ASSERT_EQ(values->Clear(), S_OK);
  values->GetCount(&count);
  EXPECT_EQ(count, 0u);
}

TEST_F(ValueSets, HandedOutStringsAndBuffersAreTheCallersCopies) {
  ComPtr<IPortableDeviceValues> values = NewValues();
  // The zero in the middle would cut the data to three bytes if it were copied like a string.
  BYTE data[] = {1, 2, 3, 0, 255};
  values->SetBufferValue(WPD_OBJECT_NAME, data, sizeof data);
  // The emoji takes two UTF-16 units, so this also checks that a surrogate pair survives the round
  // trip.
  values->SetStringValue(WPD_OBJECT_ID, u"😀.jpg");

  BYTE* buffer = nullptr;
  DWORD size = 0;
  ASSERT_EQ(values->GetBufferValue(WPD_OBJECT_NAME, &buffer, &size), S_OK);
  ASSERT_EQ(size, sizeof data);
  EXPECT_EQ(std::memcmp(buffer, data, size), 0);
  buffer[0] = 99;  // the caller's copy
  CoTaskMemFree(buffer);

  LPWSTR text = nullptr;
  ASSERT_EQ(values->GetStringValue(WPD_OBJECT_ID, &text), S_OK);
  // Takes ownership of text and frees it at the end of the test, so the write below still lands in
  // live memory.
  platform::TaskMemString owned(text);
  EXPECT_EQ(std::u16string(text), u"😀.jpg");
  text[0] = u'X';

  // Reads both entries again after the copies were altered: 99 or X showing up here would mean the
  // caller had been given the set's own storage.
  ASSERT_EQ(values->GetBufferValue(WPD_OBJECT_NAME, &buffer, &size), S_OK);
  EXPECT_EQ(buffer[0], 1);
  CoTaskMemFree(buffer);
  LPWSTR again = nullptr;
  values->GetStringValue(WPD_OBJECT_ID, &again);
  platform::TaskMemString ownedAgain(again);
  EXPECT_EQ(std::u16string(again), u"😀.jpg");

  // An empty buffer still comes back as a block to free.
  values->SetBufferValue(WPD_OBJECT_NAME, nullptr, 0);
  ASSERT_EQ(values->GetBufferValue(WPD_OBJECT_NAME, &buffer, &size), S_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_NE(buffer, nullptr);
  CoTaskMemFree(buffer);
}

// Here the stored value is itself a PROPERTYKEY, so both its GUID and its number have to come
// back.
TEST_F(ValueSets, KeyValuesRoundTrip) {
  ComPtr<IPortableDeviceValues> values = NewValues();
  ASSERT_EQ(values->SetKeyValue(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, WPD_RESOURCE_CONTACT_PHOTO), S_OK);
  PROPERTYKEY key{};
  ASSERT_EQ(values->GetKeyValue(WPD_RESOURCE_ATTRIBUTE_RESOURCE_KEY, &key), S_OK);
  EXPECT_EQ(key, WPD_RESOURCE_CONTACT_PHOTO);
}

TEST_F(ValueSets, NestedObjectsAreReferencedNotCopied) {
  {
    // These locals live in an inner block, so their references are dropped at its closing brace,
    // together with whatever the set still holds.
    ComPtr<IPortableDeviceValues> outer = NewValues();
    ComPtr<IPortableDeviceValues> inner = NewValues();
    inner->SetStringValue(WPD_OBJECT_NAME, u"inner");
    ComPtr<IPortableDeviceKeyCollection> keys = NewKeyCollection();
    ASSERT_EQ(outer->SetIPortableDeviceValuesValue(WPD_OBJECT_ID, inner.get()), S_OK);
    ASSERT_EQ(outer->SetIPortableDeviceKeyCollectionValue(WPD_OBJECT_NAME, keys.get()), S_OK);

    ComPtr<IPortableDeviceValues> got;
    ASSERT_EQ(outer->GetIPortableDeviceValuesValue(WPD_OBJECT_ID, got.put()), S_OK);
    // The same pointer, not an equal set: changes made through one would be seen through the
    // other.
    EXPECT_EQ(got.get(), inner.get());
    // The entry holds a key collection, so asking for a values collection must fail and leave the
    // pointer null, with no reference to release.
    ComPtr<IPortableDeviceValuesCollection> wrongKind;
    EXPECT_EQ(outer->GetIPortableDeviceValuesCollectionValue(WPD_OBJECT_NAME, wrongKind.put()), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(wrongKind.get(), nullptr);

    // GetValue and GetAt hand out VT_UNKNOWN with a reference of their own.
    platform::PropVariantHolder pv;
    ASSERT_EQ(outer->GetValue(WPD_OBJECT_ID, pv.put()), S_OK);
    EXPECT_EQ(pv->vt, VT_UNKNOWN);
    ComPtr<IUnknown> unknown;
    // An object entry can be fetched as plain IUnknown whatever its interface; this one is the key
    // collection.
    ASSERT_EQ(outer->GetIUnknownValue(WPD_OBJECT_NAME, unknown.put()), S_OK);

    // Replacing and clearing release what the set held.
    outer->SetStringValue(WPD_OBJECT_ID, u"plain");
    outer->Clear();
  }
  // The fixture checks that every object above is gone.
}

TEST_F(ValueSets, KeyCollection) {
  ComPtr<IPortableDeviceKeyCollection> keys = NewKeyCollection();
  keys->Add(WPD_OBJECT_ID);
  keys->Add(WPD_OBJECT_NAME);
  keys->Add(WPD_OBJECT_ID);  // a collection keeps duplicates
  DWORD count = 0;
  keys->GetCount(&count);
  EXPECT_EQ(count, 3u);
  PROPERTYKEY key{};
  // With three entries, 3 is the first index past the end.
  EXPECT_EQ(keys->GetAt(3, &key), E_INVALIDARG);
  EXPECT_EQ(keys->GetAt(0, nullptr), E_POINTER);
  EXPECT_EQ(keys->RemoveAt(0), S_OK);
  // Removal is by position, not by key: of ID, NAME, ID only the first goes, leaving NAME, ID.
  ASSERT_EQ(keys->GetAt(0, &key), S_OK);
  EXPECT_EQ(key, WPD_OBJECT_NAME);
  EXPECT_EQ(keys->RemoveAt(5), E_INVALIDARG);
  keys->Clear();
  keys->GetCount(&count);
  EXPECT_EQ(count, 0u);
}

TEST_F(ValueSets, PropVariantCollectionTypesAndConversion) {
  ComPtr<IPortableDevicePropVariantCollection> items = NewPropVariantCollection();
  VARTYPE vt = 0;
  items->GetType(&vt);
  // A collection without items has no type to report yet.
  EXPECT_EQ(vt, VT_EMPTY);

  PROPVARIANT pv;
  PropVariantInit(&pv);
  pv.vt = VT_UI4;
  // One PROPVARIANT is reused for the three adds, so the collection must keep its own values; the
  // later reads of 4000000000 and "300" depend on that.
  for (ULONG v : {1u, 300u, 4000000000u}) {
    pv.ulVal = v;
    ASSERT_EQ(items->Add(&pv), S_OK);
  }
  items->GetType(&vt);
  EXPECT_EQ(vt, VT_UI4);

  // 4000000000 does not fit a LONG: nothing changes.
  EXPECT_EQ(items->ChangeType(VT_I4), DISP_E_TYPEMISMATCH);
  items->GetType(&vt);
  // 1 and 300 would fit a LONG, but the conversion is all or nothing, so the type stays VT_UI4.
  EXPECT_EQ(vt, VT_UI4);

  ASSERT_EQ(items->ChangeType(VT_UI8), S_OK);
  platform::PropVariantHolder got;
  ASSERT_EQ(items->GetAt(2, got.put()), S_OK);
  ASSERT_EQ(got->vt, VT_UI8);
  EXPECT_EQ(got->uhVal.QuadPart, 4000000000ull);

  ASSERT_EQ(items->ChangeType(VT_LPWSTR), S_OK);
  // Conversions build on each other: the second item went from UI4 300 to UI8 300 and is now the
  // text "300".
  ASSERT_EQ(items->GetAt(1, got.put()), S_OK);
  ASSERT_EQ(got->vt, VT_LPWSTR);
  EXPECT_EQ(std::u16string(got->pwszVal), u"300");

  PROPVARIANT guid;
  platform::InitPropVariantFromGuid(WPD_CONTENT_TYPE_FOLDER, &guid);
  items->Add(&guid);
  // Add leaves the caller owning its PROPVARIANT, so it is cleared here.
  PropVariantClear(&guid);
  items->GetType(&vt);
  // Items of differing types are reported as VT_VARIANT.
  EXPECT_EQ(vt, VT_VARIANT) << "strings and a GUID";
  EXPECT_EQ(items->GetType(nullptr), E_POINTER);
  EXPECT_EQ(items->GetAt(9, got.put()), E_INVALIDARG);
  EXPECT_EQ(items->Add(nullptr), E_POINTER);
}

// What a holder of the items was given stays as it was, whatever the collection does next; the
// collection itself changes as asked.
TEST_F(ValueSets, SharedItemsStayAsTheyWereWhenTheCollectionChanges) {
  struct Case {
    const char* change;
    std::function<HRESULT(IPortableDevicePropVariantCollection&)> apply;
    std::vector<std::u16string> after;
  };
  const Case cases[] = {
      {"Add",
       [](IPortableDevicePropVariantCollection& items) {
         PROPVARIANT pv;
         platform::InitPropVariantFromString(u"c", &pv);
         // The result is kept in a local so that pv can be cleared before returning.
         const HRESULT hr = items.Add(&pv);
         PropVariantClear(&pv);
         return hr;
       },
       {u"a", u"b", u"c"}},
      {"RemoveAt", [](IPortableDevicePropVariantCollection& items) { return items.RemoveAt(0); }, {u"b"}},
      {"ChangeType",
       [](IPortableDevicePropVariantCollection& items) { return items.ChangeType(VT_LPWSTR); },
       {u"a", u"b"}},
      {"Clear", [](IPortableDevicePropVariantCollection& items) { return items.Clear(); }, {}},
  };
  // Reads pwszVal without looking at vt, so it suits only lists of strings; the rows above keep to
  // that, ChangeType included.
  auto strings = [](const std::vector<PROPVARIANT>& values) {
    std::vector<std::u16string> texts;
    for (const PROPVARIANT& value : values) texts.emplace_back(value.pwszVal);
    return texts;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // The concrete class is needed because the test calls AdoptValue and Share on it.
    ComPtr<wpd::service::PortableDevicePropVariantCollection> items = NewPropVariantCollection();
    for (const char16_t* text : {u"a", u"b"}) {
      PROPVARIANT pv;
      platform::InitPropVariantFromString(text, &pv);
      // No PropVariantClear follows, unlike after Add: the collection takes over the string, and
      // clearing it here as well would free it twice.
      ASSERT_EQ(items->AdoptValue(&pv), S_OK);
    }
    // Must be taken before the change and kept past it. For RemoveAt(0), this snapshot still reads
    // a, b while a fresh Share reads only b.
    const auto shared = items->Share();
    ASSERT_EQ(c.apply(*items), S_OK);
    EXPECT_EQ(strings(shared->values), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(strings(items->Share()->values), c.after);
  }
}

TEST_F(ValueSets, SharedKeysStayAsTheyWereWhenTheCollectionChanges) {
  struct Case {
    const char* change;
    // The loop asserts S_OK for every row, so the row that expects E_INVALIDARG turns that code
    // into S_OK and any other result into E_FAIL.
    std::function<HRESULT(IPortableDeviceKeyCollection&)> apply;
    std::vector<PROPERTYKEY> after;
  };
  const Case cases[] = {
      {"Add",
       [](IPortableDeviceKeyCollection& keys) { return keys.Add(WPD_OBJECT_SIZE); },
       {WPD_OBJECT_ID, WPD_OBJECT_NAME, WPD_OBJECT_SIZE}},
      {"RemoveAt", [](IPortableDeviceKeyCollection& keys) { return keys.RemoveAt(0); }, {WPD_OBJECT_NAME}},
      {"RemoveAt past the end",
       [](IPortableDeviceKeyCollection& keys) { return keys.RemoveAt(2) == E_INVALIDARG ? S_OK : E_FAIL; },
       {WPD_OBJECT_ID, WPD_OBJECT_NAME}},
      {"Clear", [](IPortableDeviceKeyCollection& keys) { return keys.Clear(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ComPtr<wpd::service::PortableDeviceKeyCollection> keys = NewKeyCollection();
    ASSERT_EQ(keys->Add(WPD_OBJECT_ID), S_OK);
    ASSERT_EQ(keys->Add(WPD_OBJECT_NAME), S_OK);
    const auto shared = keys->Share();
    ASSERT_EQ(c.apply(*keys), S_OK);
    EXPECT_EQ(*shared, (std::vector<PROPERTYKEY>{WPD_OBJECT_ID, WPD_OBJECT_NAME}));
    EXPECT_EQ(*keys->Share(), c.after);
    // Once nobody holds a share, the collection changes in place and reads back the same way.
    DWORD count = 0;
    ASSERT_EQ(keys->GetCount(&count), S_OK);
    EXPECT_EQ(count, c.after.size());
    ASSERT_EQ(keys->Add(WPD_OBJECT_FORMAT), S_OK);
    PROPERTYKEY last{};
    // A new key goes to the end, at the index equal to the old count: 1 after RemoveAt, 0 after
    // Clear.
    ASSERT_EQ(keys->GetAt(static_cast<DWORD>(c.after.size()), &last), S_OK);
    EXPECT_EQ(last, WPD_OBJECT_FORMAT);
  }
}

TEST_F(ValueSets, ValuesCollectionHoldsReferences) {
  ComPtr<IPortableDeviceValuesCollection> list = NewValuesCollection();
  for (int i = 0; i < 3; ++i) {
    // v goes out of scope on each pass, so afterwards the list's reference is what keeps the set
    // alive.
    ComPtr<IPortableDeviceValues> v = NewValues();
    v->SetUnsignedIntegerValue(WPD_OBJECT_SIZE, static_cast<ULONG>(i));
    ASSERT_EQ(list->Add(v.get()), S_OK);
  }
  EXPECT_EQ(list->Add(nullptr), E_POINTER);
  ComPtr<IPortableDeviceValues> second;
  ASSERT_EQ(list->GetAt(1, second.put()), S_OK);
  // Starts outside the stored 0 to 2, so a read that wrote nothing would show as 9.
  ULONG n = 9;
  second->GetUnsignedIntegerValue(WPD_OBJECT_SIZE, &n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(list->GetAt(3, second.put()), E_INVALIDARG);
  // second held a set before this call; after the failure it is null, not still pointing at the
  // old item.
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_EQ(list->RemoveAt(0), S_OK);
  DWORD count = 0;
  list->GetCount(&count);
  EXPECT_EQ(count, 2u);
}

TEST_F(ValueSets, UnknownVariantTypeIsRefused) {
  ComPtr<IPortableDeviceValues> values = NewValues();
  PROPVARIANT odd;
  PropVariantInit(&odd);
  odd.vt = VT_BSTR;  // no allocator for it here
  EXPECT_EQ(values->SetValue(WPD_OBJECT_NAME, &odd), DISP_E_BADVARTYPE);
  // Starts at 1 so that the 0 expected below must have been written by GetCount; the refused value
  // left no entry behind.
  DWORD count = 1;
  values->GetCount(&count);
  EXPECT_EQ(count, 0u);
}

}  // namespace
