// The fault plan of the value sets a client creates: which calls it answers, how often, for how
// long, and that the service's own value sets never see it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "drivers/DriverTable.h"
#include "wpd/service/ServiceContext.h"
#include "wpd/service/ValueSets.h"
#include "wpd/service/tests/LeakCheckedTest.h"

namespace {

using wpd::driver::ValueSetFault;
using wpd::service::ServiceContext;

// Registers planned failures with the service's fault plan, then calls value sets made as a client
// makes them and checks which calls fail. A row names a call and may narrow it to a key or a
// class, skip some matches and limit the failures. Add returns a registration that owns its rows,
// so each test keeps it in a local for as long as the plan has to work. The last test gets its
// rows from a virtual device's manifest instead, and there the registry decides how long they
// stay.
class ValueSetFaultsTest : public service_tests::ComThreadTest {
 protected:
  // Goes through CoCreateInstance because that is what puts a set under the plan; one from
  // wpd::service::NewValues is left out of it.
  static ComPtr<IPortableDeviceValues> ClientValues() {
    ComPtr<IPortableDeviceValues> values;
    EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(values.put())),
              S_OK);
    return values;
  }
};

// Builds one row. Without a key it matches every key, after is the number of matching calls let
// through first, and without times the failures have no limit.
ValueSetFault SetFault(std::string call, std::optional<PROPERTYKEY> key, HRESULT result, ULONG after = 0,
                       std::optional<ULONG> times = std::nullopt) {
  ValueSetFault fault;
  fault.call = std::move(call);
  fault.key = key;
  fault.result = result;
  fault.after = after;
  fault.times = times;
  return fault;
}

TEST_F(ValueSetFaultsTest, AfterSkipsMatchingCallsAndTimesLimitsTheFailures) {
  // Skips one match, then fails two. The registration has to stay in a named variable: as a
  // temporary it would be gone, with its row, before the first call.
  auto plan = ServiceContext::Current().Faults().Add(
      {SetFault("IPortableDeviceValues.SetStringValue", WPD_OBJECT_NAME, E_ACCESSDENIED, 1, 2)});
  ComPtr<IPortableDeviceValues> values = ClientValues();
  ASSERT_TRUE(values);

  // Calls on another key or through another method neither fail nor count.
  EXPECT_EQ(values->SetStringValue(WPD_OBJECT_ID, u"id"), S_OK);
  // The same key through another method. Had it counted, it would have used up the one skipped
  // call, and "first" below would fail.
  EXPECT_EQ(values->SetUnsignedIntegerValue(WPD_OBJECT_NAME, 3), S_OK);

  // With after 1 and times 2, call 1 passes, calls 2 and 3 fail, and from call 4 on the row is
  // used up.
  const HRESULT expected[] = {S_OK, E_ACCESSDENIED, E_ACCESSDENIED, S_OK, S_OK};
  const char16_t* names[] = {u"first", u"second", u"third", u"fourth", u"fifth"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values->SetStringValue(WPD_OBJECT_NAME, names[i]), expected[i]);
    LPWSTR text = nullptr;
    ASSERT_EQ(values->GetStringValue(WPD_OBJECT_NAME, &text), S_OK);
    // Frees the text on each pass, also when a check fails.
    const platform::TaskMemString owned(text);
    // A failed set leaves the value it would have replaced.
    EXPECT_EQ(std::u16string(text), i == 1 || i == 2 ? names[0] : names[i]);
  }
}

