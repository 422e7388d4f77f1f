// CoCreateInstance: the checks in the order the system makes them, then the class factory.
#include <gtest/gtest.h>

#include "wpd/service/ValueSets.h"
#include "wpd/service/tests/LeakCheckedTest.h"

namespace {

// Calls CoCreateInstance with good and bad arguments and checks both the code and what is left in
// the out-pointer. The fixture's tests run on a thread where COM is initialised and cover the
// value classes and the refusals; the last test uses no fixture, because it needs a thread where
// COM is not initialised.
class ClassTable : public service_tests::ComThreadTest {};

TEST_F(ClassTable, CreatesEachValueClassByItsInterface) {
  struct Row {
    const char* name;
    CLSID clsid;
    IID iid;
  } rows[] = {
      {"values", CLSID_PortableDeviceValues, IID_IPortableDeviceValues},
      {"key collection", CLSID_PortableDeviceKeyCollection, IID_IPortableDeviceKeyCollection},
      {"variant collection", CLSID_PortableDevicePropVariantCollection, IID_IPortableDevicePropVariantCollection},
      {"values collection", CLSID_PortableDeviceValuesCollection, IID_IPortableDeviceValuesCollection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One pointer type serves all rows, since each COM interface starts with the methods of
    // IUnknown.
    ComPtr<IUnknown> object;
    ASSERT_EQ(
        CoCreateInstance(row.clsid, nullptr, CLSCTX_INPROC_SERVER, row.iid, reinterpret_cast<void**>(object.put())),
        S_OK);
    ASSERT_NE(object.get(), nullptr);
    ComPtr<IUnknown> asUnknown;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(asUnknown.put())), S_OK);
  }
}

TEST_F(ClassTable, FailureCodes) {
  void* out = reinterpret_cast<void*>(0x1);
  // A real object to pass as the outer unknown, so that the aggregation case is refused for
  // aggregating and not for a bad pointer.
  ComPtr<IPortableDeviceValues> outer;
  ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(outer.put())),
            S_OK);
  // Each row has one thing wrong. The unknown class is an interface id used as a class id, which
  // no class is registered under.
  struct Case {
    const char* name;
    CLSID clsid;
    IUnknown* outer;
    IID iid;
    void** ppv;
    HRESULT expected;
  } cases[] = {
      {"null out-pointer", CLSID_PortableDeviceValues, nullptr, IID_IPortableDeviceValues, nullptr, E_POINTER},
      {"aggregation", CLSID_PortableDeviceValues, outer.get(), IID_IPortableDeviceValues, &out, CLASS_E_NOAGGREGATION},
      {"unknown class", IID_IPortableDeviceValues, nullptr, IID_IUnknown, &out, REGDB_E_CLASSNOTREG},
      {"interface the class lacks", CLSID_PortableDeviceKeyCollection, nullptr, IID_IPortableDeviceValues, &out,
       E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker is set again for each case, so a null seen afterwards was written by this very
    // call. It is only compared, not dereferenced.
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, CLSCTX_INPROC_SERVER, c.iid, c.ppv), c.expected);
    // The first row passes no out-pointer, so there is nothing to look at.
    if (c.ppv) {
      EXPECT_EQ(out, nullptr) << "the out-pointer is cleared on failure";
    }
  }
}

TEST(ClassTableWithoutCom, RefusesAThreadThatDidNotInitialise) {
  ASSERT_FALSE(platform::IsComInitialized());
  void* out = nullptr;
  EXPECT_EQ(
      CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_IPortableDeviceValues, &out),
      CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);
  // After the last CoUninitialize the thread is uninitialised again.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // Balances the CoInitializeEx above; the same request must then fail as it did at the start.
  CoUninitialize();
  EXPECT_EQ(
      CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_IPortableDeviceValues, &out),
      CO_E_NOTINITIALIZED);
}

}  // namespace
