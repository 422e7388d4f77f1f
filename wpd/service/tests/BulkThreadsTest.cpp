// Bulk property operations: queued, started, reported on a service thread with OnStart,
// OnProgress per batch and exactly one OnEnd.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "wpd/service/tests/ServiceFixture.h"

namespace service_tests {
namespace {

// Records what the service reports, and on which thread.
class RecordingCallback final : public platform::ComObject<IPortableDevicePropertiesBulkCallback> {
 public:
  // Each of the three callbacks runs under mutex_, since they arrive on a service thread while the
  // test thread waits on the same fields.
  HRESULT OnStart(REFGUID context) override {
    std::lock_guard lock(mutex_);
    starts_++;
    contexts_.push_back(context);
    threads_.push_back(std::this_thread::get_id());
    return S_OK;
  }
  // Copies what a batch holds into plain fields, so the tests can check it after the service's
  // value sets are gone. One entry per object goes into objects_ and into results_, so the same
  // index means the same object in both, counted across batches: index 10 is the first object of a
  // second batch when the first had ten.
  HRESULT OnProgress(REFGUID context, IPortableDeviceValuesCollection* results) override {
    std::lock_guard lock(mutex_);
    // batches_ is still empty only in the first call, so the hook runs once, before OnProgress
    // returns to the service. It runs with mutex_ held, and that mutex is not recursive: a hook
    // that locks it, or calls WaitForEnd, would block itself.
    if (batches_.empty() && afterFirstBatch_) afterFirstBatch_();
    contexts_.push_back(context);
    threads_.push_back(std::this_thread::get_id());
    DWORD count = 0;
    EXPECT_EQ(results->GetCount(&count), S_OK);
    batches_.push_back(count);
    for (DWORD i = 0; i < count; ++i) {
      ComPtr<IPortableDeviceValues> values;
      EXPECT_EQ(results->GetAt(i, values.put()), S_OK);
      // Both start as null because a getter may fail, for example on a name that is held as an
      // error; CoTaskMemFree below accepts null.
      LPWSTR id = nullptr, name = nullptr;
      EXPECT_EQ(values->GetStringValue(WPD_OBJECT_ID, &id), S_OK);
      std::u16string nameText;
      if (SUCCEEDED(values->GetStringValue(WPD_OBJECT_NAME, &name))) nameText = name;
      HRESULT nameError = S_OK;
      // A name held as an error value is recorded as the text <error>, whatever its code; the code
      // itself goes to results_. A test that needs to know which failure it was must look there.
      if (SUCCEEDED(values->GetErrorValue(WPD_OBJECT_NAME, &nameError))) nameText = u"<error>";
      results_.push_back(nameError);
      objects_.emplace_back(id ? id : u"", nameText);
      CoTaskMemFree(id);
      CoTaskMemFree(name);
    }
    return S_OK;
  }
  HRESULT OnEnd(REFGUID context, HRESULT status) override {
    {
      // The inner scope releases the lock before notify_all, so the woken test thread does not run
      // straight into a mutex that is still held.
      std::lock_guard lock(mutex_);
      ends_++;
      status_ = status;
      contexts_.push_back(context);
      threads_.push_back(std::this_thread::get_id());
    }
    ended_.notify_all();
    return S_OK;
  }

