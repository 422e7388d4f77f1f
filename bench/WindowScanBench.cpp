// The copy window on a large device: "Show directories" (the whole scan with its progress and
// the first level of the tree) and a click on a folder of 10,000 files (the file list with name,
// date and size). Each is set against the library doing the same reads alone in the same run
// (the catalogue refresh; a loop reading type, name, date and size of each file), on a generated
// virtual device of 10 folders x 10,000 files and on a folder device of that shape on disk,
// where `find` over the tree and `ls -l` of the folder are measured too.
//
//   WindowScanBench [folders] [files-per-folder]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "copywindow/FerrantMain.h"
#include "drivers/DriverTable.h"
#include "wpd/service/DeviceRegistry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where the reference loop leaves what it read.
volatile double Sink = 0;

double Seconds(const std::function<void()>& AWork) {
  const Clock::time_point start = Clock::now();
  AWork();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a command with its output thrown away.
void Run(std::vector<std::string> AArguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& argument : AArguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
}

// "*" stands for the first child.
QTreeWidgetItem* ChildNamed(QTreeWidgetItem* ANode, const QString& AText) {
  if (AText == u"*") return ANode->childCount() > 0 ? ANode->child(0) : nullptr;
  for (int i = 0; i < ANode->childCount(); ++i)
    if (ANode->child(i)->text(0) == AText) return ANode->child(i);
  return nullptr;
}

struct TWindowTimes {
  double Scan = 0;
  double List = 0;
  int Objects = 0;
  int Rows = 0;
};

// The window on the only attached device: "Show directories", then a click on the folder
// reached by APath from the top node.
TWindowTimes TimeWindow(const QStringList& APath) {
  TWindowTimes times;
  ferrant::TMainForm form;
  form.SetCopyPause(std::chrono::milliseconds(0));
  form.show();
  QCoreApplication::processEvents();
  times.Scan = Seconds([&] { form.btnShowDirs->click(); });
  times.Objects = form.Device() ? form.Device()->Content()->ObjectCount() : 0;
  QTreeWidgetItem* node = form.tvObjects->topLevelItem(0);
  for (const QString& name : APath) {
    if (!node) break;
    form.tvObjects->expandItem(node);
    node = ChildNamed(node, name);
  }
  if (!node) {
    std::fprintf(stderr, "no folder %s\n", APath.join(u'/').toStdString().c_str());
    std::exit(1);
  }
  form.tvObjects->scrollToItem(node);
  const QPoint centre = form.tvObjects->visualItemRect(node).center();
  times.List = Seconds([&] {
    QTest::mouseClick(form.tvObjects->viewport(), Qt::LeftButton, {}, centre);
    QCoreApplication::processEvents();
  });
  times.Rows = form.lvFiles->topLevelItemCount();
  return times;
}

struct TLibraryTimes {
  double Refresh = 0;
  double Properties = 0;
};

// The library alone on the only attached device: the catalogue refresh, then the type, name,
// date and size of each file in the folder named "Folder 1".
TLibraryTimes TimeLibrary() {
  TLibraryTimes times;
  devicelib::TPortableDeviceManager manager;
  devicelib::TPortableDeviceContent* content = manager.GetDevice(0)->Content();
  times.Refresh = Seconds([&] { content->Refresh(); });
  const devicelib::TPortableDeviceObject* folder = nullptr;
  for (std::int32_t i = 0; i < content->ObjectCount() && !folder; ++i)
    if (content->GetObject(i)->DisplayName() == u"Folder 1") folder = content->GetObject(i);
  if (!folder) {
    std::fprintf(stderr, "no folder \"Folder 1\"\n");
    std::exit(1);
  }
  times.Properties = Seconds([&] {
    for (std::int32_t i = 0; i < folder->ChildCount(); ++i) {
      const devicelib::TPortableDeviceObject* file = folder->GetChild(i);
      if (file->ObjectType() != devicelib::otFile) continue;
      Sink = Sink + static_cast<double>(file->OriginalName().size()) + file->LastWriteTime() +
             static_cast<double>(file->Size());
    }
  });
  return times;
}

void Report(const char* AWhat, const TWindowTimes& AWindow, const TLibraryTimes& ALibrary) {
  std::printf("%s: %d objects\n", AWhat, AWindow.Objects);
  std::printf("  scan and tree: %.3f s (%.0f objects/s); the catalogue refresh alone %.3f s; ratio %.2f\n",
              AWindow.Scan, AWindow.Objects / AWindow.Scan, ALibrary.Refresh, AWindow.Scan / ALibrary.Refresh);
  std::printf(
      "  list of %d files: %.3f s (%.0f rows/s); reading their type, name, date and size alone %.3f s; "
      "ratio %.2f\n",
      AWindow.Rows, AWindow.List, AWindow.Rows / AWindow.List, ALibrary.Properties, AWindow.List / ALibrary.Properties);
}

void BenchVirtual(long AFolders, long AFiles) {
  const std::string manifest = R"({"id": "virtual:bench", "friendlyName": "Bench Device",
    "objects": [{"id": "storage", "name": "Internal", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE"}],
    "generate": {"folders": )" +
                               std::to_string(AFolders) + R"(, "filesPerFolder": )" + std::to_string(AFiles) + "}}";
  wpd::service::DeviceRegistry::Instance().Reset(false);
  wpd::service::DeviceRegistry::Instance().Attach(drivers::MakeVirtualDevice(manifest, fs::current_path()));
  const TLibraryTimes library = TimeLibrary();
  Report("virtual device", TimeWindow({"Internal", "Folder 1"}), library);
  wpd::service::DeviceRegistry::Instance().Reset(false);
}

void BenchFolder(long AFolders, long AFiles) {
  char pattern[] = "/tmp/window-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path tree = pattern;
  for (long f = 1; f <= AFolders; ++f) {
    const fs::path folder = tree / ("Folder " + std::to_string(f));
    fs::create_directory(folder);
    for (long i = 1; i <= AFiles; ++i) std::ofstream(folder / ("File " + std::to_string(i) + ".jpg")) << i;
  }
  double find = 1e9;
  double list = 1e9;
  for (int run = 0; run < 3; ++run) {
    find = std::min(find, Seconds([&] { Run({"find", tree.string()}); }));
    list = std::min(list, Seconds([&] { Run({"ls", "-l", "--full-time", (tree / "Folder 1").string()}); }));
  }
  wpd::service::DeviceRegistry::Instance().Reset(false);
  wpd::service::DeviceRegistry::Instance().Attach(drivers::MakeFolderDevice(tree));
  const TLibraryTimes library = TimeLibrary();
  const TWindowTimes window = TimeWindow({"*", "Folder 1"});
  Report("folder device", window, library);
  std::printf("  find over the same tree %.3f s; scan and tree / find = %.2f\n", find, window.Scan / find);
  std::printf("  ls -l of the folder %.3f s; list / ls -l = %.2f\n", list, window.List / list);
  wpd::service::DeviceRegistry::Instance().Reset(false);
  fs::remove_all(tree);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  const long folders = argc > 1 ? std::atol(argv[1]) : 10;
  const long files = argc > 2 ? std::atol(argv[2]) : 10'000;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  try {
    BenchVirtual(folders, files);
    BenchFolder(folders, files);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  CoUninitialize();
  return 0;
}
