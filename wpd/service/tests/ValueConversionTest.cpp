// Driver values to variants, value sets and collections, and back.
#include <gtest/gtest.h>

#include <string>

#include "wpd/service/ValueConversion.h"
#include "wpd/service/tests/LeakCheckedTest.h"

namespace {

using namespace wpd::service;

// Takes driver values through the service's conversions and back, and compares kind, order and
// content with what went in. Single values go through ToPropVariant and FromPropVariant, whole
// sets through ToValues and FromValues, and string lists through ToStringCollection and
// FromStringCollection. The sets are ordered lists of key and value, so many checks read the
// result by position. The last case feeds the way back with input that it has to refuse with a
// certain error.
class ValueConversion : public service_tests::LeakCheckedTest {};

TEST_F(ValueConversion, EachKindHasItsVariantTypeAndComesBack) {
  struct Row {
    const char* name;
    Value value;
    VARTYPE vt;
  } rows[] = {
      {"empty", Value(), VT_EMPTY},
      {"string", Value(u"Фото"), VT_LPWSTR},
      {"ULONG", Value(ULONG{80}), VT_UI4},
      {"LONG", Value(LONG{-5}), VT_I4},
      {"ULONGLONG", Value(ULONGLONG{1} << 40), VT_UI8},
      {"LONGLONG", Value(LONGLONG{-1} << 40), VT_I8},
      {"bool", Value(true), VT_BOOL},
      {"date", Value(Date{45474.5}), VT_DATE},
      {"GUID", Value(WPD_CONTENT_TYPE_FOLDER), VT_CLSID},
      {"error", Value(ErrorCode{E_ACCESSDENIED}), VT_ERROR},
      {"bytes", Value(Bytes{1, 2, 3}), VT_VECTOR | VT_UI1},
      {"key", Value(WPD_OBJECT_NAME), VT_BLOB},
      {"float", Value(FLOAT{1.5f}), VT_R4},
      {"double", Value(DOUBLE{2.25}), VT_R8},
      {"value list", Value(ValueList{Value(ULONG{1})}), VT_UNKNOWN},
      {"property set", Value(PropertySet{{WPD_OBJECT_ID, Value(u"x")}}), VT_UNKNOWN},
      {"property set list", Value(PropertySetList{{}}), VT_UNKNOWN},
      {"key list", Value(KeyList{WPD_OBJECT_ID}), VT_UNKNOWN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::PropVariantHolder pv;
    // A failed ASSERT leaves the whole test, so the rows after a failing one are not run; the
    // trace names the row.
    ASSERT_EQ(ToPropVariant(row.value, pv.put()), S_OK);
    // The last four rows all give VT_UNKNOWN, so the variant type alone cannot tell a key list
    // from a value list. The index check below does that.
    EXPECT_EQ(pv->vt, row.vt);
    Value back;
    ASSERT_EQ(FromPropVariant(*pv, back), S_OK);
    // Compares which alternative the value holds, not its content; the tests of whole sets compare
    // contents.
    EXPECT_EQ(back.data.index(), row.value.data.index()) << "comes back as the same kind";
  }
}

TEST_F(ValueConversion, NestedSetsRoundTrip) {
  const PropertySet profile = {
      {WPD_OBJECT_FORMAT, Value(WPD_OBJECT_FORMAT_MP3)},
      {WPD_AUDIO_BITRATE, Value(PropertySet{{WPD_PROPERTY_ATTRIBUTE_RANGE_MIN, Value(ULONG{64000})},
                                            {WPD_PROPERTY_ATTRIBUTE_RANGE_MAX, Value(ULONG{320000})}})},
  };
  // The order counts, because the checks below find each entry by its position. The empty set
  // after profile has to keep its place in the list as well.
  const PropertySet set = {
      {WPD_OBJECT_NAME, Value(u"😀.jpg")},
      {WPD_OBJECT_DATE_MODIFIED, Value(Date{45000.25})},
      {WPD_FUNCTIONAL_OBJECT_CATEGORY, Value(ValueList{Value(WPD_FUNCTIONAL_CATEGORY_STORAGE), Value(u"two")})},
      {WPD_RENDERING_INFORMATION_PROFILES, Value(PropertySetList{profile, {}})},
      {WPD_OBJECT_ID, Value(KeyList{WPD_OBJECT_NAME, WPD_OBJECT_SIZE})},
  };
  ComPtr<IPortableDeviceValues> values = ToValues(set);

  // The client's view.
  LPWSTR name = nullptr;
  ASSERT_EQ(values->GetStringValue(WPD_OBJECT_NAME, &name), S_OK);
  // GetStringValue hands out task memory that the caller has to free; the holder does so even when
  // a later ASSERT leaves the test.
  platform::TaskMemString owned(name);
  EXPECT_EQ(std::u16string(name), u"😀.jpg");
  ComPtr<IPortableDeviceValuesCollection> profiles;
  ASSERT_EQ(values->GetIPortableDeviceValuesCollectionValue(WPD_RENDERING_INFORMATION_PROFILES, profiles.put()), S_OK);
  DWORD count = 0;
  profiles->GetCount(&count);
  // One for profile and one for the empty set, which must not be dropped.
  EXPECT_EQ(count, 2u);

  PropertySet back;
  ASSERT_EQ(FromValues(values.get(), back), S_OK);
  // Has to hold before back[0] to back[4] are read.
  ASSERT_EQ(back.size(), set.size());
  EXPECT_EQ(*back[0].second.get<std::u16string>(), u"😀.jpg");
  // 45000.25 has an exact binary form, so the dates can be compared without a tolerance.
  EXPECT_EQ(back[1].second.get<Date>()->value, 45000.25);
  const ValueList* categories = back[2].second.get<ValueList>();
  ASSERT_NE(categories, nullptr);
  ASSERT_EQ(categories->size(), 2u);
  EXPECT_EQ(*(*categories)[0].get<GUID>(), WPD_FUNCTIONAL_CATEGORY_STORAGE);
  const PropertySetList* list = back[3].second.get<PropertySetList>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  // Goes down two levels: [0] is profile and [1] its bitrate entry, whose own [1] below is the
  // range maximum, 320000.
  const PropertySet* bitrate = (*list)[0][1].second.get<PropertySet>();
  ASSERT_NE(bitrate, nullptr);
  EXPECT_EQ(*(*bitrate)[1].second.get<ULONG>(), 320000u);
  const KeyList* keys = back[4].second.get<KeyList>();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(*keys, (KeyList{WPD_OBJECT_NAME, WPD_OBJECT_SIZE}));
}

TEST_F(ValueConversion, AKeyGivenTwiceKeepsItsPlaceAndItsLastValue) {
  // As two SetValue calls leave it; the value replaced is released (the fixture checks leaks).
  const PropertySet set = {
      {WPD_OBJECT_NAME, Value(u"first")},  {WPD_OBJECT_SIZE, Value(ULONGLONG{7})},
      {WPD_OBJECT_NAME, Value(u"second")}, {WPD_OBJECT_ID, Value(PropertySet{{WPD_OBJECT_ID, Value(u"nested")}})},
      {WPD_OBJECT_NAME, Value(u"third")},  {WPD_OBJECT_ID, Value(u"id")},
  };
  PropertySet back;
  ASSERT_EQ(FromValues(ToValues(set).get(), back), S_OK);
  // Six entries with three different keys leave three. The name stays at 0 through "first",
  // "second" and "third", the size is at 1, and the identifier at 2 changes from a nested set to a
  // string.
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].first, WPD_OBJECT_NAME);
  EXPECT_EQ(*back[0].second.get<std::u16string>(), u"third");
  EXPECT_EQ(back[1].first, WPD_OBJECT_SIZE);
  EXPECT_EQ(back[2].first, WPD_OBJECT_ID);
  EXPECT_EQ(*back[2].second.get<std::u16string>(), u"id");
}