TEST_F(ValueSetFaultsTest, RowWithoutKeyOrTimesFailsEveryCallOfItsMethod) {
  auto plan =
      ServiceContext::Current().Faults().Add({SetFault("IPortableDeviceValues.SetGuidValue", std::nullopt, E_FAIL)});
  ComPtr<IPortableDeviceValues> values = ClientValues();
  // The content type comes twice, so a key that has failed before is seen to fail again.
  for (const PROPERTYKEY& key : {WPD_OBJECT_CONTENT_TYPE, WPD_OBJECT_FORMAT, WPD_OBJECT_CONTENT_TYPE}) {
    EXPECT_EQ(values->SetGuidValue(key, WPD_CONTENT_TYPE_IMAGE), E_FAIL);
    GUID guid{};
    // A planned failure is answered without doing the work, so the key is not in the set at all.
    EXPECT_EQ(values->GetGuidValue(key, &guid), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << "nothing was stored";
  }
}

TEST_F(ValueSetFaultsTest, PlannedSuccessIsAnsweredAfterTheWorkIsDone) {
  auto plan = ServiceContext::Current().Faults().Add(
      {SetFault("IPortableDeviceValues.SetBoolValue", WPD_OBJECT_ISHIDDEN, S_FALSE)});
  ComPtr<IPortableDeviceValues> values = ClientValues();
  // S_FALSE is a success code, so the value is stored and only the answer changes; the read below
  // finds TRUE.
  EXPECT_EQ(values->SetBoolValue(WPD_OBJECT_ISHIDDEN, TRUE), S_FALSE);
  BOOL hidden = FALSE;
  EXPECT_EQ(values->GetBoolValue(WPD_OBJECT_ISHIDDEN, &hidden), S_OK);
  EXPECT_TRUE(hidden);
}

TEST_F(ValueSetFaultsTest, ServiceValueSetsNeitherFailNorCount) {
  // Just one failure is planned, so a service call that counted by mistake would use it up and the
  // client's first call would succeed.
  auto plan = ServiceContext::Current().Faults().Add(
      {SetFault("IPortableDeviceValues.SetStringValue", WPD_OBJECT_NAME, E_FAIL, 0, 1)});
  ComPtr<IPortableDeviceValues> own = wpd::service::NewValues();
  EXPECT_EQ(own->SetStringValue(WPD_OBJECT_NAME, u"service"), S_OK);
  // The one planned failure is still there for the client.
  ComPtr<IPortableDeviceValues> client = ClientValues();
  EXPECT_EQ(client->SetStringValue(WPD_OBJECT_NAME, u"client"), E_FAIL);
  EXPECT_EQ(client->SetStringValue(WPD_OBJECT_NAME, u"client"), S_OK);
}

TEST_F(ValueSetFaultsTest, RowsGoWithTheirRegistration) {
  // Made before any row exists, so the failures below show that the plan is looked up at each call
  // and not when the set is made.
  ComPtr<IPortableDeviceValues> values = ClientValues();
  // Declared outside the block so that it outlives plan, from which it takes over the rows.
  wpd::service::ValueSetFaults::Registration kept;
  {
    auto plan =
        ServiceContext::Current().Faults().Add({SetFault("IPortableDeviceValues.SetErrorValue", std::nullopt, E_FAIL)});
    // S_OK here is the value to store, while E_FAIL is the answer of the call itself.
    EXPECT_EQ(values->SetErrorValue(WPD_PROPERTY_COMMON_HRESULT, S_OK), E_FAIL);
    kept = std::move(plan);  // a moved registration keeps the rows
  }
  // plan has been destroyed by now; having been moved from, it must not take the rows with it.
  EXPECT_EQ(values->SetErrorValue(WPD_PROPERTY_COMMON_HRESULT, S_OK), E_FAIL);
  kept.Reset();
  EXPECT_EQ(values->SetErrorValue(WPD_PROPERTY_COMMON_HRESULT, S_OK), S_OK);
}

TEST_F(ValueSetFaultsTest, CreationOfOneClassFailsWithoutAnObject) {
  ValueSetFault fault;
  // Creation is a call of the plan like the Set methods, but it is narrowed by class instead of by
  // key.
  fault.call = std::string(wpd::driver::kCreateInstanceCall);
  fault.classId = CLSID_PortableDeviceKeyCollection;
  fault.result = E_OUTOFMEMORY;
  fault.times = 1;
  auto plan = ServiceContext::Current().Faults().Add({fault});

  ComPtr<IPortableDeviceValues> values = ClientValues();  // another class: not affected
  EXPECT_TRUE(values);
  ComPtr<IPortableDeviceKeyCollection> keys;
  EXPECT_EQ(
      CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(keys.put())),
      E_OUTOFMEMORY);
  EXPECT_FALSE(keys);
  // The single failure is spent, so the same request now succeeds.
  EXPECT_EQ(
      CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(keys.put())),
      S_OK);
  EXPECT_TRUE(keys);
}

