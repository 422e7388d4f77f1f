// Catalogue refresh speed and memory: a generated virtual device of 1,000,000 objects, and a
// folder device of 100,000 files measured against `find` over the same tree in the same run.
//
//   CatalogueRefreshBench [virtual-object-count] [folder-file-count]
//
// Prints objects per second, the ratio of the folder refresh to `find`, and memory per
// catalogue object: the growth of the process during the refresh and the whole process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devicelib/PortableDeviceUtils.h"
#include "drivers/DriverTable.h"
#include "wpd/service/DeviceRegistry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resident and peak resident memory of the process in bytes.
struct Memory {
  long long resident = 0;
  long long peak = 0;
};

Memory ProcessMemory() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) memory.resident = std::atoll(line.c_str() + 6) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) memory.peak = std::atoll(line.c_str() + 6) * 1024;
  }
  return memory;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct RefreshResult {
  std::int32_t objects = 0;
  double seconds = 0;
  double serviceSeconds = 0;  // the same walk straight over the service, without the library
  long long growth = 0;
  Memory after;
};

// The walk a refresh makes (EnumObjects of every object, Next in batches of 10) without
// building a catalogue: the cost of the service and its driver alone.
double ServiceWalk(IPortableDeviceContent* content) {
  const Clock::time_point start = Clock::now();
  std::vector<std::u16string> pending{u"DEVICE"};
  while (!pending.empty()) {
    const std::u16string id = std::move(pending.back());
    pending.pop_back();
    ComPtr<IEnumPortableDeviceObjectIDs> children;
    if (content->EnumObjects(0, id.c_str(), nullptr, children.put()) != S_OK) continue;
    for (;;) {
      LPWSTR batch[10] = {};
      ULONG fetched = 0;
      const HRESULT hr = children->Next(10, batch, &fetched);
      for (ULONG i = 0; i < fetched && i < 10; ++i) {
        pending.emplace_back(batch[i]);
        CoTaskMemFree(batch[i]);
      }
      if (hr != S_OK || fetched == 0) break;
    }
  }
  return Seconds(Clock::now() - start);
}

// Opens the only attached device and refreshes its catalogue `runs` times: the memory growth
// of the first refresh, the time of the fastest.
RefreshResult RefreshOnlyDevice(int runs) {
  RefreshResult result;
  devicelib::TPortableDeviceManager manager;
  devicelib::TPortableDevice* device = manager.GetDevice(0);
  if (!device) {
    std::fprintf(stderr, "no device\n");
    std::exit(1);
  }
  for (int run = 0; run < runs; ++run) {
    const Memory before = ProcessMemory();
    const Clock::time_point start = Clock::now();
    const bool complete = device->Content()->Refresh();
    const double seconds = Seconds(Clock::now() - start);
    if (!complete) std::fprintf(stderr, "the refresh met a failure\n");
    if (run == 0) {
      result.after = ProcessMemory();
      result.growth = result.after.resident - before.resident;
      result.seconds = seconds;
    }
    result.seconds = std::min(result.seconds, seconds);
    result.objects = device->Content()->ObjectCount();
  }
  ComPtr<IPortableDeviceContent> content;
  if (FAILED(device->Connection()->Content(content.put()))) std::exit(1);
  result.serviceSeconds = ServiceWalk(content.get());
  for (int run = 1; run < runs; ++run)
    result.serviceSeconds = std::min(result.serviceSeconds, ServiceWalk(content.get()));
  return result;
}

double RunFind(const fs::path& tree) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path = tree.string();
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(path.c_str()), nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start find\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return Seconds(Clock::now() - start);
}

void BenchVirtual(long objects) {
  const long folders = 1000;
  const long filesPerFolder = objects / folders - 1;
  const std::string manifest = R"({"id": "virtual:bench", "friendlyName": "Bench Device",
    "objects": [{"id": "storage", "name": "Internal", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE"}],
    "generate": {"folders": )" +
                               std::to_string(folders) + R"(, "filesPerFolder": )" + std::to_string(filesPerFolder) +
                               "}}";
  wpd::service::DeviceRegistry::Instance().Reset(false);
  const Memory base = ProcessMemory();
  wpd::service::DeviceRegistry::Instance().Attach(drivers::MakeVirtualDevice(manifest, fs::current_path()));
  const RefreshResult result = RefreshOnlyDevice(2);
  std::printf("virtual device: %d objects refreshed in %.3f s = %.0f objects/s\n", result.objects, result.seconds,
              result.objects / result.seconds);
  std::printf("  the same walk over the service alone: %.3f s; refresh / service walk = %.2f\n", result.serviceSeconds,
              result.seconds / result.serviceSeconds);
  std::printf("  catalogue: %.0f bytes per object (growth during the refresh)\n",
              static_cast<double>(result.growth) / result.objects);
  std::printf("  whole process: %.0f bytes per object (resident %.1f MiB, peak %.1f MiB, before the device %.1f MiB)\n",
              static_cast<double>(result.after.peak) / result.objects, result.after.resident / 1048576.0,
              result.after.peak / 1048576.0, base.resident / 1048576.0);
  wpd::service::DeviceRegistry::Instance().Reset(false);
}

void BenchFolder(long files) {
  char pattern[] = "/tmp/catalogue-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path tree = pattern;
  const long perFolder = 1000;
  for (long i = 0; i < files; ++i) {
    const fs::path folder = tree / ("folder" + std::to_string(i / perFolder));
    if (i % perFolder == 0) fs::create_directory(folder);
    std::ofstream(folder / ("file" + std::to_string(i) + ".jpg")) << i;
  }
  double find = RunFind(tree);
  for (int run = 0; run < 2; ++run) find = std::min(find, RunFind(tree));

  wpd::service::DeviceRegistry::Instance().Reset(false);
  wpd::service::DeviceRegistry::Instance().Attach(drivers::MakeFolderDevice(tree));
  const RefreshResult result = RefreshOnlyDevice(3);
  std::printf("folder device: %d objects refreshed in %.3f s = %.0f objects/s\n", result.objects, result.seconds,
              result.objects / result.seconds);
  std::printf("  find over the same tree: %.3f s; refresh / find = %.2f\n", find, result.seconds / find);
  std::printf("  the same walk over the service alone: %.3f s; refresh / service walk = %.2f\n", result.serviceSeconds,
              result.seconds / result.serviceSeconds);
  std::printf("  catalogue: %.0f bytes per object (growth during the refresh)\n",
              static_cast<double>(result.growth) / result.objects);
  wpd::service::DeviceRegistry::Instance().Reset(false);
  fs::remove_all(tree);
}

}  // namespace

int main(int argc, char** argv) {
  const long virtualObjects = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const long folderFiles = argc > 2 ? std::atol(argv[2]) : 100'000;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  try {
    // The smaller folder device first, so that its catalogue does not reuse memory freed by the
    // larger one and both growths are measured.
    if (folderFiles > 0) BenchFolder(folderFiles);
    if (virtualObjects > 0) BenchVirtual(virtualObjects);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  CoUninitialize();
  return 0;
}