  // Blocks the test thread until OnEnd has been recorded, or returns false after 20 seconds so
  // that a lost OnEnd fails the test instead of hanging it. The predicate also covers an OnEnd
  // that came before the wait began, and spurious wakeups. It returns at the first OnEnd, so tests
  // that count callbacks mostly close the device first, which waits for the service thread.
  bool WaitForEnd() {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, std::chrono::seconds(20), [&] { return ends_ > 0; });
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  int starts_ = 0;
  int ends_ = 0;
  // Starts as a failure, so a check for S_OK cannot pass unless OnEnd delivered it.
  HRESULT status_ = E_UNEXPECTED;
  // contexts_ and threads_ get one entry per callback of any kind: a run of 25 objects in three
  // batches leaves 1 + 3 + 1 = 5 in each.
  std::vector<GUID> contexts_;
  std::vector<std::thread::id> threads_;
  std::vector<DWORD> batches_;
  std::vector<std::pair<std::u16string, std::u16string>> objects_;  // id, name
  std::vector<HRESULT> results_;           // the result for the name, where the values carry one
  std::function<void()> afterFirstBatch_;  // runs on the service thread once the first batch is read
};

// Makes count photos and one mp3 in another folder. Numbering starts at 10 so that the names keep
// two digits up to 90 photos and sort as text in numeric order: Photos(25) gives p10.jpg to
// p34.jpg. The mp3 gives the format query exactly one match and stays out of the children of
// Photos.
std::vector<Entry> Photos(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({"Photos/p" + std::to_string(10 + i) + ".jpg", "jpeg"});
  entries.push_back({"Music/song.mp3", "mp3"});
  return entries;
}

ComPtr<IPortableDeviceKeyCollection> NameKey() {
  ComPtr<IPortableDeviceKeyCollection> keys;
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and this
  // function returns one.
  EXPECT_EQ(
      CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(keys.put())),
      S_OK);
  keys->Add(WPD_OBJECT_NAME);
  return keys;
}

class BulkThreadsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto manifest = ManifestWithEntries(Photos(25));
    // Without this flag the device does not hand out the bulk interface, and the As call below
    // would answer E_NOINTERFACE; BulkAvailabilityTest covers that case.
    manifest["bulk"] = true;
    device_ = OpenDevice(AttachManifest(manifest));
    ASSERT_TRUE(device_);
    ASSERT_EQ(PropertiesOf(device_.get()).As(&bulk_), S_OK);
    callback_ = platform::MakeCom<RecordingCallback>();
  }
  void TearDown() override {
    // The references to the device and its interfaces are dropped before the base class tears down
    // what they were opened from.
    bulk_ = nullptr;
    callback_ = nullptr;
    device_ = nullptr;
    ServiceTest::TearDown();
  }
  // Every callback ran on one thread that is not the caller's, with the operation's context.
  void ExpectOneServiceThread(const GUID& context) {
    std::lock_guard lock(callback_->mutex_);
    // Must be called from the test thread, since it compares with the current thread's id. The
    // check for an empty list keeps the loops from passing with nothing to compare, and front()
    // from being called on an empty vector.
    ASSERT_FALSE(callback_->threads_.empty());
    for (const auto& thread : callback_->threads_) {
      EXPECT_NE(thread, std::this_thread::get_id());
      EXPECT_EQ(thread, callback_->threads_.front());
    }
    for (const auto& c : callback_->contexts_) EXPECT_EQ(c, context);
  }

  ComPtr<IPortableDevice> device_;
  ComPtr<IPortableDevicePropertiesBulk> bulk_;
  ComPtr<RecordingCallback> callback_;
};

TEST_F(BulkThreadsTest, GetByObjectListReportsBatchesOfTenOnAServiceThread) {
  const auto ids = Children(device_.get(), ObjectAt(device_.get(), "Storage/Photos"));
  ASSERT_EQ(ids.size(), 25u);
  GUID context{};
  // The id list and the key collection are temporaries that are released at the end of this
  // statement, so the operation has to hold on to what it needs from them until Start.
  ASSERT_EQ(bulk_->QueueGetValuesByObjectList(IdCollection(ids).get(), NameKey().get(), callback_.get(), &context),
            S_OK);
  EXPECT_FALSE(context == GUID_NULL);
  ASSERT_EQ(bulk_->Start(context), S_OK);
  ASSERT_TRUE(callback_->WaitForEnd());
  ASSERT_EQ(device_->Close(), S_OK);  // waits for the service thread to finish

  EXPECT_EQ(callback_->starts_, 1);
  EXPECT_EQ(callback_->ends_, 1);
  EXPECT_EQ(callback_->status_, S_OK);
  // 25 objects at ten to a batch: two full batches, then the remaining five.
  EXPECT_EQ(callback_->batches_, (std::vector<DWORD>{10, 10, 5}));
  ASSERT_EQ(callback_->objects_.size(), 25u);
  EXPECT_EQ(callback_->objects_[0].first, ids[0]);
  EXPECT_EQ(callback_->objects_[0].second, u"p10.jpg");
  ExpectOneServiceThread(context);
}

