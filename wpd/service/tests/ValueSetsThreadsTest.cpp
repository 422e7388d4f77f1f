// Value sets are read and written from several threads at once: bulk callbacks read them on
// service threads while the client still uses them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wpd/service/ValueSets.h"

namespace {

TEST(ValueSetsThreads, ConcurrentWritersAndReadersSeeWholeValues) {
  const long live = platform::LiveComObjects();
  {
    ComPtr<IPortableDeviceValues> values = wpd::service::NewValues();
    ComPtr<IPortableDeviceValuesCollection> list = wpd::service::NewValuesCollection();
    const PROPERTYKEY keys[] = {WPD_OBJECT_NAME, WPD_OBJECT_ID, WPD_OBJECT_PERSISTENT_UNIQUE_ID};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {  // writer t replaces its key over and over
        for (int i = 0; i < 2000; ++i) {
          values->SetStringValue(keys[t], i % 2 ? u"odd value" : u"even");
          if (i % 100 == 0) {
            ComPtr<IPortableDeviceValues> nested = wpd::service::NewValues();
            values->SetIPortableDeviceValuesValue(WPD_OBJECT_SIZE, nested.get());
            list->Add(nested.get());
          }
        }
      });
      threads.emplace_back([&] {  // a reader: every string it gets is one of the two written
        for (int i = 0; i < 2000; ++i) {
          for (const PROPERTYKEY& key : keys) {
            LPWSTR text = nullptr;
            if (SUCCEEDED(values->GetStringValue(key, &text))) {
              platform::TaskMemString owned(text);
              const std::u16string got(text);
              EXPECT_TRUE(got == u"odd value" || got == u"even") << "torn value";
            }
          }
          DWORD count = 0;
          values->GetCount(&count);
          EXPECT_LE(count, 4u);
          ComPtr<IPortableDeviceValues> nested;
          values->GetIPortableDeviceValuesValue(WPD_OBJECT_SIZE, nested.put());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    DWORD count = 0;
    list->GetCount(&count);
    EXPECT_EQ(count, 60u);
  }
  EXPECT_EQ(platform::LiveComObjects(), live);
}

}  // namespace