// The service's sets are made again from the ones released before on the same thread, with the
// memory of their texts: each must hold its own values only, whatever the set before held.
TEST_F(ValueConversion, ASetMadeAfterAnotherHoldsItsOwnValuesOnly) {
  const std::u16string longName(300, u'n');
  // Neighbours differ in what could be left behind: a text of 300 characters after a short one, an
  // empty set after a full one, a number or a GUID where a text was, and the name in first or
  // second place.
  const PropertySet sets[] = {
      {{WPD_OBJECT_NAME, Value(u"a fairly long name.txt")}, {WPD_OBJECT_ID, Value(u"o:1")}},
      {{WPD_OBJECT_NAME, Value(u"short")}},
      {{WPD_OBJECT_NAME, Value(longName)}, {WPD_OBJECT_ID, Value(u"")}},
      {{WPD_OBJECT_SIZE, Value(ULONGLONG{12})}, {WPD_OBJECT_NAME, Value(u"second place")}},
      {},
      {{WPD_OBJECT_ID, Value(PropertySet{{WPD_OBJECT_NAME, Value(u"nested")}})}, {WPD_OBJECT_NAME, Value(u"x")}},
      {{WPD_OBJECT_NAME, Value(ULONG{5})}},
      {{WPD_OBJECT_CONTENT_TYPE, Value(WPD_CONTENT_TYPE_FOLDER)}, {WPD_OBJECT_NAME, Value(u"after a GUID")}},
      {{WPD_OBJECT_NAME, Value(u"tiny")}, {WPD_OBJECT_FORMAT, Value(WPD_OBJECT_FORMAT_MP3)}},
      {{WPD_OBJECT_FORMAT, Value(WPD_OBJECT_FORMAT_EXIF)}, {WPD_OBJECT_CONTENT_TYPE, Value(WPD_CONTENT_TYPE_IMAGE)}},
  };
  ComPtr<IPortableDeviceValues> kept = ToValues(sets[0]);  // held while the others come and go
  // The second round also makes the first set after the last one.
  for (int round = 0; round < 2; ++round)
    for (const PropertySet& set : sets) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", set of " << set.size());
      PropertySet back;
      // The temporary set is released at the end of this check, so the next pass can be made from
      // it.
      ASSERT_EQ(FromValues(ToValues(set).get(), back), S_OK);
      ASSERT_EQ(back.size(), set.size());
      for (std::size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(back[i].first, set[i].first);
        // Once the kinds agree, the get calls on back below cannot give null where the ones on set
        // do not.
        ASSERT_EQ(back[i].second.data.index(), set[i].second.data.index());
        if (const auto* text = set[i].second.get<std::u16string>())
          EXPECT_EQ(*back[i].second.get<std::u16string>(), *text);
        if (const auto* guid = set[i].second.get<GUID>()) EXPECT_EQ(*back[i].second.get<GUID>(), *guid);
      }
    }
  LPWSTR name = nullptr;
  // Twenty other sets have come and gone by now, and none may have touched the memory of this one.
  ASSERT_EQ(kept->GetStringValue(WPD_OBJECT_NAME, &name), S_OK);
  platform::TaskMemString owned(name);
  EXPECT_EQ(std::u16string(name), u"a fairly long name.txt");
  DWORD count = 0;
  kept->GetCount(&count);
  EXPECT_EQ(count, 2u);
}