TEST_F(BulkThreadsTest, GetByObjectListReadsTheObjectsAsQueuedWhateverTheClientDoesWithItsList) {
  const auto ids = Children(device_.get(), ObjectAt(device_.get(), "Storage/Photos"));
  ASSERT_EQ(ids.size(), 25u);
  // Kept in a variable, unlike in the other tests, because the client's own reference is used to
  // change the list after queueing.
  const ComPtr<IPortableDevicePropVariantCollection> list = IdCollection(ids);
  GUID context{};
  ASSERT_EQ(bulk_->QueueGetValuesByObjectList(list.get(), NameKey().get(), callback_.get(), &context), S_OK);
  // The list reused before the operation runs: one object less, then another one only.
  ASSERT_EQ(list->RemoveAt(0), S_OK);
  ASSERT_EQ(list->Clear(), S_OK);
  platform::PropVariantHolder other;
  ASSERT_EQ(platform::InitPropVariantFromString(u"no-such-object", other.put()), S_OK);
  ASSERT_EQ(list->Add(other.get()), S_OK);
  ASSERT_EQ(bulk_->Start(context), S_OK);
  ASSERT_TRUE(callback_->WaitForEnd());
  ASSERT_EQ(device_->Close(), S_OK);

  EXPECT_EQ(callback_->status_, S_OK);
  ASSERT_EQ(callback_->objects_.size(), 25u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(callback_->objects_[i].first, ids[i]);
  // The client's list shows its own changes while the operation saw none of them: 25 items, 24
  // after RemoveAt, 0 after Clear, 1 after Add.
  DWORD count = 0;
  ASSERT_EQ(list->GetCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
}

TEST_F(BulkThreadsTest, GetByFormatFindsTheObjectsBelowTheParent) {
  GUID context{};
  // The search starts at the device object with a depth of 100, far more than the levels down to
  // Music/song.mp3. The 25 photos are jpegs and must not be reported.
  ASSERT_EQ(bulk_->QueueGetValuesByObjectFormat(WPD_OBJECT_FORMAT_MP3, WPD_DEVICE_OBJECT_ID, 100, NameKey().get(),
                                                callback_.get(), &context),
            S_OK);
  ASSERT_EQ(bulk_->Start(context), S_OK);
  ASSERT_TRUE(callback_->WaitForEnd());
  ASSERT_EQ(device_->Close(), S_OK);
  EXPECT_EQ(callback_->ends_, 1);
  EXPECT_EQ(callback_->status_, S_OK);
  ASSERT_EQ(callback_->objects_.size(), 1u);
  EXPECT_EQ(callback_->objects_[0].second, u"song.mp3");
}

TEST_F(BulkThreadsTest, SetByObjectListRenamesAndReportsPerObjectResults) {
  const auto ids = Children(device_.get(), ObjectAt(device_.get(), "Storage/Photos"));
  ComPtr<IPortableDeviceValuesCollection> sets;
  ASSERT_EQ(
      CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(sets.put())),
      S_OK);
  for (int i = 0; i < 2; ++i) {
    auto values = NewValues();
    values->SetStringValue(WPD_OBJECT_ID, ids[i].c_str());
    // Appends a single character computed from i, giving renamed0 and renamed1; this works for one
    // digit only.
    values->SetStringValue(WPD_OBJECT_NAME, (u"renamed" + std::u16string(1, u'0' + i)).c_str());
    ASSERT_EQ(sets->Add(values.get()), S_OK);
  }
  GUID context{};
  ASSERT_EQ(bulk_->QueueSetValuesByObjectList(sets.get(), callback_.get(), &context), S_OK);
  ASSERT_EQ(bulk_->Start(context), S_OK);
  ASSERT_TRUE(callback_->WaitForEnd());
  EXPECT_EQ(callback_->ends_, 1);
  EXPECT_EQ(callback_->batches_, std::vector<DWORD>{2});
  // Reads the name back through the device, which is why this test does not close it after the
  // wait. Both objects fit into one batch, hence the single count of 2 above.
  EXPECT_EQ(StringProperty(device_.get(), ids[1], WPD_OBJECT_NAME), u"renamed1");
}

// A write that some object refused ends with the refusal, not with success; every object's own
// result is in its batch, and the names that were taken are written.
TEST_F(BulkThreadsTest, SetByObjectListEndsWithTheCodeOfTheRefusedObjects) {
  const auto ids = Children(device_.get(), ObjectAt(device_.get(), "Storage/Photos"));
  // Only the second object varies. With at most one refusal per case, the status of OnEnd and the
  // second object's own result must be the same code, so one column serves both checks.
  const struct {
    const char* name;
    std::u16string secondId;  // the second object written; the first is always a photo renamed
    bool secondNameIsText;
    HRESULT status;
  } cases[] = {
      {"every name taken", ids[1], true, S_OK},
      {"a name of the wrong type", ids[1], false, E_INVALIDARG},
      {"an unknown object", u"no-such-object", true, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh callback for each case: the counters only grow, so with the old one WaitForEnd would
    // return at once on the previous case's OnEnd, and the objects of both cases would be mixed.
    callback_ = platform::MakeCom<RecordingCallback>();
    ComPtr<IPortableDeviceValuesCollection> sets;
    ASSERT_EQ(
        CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(sets.put())),
        S_OK);
    // The case name makes the new name differ from case to case, so the read-back below proves
    // this case's write and not an earlier one. The first case writes "renamed-every name
    // taken.jpg" to the first photo and the same with a trailing 2 to the second.
    const std::u16string newName = u"renamed-" + platform::FromUtf8(c.name) + u".jpg";
    for (const std::u16string& id : {ids[0], c.secondId}) {
      auto values = NewValues();
      values->SetStringValue(WPD_OBJECT_ID, id.c_str());
      if (id == ids[0] || c.secondNameIsText)
        values->SetStringValue(WPD_OBJECT_NAME, (newName + (id == ids[0] ? u"" : u"2")).c_str());
      else
        values->SetUnsignedIntegerValue(WPD_OBJECT_NAME, 7);
      ASSERT_EQ(sets->Add(values.get()), S_OK);
    }
    GUID context{};
    ASSERT_EQ(bulk_->QueueSetValuesByObjectList(sets.get(), callback_.get(), &context), S_OK);
    ASSERT_EQ(bulk_->Start(context), S_OK);
    ASSERT_TRUE(callback_->WaitForEnd());
    EXPECT_EQ(callback_->status_, c.status);
    // The first photo is renamed in each case, also when the second object is refused: one refusal
    // does not undo or stop the other writes.
    EXPECT_EQ(StringProperty(device_.get(), ids[0], WPD_OBJECT_NAME), newName);
    ASSERT_EQ(callback_->objects_.size(), 2u);
    EXPECT_EQ(callback_->objects_[1].first, c.secondId);
    EXPECT_EQ(callback_->results_[0], S_OK);
    EXPECT_EQ(callback_->results_[1], c.status);
  }
}

// A failure during the run still ends with exactly one OnEnd, which carries it.
TEST_F(BulkThreadsTest, FailureDuringTheRunEndsOnceWithItsCode) {
  GUID context{};
  // Queueing accepts the unknown parent; it is only looked up during the run. The failure
  // therefore arrives through OnEnd, after a normal OnStart and without any batch.
  ASSERT_EQ(bulk_->QueueGetValuesByObjectFormat(WPD_OBJECT_FORMAT_MP3, u"no-such-parent", 5, NameKey().get(),
                                                callback_.get(), &context),
            S_OK);
  ASSERT_EQ(bulk_->Start(context), S_OK);
  ASSERT_TRUE(callback_->WaitForEnd());
  ASSERT_EQ(device_->Close(), S_OK);
  EXPECT_EQ(callback_->starts_, 1);
  EXPECT_EQ(callback_->ends_, 1);
  EXPECT_TRUE(FAILED(callback_->status_));
  EXPECT_TRUE(callback_->batches_.empty());
}

TEST_F(BulkThreadsTest, UnknownObjectsCarryTheirFailureInTheResults) {
  GUID context{};
  // Unlike an unknown parent, an unknown id in the list concerns just that object: it is still
  // reported, under the id that was asked for, with the error in place of its name.
  ASSERT_EQ(bulk_->QueueGetValuesByObjectList(IdCollection({u"no-such-object"}).get(), NameKey().get(), callback_.get(),
                                              &context),
            S_OK);
  ASSERT_EQ(bulk_->Start(context), S_OK);
  ASSERT_TRUE(callback_->WaitForEnd());
  ASSERT_EQ(device_->Close(), S_OK);
  EXPECT_EQ(callback_->ends_, 1);
  EXPECT_EQ(callback_->status_, S_OK);  // the device answered; only the object is unknown
  ASSERT_EQ(callback_->objects_.size(), 1u);
  EXPECT_EQ(callback_->objects_[0].first, u"no-such-object");
  EXPECT_EQ(callback_->objects_[0].second, u"<error>");
}

TEST_F(BulkThreadsTest, StartOfAnUnknownOrUsedContextFails) {
  GUID unknown = GUID_NULL;
  EXPECT_EQ(bulk_->Start(unknown), E_INVALIDARG);
  GUID context{};
  // An empty list and null keys are accepted, and the run still reports OnStart and OnEnd;
  // otherwise the wait below would time out.
  ASSERT_EQ(bulk_->QueueGetValuesByObjectList(IdCollection({}).get(), nullptr, callback_.get(), &context), S_OK);
  ASSERT_EQ(bulk_->Start(context), S_OK);
  ASSERT_TRUE(callback_->WaitForEnd());
  // A context is used up by its first Start. The counts are checked after Close, so a second run
  // wrongly begun here would show up as a second start or end.
  EXPECT_EQ(bulk_->Start(context), E_INVALIDARG);
  ASSERT_EQ(device_->Close(), S_OK);
  EXPECT_EQ(callback_->ends_, 1);
  EXPECT_EQ(callback_->starts_, 1);
}

// A folder device whose directory goes away before or during a bulk operation: the device
// failed, so OnEnd carries its code, while every object it could not read still carries the
// failure on its keys.
class FolderBulkThreadsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "bulk-folder-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters, so pattern has to be a writable
    // string and is copied to base_ only afterwards.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    base_ = pattern;
    // The device's directory lies one level below the temporary one, so Vanish can rename it
    // within base_ and TearDown removes it under either name.
    root_ = base_ / "card";
    std::filesystem::create_directories(root_ / "Photos");
    for (int i = 0; i < 25; ++i)
      std::ofstream(root_ / "Photos" / std::string("p").append(std::to_string(10 + i)).append(".jpg")) << "jpeg";
    device_ = OpenDevice(AttachDriver(drivers::MakeFolderDevice(root_)));
    ASSERT_TRUE(device_);
    ASSERT_EQ(PropertiesOf(device_.get()).As(&bulk_), S_OK);
    callback_ = platform::MakeCom<RecordingCallback>();
    // The ids are collected while the directory still exists; the tests use them after it has
    // gone. The storage appears under the directory's name, card.
    ids_ = Children(device_.get(), ObjectAt(device_.get(), "card/Photos"));
    ASSERT_EQ(ids_.size(), 25u);
  }
  void TearDown() override {
    bulk_ = nullptr;
    callback_ = nullptr;
    device_ = nullptr;
    // The overload with an error code does not throw, so a failed removal cannot keep the base
    // class from being torn down.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
    ServiceTest::TearDown();
  }
  // Renames instead of deleting: the device's path disappears in one step, while the files stay
  // under gone, where a test can still look at them.
  void Vanish() { std::filesystem::rename(root_, base_ / "gone"); }

  void RunToEnd(const GUID& context) {
    // A failed ASSERT in here leaves only this helper; the calling test continues with its own
    // checks.
    ASSERT_EQ(bulk_->Start(context), S_OK);
    ASSERT_TRUE(callback_->WaitForEnd());
    ASSERT_EQ(device_->Close(), S_OK);
    EXPECT_EQ(callback_->starts_, 1);
    EXPECT_EQ(callback_->ends_, 1);
  }
  // Reads objects_ without the lock, so call it after RunToEnd, whose Close has waited for the
  // service thread.
  std::size_t FailedObjects() const {
    return std::count_if(callback_->objects_.begin(), callback_->objects_.end(),
                         [](const auto& object) { return object.second == u"<error>"; });
  }

  std::filesystem::path base_, root_;
  ComPtr<IPortableDevice> device_;
  ComPtr<IPortableDevicePropertiesBulk> bulk_;
  ComPtr<RecordingCallback> callback_;
  std::vector<std::u16string> ids_;
};