// Each call name of the plan is consulted by its own Set method and by no other.
TEST_F(ValueSetFaultsTest, EverySetMethodAnswersToItsOwnName) {
  ComPtr<IPortableDeviceValues> values = ClientValues();
  ComPtr<IPortableDeviceValues> nestedValues = wpd::service::NewValues();
  ComPtr<IPortableDeviceKeyCollection> nestedKeys = wpd::service::NewKeyCollection();
  ComPtr<IPortableDevicePropVariantCollection> nestedVariants = wpd::service::NewPropVariantCollection();
  ComPtr<IPortableDeviceValuesCollection> nestedList = wpd::service::NewValuesCollection();
  PROPVARIANT variant;
  // Leaves the variant as VT_EMPTY, which SetValue accepts as a value to store.
  PropVariantInit(&variant);
  BYTE bytes[] = {1, 2, 3};
  const PROPERTYKEY key = WPD_OBJECT_NAME;
  // The functions capture by reference, so the objects above have to live as long as this table.
  // They all write to the same key, which leaves the method as the only thing that tells the calls
  // apart.
  const std::map<std::string, std::function<HRESULT()>> setters = {
      {"IPortableDeviceValues.SetValue", [&] { return values->SetValue(key, &variant); }},
      {"IPortableDeviceValues.SetStringValue", [&] { return values->SetStringValue(key, u"x"); }},
      {"IPortableDeviceValues.SetUnsignedIntegerValue", [&] { return values->SetUnsignedIntegerValue(key, 1); }},
      {"IPortableDeviceValues.SetSignedIntegerValue", [&] { return values->SetSignedIntegerValue(key, -1); }},
      {"IPortableDeviceValues.SetUnsignedLargeIntegerValue",
       [&] { return values->SetUnsignedLargeIntegerValue(key, 1); }},
      {"IPortableDeviceValues.SetSignedLargeIntegerValue", [&] { return values->SetSignedLargeIntegerValue(key, -1); }},
      {"IPortableDeviceValues.SetFloatValue", [&] { return values->SetFloatValue(key, 0.5f); }},
      {"IPortableDeviceValues.SetErrorValue", [&] { return values->SetErrorValue(key, E_FAIL); }},
      {"IPortableDeviceValues.SetKeyValue", [&] { return values->SetKeyValue(key, WPD_OBJECT_ID); }},
      {"IPortableDeviceValues.SetBoolValue", [&] { return values->SetBoolValue(key, TRUE); }},
      {"IPortableDeviceValues.SetIUnknownValue", [&] { return values->SetIUnknownValue(key, nestedValues.get()); }},
      {"IPortableDeviceValues.SetGuidValue", [&] { return values->SetGuidValue(key, WPD_CONTENT_TYPE_IMAGE); }},
      {"IPortableDeviceValues.SetBufferValue", [&] { return values->SetBufferValue(key, bytes, sizeof bytes); }},
      {"IPortableDeviceValues.SetIPortableDeviceValuesValue",
       [&] { return values->SetIPortableDeviceValuesValue(key, nestedValues.get()); }},
      {"IPortableDeviceValues.SetIPortableDevicePropVariantCollectionValue",
       [&] { return values->SetIPortableDevicePropVariantCollectionValue(key, nestedVariants.get()); }},
      {"IPortableDeviceValues.SetIPortableDeviceKeyCollectionValue",
       [&] { return values->SetIPortableDeviceKeyCollectionValue(key, nestedKeys.get()); }},
      {"IPortableDeviceValues.SetIPortableDeviceValuesCollectionValue",
       [&] { return values->SetIPortableDeviceValuesCollectionValue(key, nestedList.get()); }},
  };
  // Equal sizes here and the lookup of each name below together show that the table and the plan's
  // list of calls match.
  ASSERT_EQ(setters.size(), std::size(wpd::driver::kValueSetCalls)) << "a Set method without its row here";

  for (std::string_view call : wpd::driver::kValueSetCalls) {
    SCOPED_TRACE(std::string(call));
    ASSERT_TRUE(setters.contains(std::string(call)));
    // Goes at the end of each pass, so one method at a time is planned to fail.
    auto plan = ServiceContext::Current().Faults().Add({SetFault(std::string(call), key, E_ABORT)});
    // Runs all 17 setters for each planned name: one has to answer E_ABORT and the other 16 S_OK,
    // which catches a method that asks the plan under another's name.
    for (const auto& [name, set] : setters) EXPECT_EQ(set(), name == call ? E_ABORT : S_OK) << name;
  }
}

// A virtual device's manifest rows are in the plan while the registry lists the device.
TEST_F(ValueSetFaultsTest, AListedVirtualDeviceHoldsItsManifestRows) {
  auto& registry = ServiceContext::Current().Registry();
  // Attaching is enough to bring the rows in; the device is not opened here. The manifest gives
  // keys, classes and results by their names.
  registry.Attach(drivers::MakeVirtualDevice(R"({"id": "virtual:faulty", "valueFaults": [
      {"call": "IPortableDeviceValues.SetUnsignedIntegerValue", "key": "WPD_CLIENT_MAJOR_VERSION",
       "result": "E_ACCESSDENIED"},
      {"call": "CoCreateInstance", "class": "CLSID_PortableDeviceValuesCollection", "result": "E_FAIL"}]})",
                                             std::filesystem::temp_directory_path(), "value-faults.json"));
  ComPtr<IPortableDeviceValues> values = ClientValues();
  EXPECT_EQ(values->SetUnsignedIntegerValue(WPD_CLIENT_MAJOR_VERSION, 1), E_ACCESSDENIED);
  // The row names the major version only, so its neighbour is not affected.
  EXPECT_EQ(values->SetUnsignedIntegerValue(WPD_CLIENT_MINOR_VERSION, 0), S_OK);
  ComPtr<IPortableDeviceValuesCollection> list;
  EXPECT_EQ(
      CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(list.put())),
      E_FAIL);

  // Takes the device off the list and its rows out of the plan. The same value set then works
  // again, without being made anew, and so does the creation of the collection.
  registry.Detach(u"virtual:faulty");
  EXPECT_EQ(values->SetUnsignedIntegerValue(WPD_CLIENT_MAJOR_VERSION, 1), S_OK);
  EXPECT_EQ(
      CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(list.put())),
      S_OK);
}

}  // namespace