TEST_F(ValueConversion, RefusesWhatTheDriverCannotTake) {
  // A set that contains itself ends in a clear failure, not in endless recursion.
  ComPtr<IPortableDeviceValues> loop = NewValues();
  loop->SetIPortableDeviceValuesValue(WPD_OBJECT_ID, loop.get());
  PropertySet set;
  EXPECT_EQ(FromValues(loop.get(), set), E_INVALIDARG);
  loop->Clear();  // breaks the reference cycle

  PROPVARIANT odd;
  PropVariantInit(&odd);
  // A real variant type, but not one that the table of kinds above uses. PropVariantInit left its
  // pointer null, so there is nothing to free.
  odd.vt = VT_BSTR;
  Value value;
  EXPECT_EQ(FromPropVariant(odd, value), DISP_E_BADVARTYPE);
  EXPECT_EQ(FromValues(nullptr, set), E_POINTER);

  ComPtr<IPortableDevicePropVariantCollection> mixed = ToPropVariantCollection({Value(u"id1"), Value(ULONG{2})});
  std::vector<std::u16string> ids;
  // One element that is not a string refuses the whole collection, even though "id1" before it
  // would do.
  EXPECT_EQ(FromStringCollection(mixed.get(), ids), E_INVALIDARG);
  ComPtr<IPortableDevicePropVariantCollection> strings = ToStringCollection({u"a", u"写真"});
  ASSERT_EQ(FromStringCollection(strings.get(), ids), S_OK);
  // ids was also passed to the refused call, so this shows too that nothing such as "id1" is left
  // in front.
  EXPECT_EQ(ids, (std::vector<std::u16string>{u"a", u"写真"}));
}

}  // namespace