// The code expected when the whole directory is gone, as opposed to the code of a single unknown
// object, which leaves a read's status at S_OK.
const HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

TEST_F(FolderBulkThreadsTest, ReadOfAVanishedDirectoryEndsWithTheDeviceFailure) {
  GUID context{};
  ASSERT_EQ(bulk_->QueueGetValuesByObjectList(IdCollection(ids_).get(), NameKey().get(), callback_.get(), &context),
            S_OK);
  // The directory goes after queueing and before Start, so no object can be read; all 25 must be
  // reported all the same.
  Vanish();
  RunToEnd(context);
  EXPECT_EQ(callback_->status_, kNotConnected);
  EXPECT_EQ(callback_->objects_.size(), 25u);
  EXPECT_EQ(FailedObjects(), 25u);
}

TEST_F(FolderBulkThreadsTest, DirectoryVanishingDuringTheRunEndsWithTheDeviceFailure) {
  // Set before Start, so the service thread finds it at the first batch. That batch has been read
  // by then and keeps its ten names; the directory is gone for the other 25 - 10 = 15.
  callback_->afterFirstBatch_ = [this] { Vanish(); };
  GUID context{};
  ASSERT_EQ(bulk_->QueueGetValuesByObjectList(IdCollection(ids_).get(), NameKey().get(), callback_.get(), &context),
            S_OK);
  RunToEnd(context);
  EXPECT_EQ(callback_->status_, kNotConnected);
  ASSERT_EQ(callback_->objects_.size(), 25u);
  EXPECT_EQ(callback_->objects_[0].second, u"p10.jpg");  // read before the directory went
  EXPECT_EQ(FailedObjects(), 15u);
}

