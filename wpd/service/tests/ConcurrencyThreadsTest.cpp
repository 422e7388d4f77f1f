// The service used from several threads at once: clients walking, reading and renaming on one
// device at the same time.
#include <thread>

#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Runs four threads against one attached device, some through a shared device object and some
// through their own, each listing a folder and reading its files five times while one of them also
// renames the files. Failures are counted in an atomic and checked after all threads are joined.
class ConcurrencyThreadsTest : public ServiceTest {};

TEST_F(ConcurrencyThreadsTest, ParallelWalksReadsAndWritesStayConsistent) {
  std::vector<Entry> entries;
  // Adding 10 gives the names f10 to f39, all of the same length.
  for (int i = 0; i < 30; ++i)
    entries.push_back({"Docs/f" + std::to_string(10 + i) + ".txt", "data " + std::to_string(i)});
  const auto id = AttachManifest(ManifestWithEntries(entries));
  auto shared = OpenDevice(id);
  ASSERT_TRUE(shared);
  const std::u16string docs = ObjectAt(shared.get(), "Storage/Docs");

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // COM is initialised per thread. A failed ASSERT in the lambda ends only this thread's work.
      ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
      {
        // Two threads share one device object, two open their own.
        auto own = t % 2 ? OpenDevice(id) : shared;
        for (int round = 0; round < 5; ++round) {
          const auto children = Children(own.get(), docs);
          if (children.size() != 30u) failures++;
          for (const auto& child : children) {
            const std::string data = ReadData(own.get(), child);
            // Searching from position 0 only makes this a prefix test. Names change during the
            // run, but the data must not.
            if (data.rfind("data ", 0) != 0) failures++;
            if (t == 3) {
              auto values = NewValues();
              values->SetStringValue(WPD_OBJECT_NAME, (u"renamed" + std::u16string(1, u'a' + round) + u".txt").c_str());
              ComPtr<IPortableDeviceValues> results;
              if (FAILED(PropertiesOf(own.get())->SetValues(child.c_str(), values.get(), results.put()))) failures++;
            }
          }
        }
      }
      // The inner block has released this thread's own pointers by now, as COM requires before it
      // is uninitialised.
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace service_tests