TEST_F(FolderBulkThreadsTest, WritesToAVanishedDirectoryEndWithTheDeviceFailure) {
  ComPtr<IPortableDeviceValuesCollection> sets;
  ASSERT_EQ(
      CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(sets.put())),
      S_OK);
  auto values = NewValues();
  values->SetStringValue(WPD_OBJECT_ID, ids_[0].c_str());
  values->SetStringValue(WPD_OBJECT_NAME, u"renamed.jpg");
  ASSERT_EQ(sets->Add(values.get()), S_OK);
  GUID context{};
  ASSERT_EQ(bulk_->QueueSetValuesByObjectList(sets.get(), callback_.get(), &context), S_OK);
  Vanish();
  RunToEnd(context);
  EXPECT_EQ(callback_->status_, kNotConnected);
  EXPECT_EQ(FailedObjects(), 1u);
  // The file must not have been renamed in the moved directory either, as could happen through a
  // directory handle that was kept open.
  EXPECT_FALSE(std::filesystem::exists(base_ / "gone" / "Photos" / "renamed.jpg"));
}

// Objects that fail on their own leave the operation a success.
TEST_F(FolderBulkThreadsTest, UnknownObjectsOfALiveDirectoryDoNotFailTheOperation) {
  GUID context{};
  // The unknown id stands between two good ones, to show that the run continues after it and that
  // results keep the order of the list.
  ASSERT_EQ(bulk_->QueueGetValuesByObjectList(IdCollection({ids_[0], u"no-such-object", ids_[1]}).get(),
                                              NameKey().get(), callback_.get(), &context),
            S_OK);
  RunToEnd(context);
  EXPECT_EQ(callback_->status_, S_OK);
  ASSERT_EQ(callback_->objects_.size(), 3u);
  EXPECT_EQ(callback_->objects_[1].second, u"<error>");
  EXPECT_EQ(FailedObjects(), 1u);
}

class BulkAvailabilityTest : public ServiceTest {};

TEST_F(BulkAvailabilityTest, OnlyDevicesThatOfferBulkHandItOut) {
  auto manifest = ManifestWithEntries({});
  manifest["bulk"] = false;
  auto device = OpenDevice(AttachManifest(manifest));
  ASSERT_TRUE(device);
  ComPtr<IPortableDevicePropertiesBulk> bulk;
  EXPECT_EQ(PropertiesOf(device.get()).As(&bulk), E_NOINTERFACE);
  // The refused request must also leave the pointer empty, not just return the error.
  EXPECT_FALSE(bulk);
}

}  // namespace
}  // namespace service_tests
