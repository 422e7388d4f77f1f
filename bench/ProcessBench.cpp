// What a user waits for, timed as whole processes: each row runs one of our programs and the
// tool people compare it with (find, ls, cat, cp), in turn, on the same files, and prints the
// median and the range of their ratio over the runs, with the aim beside it. A run of a row
// whose processes take a fraction of a second is several processes of each side in turn, so
// that a run lasts about as long as a slow row's: a single short process strays by half its time
// with what else the machine does at that moment, and a few of them in a row stray far less.
//
//   ProcessBench [--runs N] [--rows NAME,...] [--work DIRECTORY]
//
// The files (trees of 100,000 and 1,000,000 files, a folder of 10,000 files, a 1 GiB file) are
// made once in the work directory (default: ferrant-bench in $TMPDIR or /tmp) and kept for later
// runs. The row of the 1,000,000-file tree runs only when asked for (`--rows menu2-1m`): its
// tree takes minutes to make. Every program and tool runs once
// before it is timed, so both sides start with warm caches. `--rows list` names the rows.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "ProcessBench: %s\n", message.c_str());
  std::exit(1);
}

// One process to run: its arguments, extra environment, standard input text, where its standard
// output goes (empty: /dev/null) and its working directory (empty: ours).
struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string input;
  fs::path output;
  fs::path directory;
};

struct Outcome {
  double seconds = 0;
  long peakKiB = 0;
};

Outcome Run(const Command& command, const fs::path& work) {
  const fs::path inputFile = work / "stdin.txt";
  std::ofstream(inputFile, std::ios::trunc) << command.input;
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    const int in = ::open(inputFile.c_str(), O_RDONLY);
    const int out = command.output.empty() ? ::open("/dev/null", O_WRONLY)
                                           : ::open(command.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (!command.directory.empty() && ::chdir(command.directory.c_str()) != 0) ::_exit(126);
    for (const std::string& entry : command.env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (const std::string& argument : command.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) Fail("wait4 failed");
  Outcome outcome{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(command.argv[0] + " did not succeed");
  return outcome;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- the files the rows work on

// A tree of folders "Folder 0001" ... each holding files "IMG_0001.JPG" ..., all empty.
void MakeTree(const fs::path& root, int folders, int files) {
  if (fs::exists(root / ".complete")) return;
  std::printf("making %d folders of %d files in %s ...\n", folders, files, root.c_str());
  std::fflush(stdout);
  fs::remove_all(root);
  fs::create_directories(root);
  char name[64];
  for (int f = 1; f <= folders; ++f) {
    std::snprintf(name, sizeof name, "Folder %04d", f);
    const fs::path folder = root / name;
    fs::create_directory(folder);
    for (int i = 1; i <= files; ++i) {
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
      const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) Fail("cannot create " + (folder / name).string());
      ::close(fd);
    }
  }
  // The marker is hidden from neither side: both list it.
  std::ofstream(root / ".complete");
}

// 1 GiB of data that does not compress, so no layer can shortcut it.
void MakeBigFile(const fs::path& file) {
  constexpr std::size_t kSize = std::size_t{1} << 30;
  if (fs::exists(file) && fs::file_size(file) == kSize) return;
  std::printf("making a 1 GiB file %s ...\n", file.c_str());
  std::fflush(stdout);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> chunk(1 << 17);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t written = 0; written < kSize; written += chunk.size() * sizeof chunk[0]) {
    for (auto& word : chunk) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
  }
  if (!out) Fail("cannot write " + file.string());
}

// The identifier Tolvern's listing shows for the object named name on the device at path.
std::string ObjectIdOf(const fs::path& device, const std::string& name, const fs::path& work) {
  const fs::path listing = work / "listing.txt";
  Run({{TOLVERN_PROGRAM}, {"WPD_DEVICE_PATH=" + device.string()}, "0\n2\n99\n", listing, {}}, work);
  std::ifstream in(listing);
  const std::string marker = " - " + name;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Object ID: ", 0) != 0 || line.size() < marker.size() ||
        line.compare(line.size() - marker.size(), marker.size(), marker) != 0)
      continue;
    const std::size_t end = line.find(' ', 11);
    return line.substr(11, end - 11);
  }
  Fail("no object named " + name + " on " + device.string());
}

// --- the rows

enum class Measure {
  Time,        // program time / reference time
  Throughput,  // reference time / program time: the program's share of the reference's speed
  Memory,      // (peak of the program - peak of the reference) / objects, in bytes
};

struct Row {
  std::string name;
  std::string title;
  Measure measure;
  std::string aim;
  std::function<Command()> program;
  std::function<Command()> reference;
  std::function<void()> before;  // run before each program and reference run, not timed
  double objects = 0;            // for Measure::Memory
};

// A run's outcome for one side: its processes' times added up, the highest peak of memory.
void Add(Outcome& total, const Outcome& one) {
  total.seconds += one.seconds;
  total.peakKiB = std::max(total.peakKiB, one.peakKiB);
}

void Report(const Row& row, int processes, const std::vector<Outcome>& program, const std::vector<Outcome>& reference) {
  std::vector<double> ratios;
  std::vector<double> programSeconds;
  std::vector<double> referenceSeconds;
  for (std::size_t i = 0; i < program.size(); ++i) {
    programSeconds.push_back(program[i].seconds / processes);
    referenceSeconds.push_back(reference[i].seconds / processes);
    switch (row.measure) {
      case Measure::Time:
        ratios.push_back(program[i].seconds / reference[i].seconds);
        break;
      case Measure::Throughput:
        ratios.push_back(reference[i].seconds / program[i].seconds);
        break;
      case Measure::Memory:
        ratios.push_back(static_cast<double>(program[i].peakKiB - reference[i].peakKiB) * 1024 / row.objects);
        break;
    }
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  if (row.measure == Measure::Memory) {
    std::printf("%-44s %7.0f B/object  (range %.0f-%.0f; aim %s)\n", row.title.c_str(), Median(ratios), *low, *high,
                row.aim.c_str());
  } else {
    std::printf("%-44s %7.2fx  (range %.2f-%.2f; %.3f s vs %.3f s a process, %d of each a run; aim %s)\n",
                row.title.c_str(), Median(ratios), *low, *high, Median(programSeconds), Median(referenceSeconds),
                processes, row.aim.c_str());
  }
  std::fflush(stdout);
}

// About how long each side of a run lasts, unless a single process takes longer.
constexpr double kRunSeconds = 1.0;
// The most processes of each side in a run.
constexpr int kMostInTurn = 20;

void RunRow(const Row& row, int runs, const fs::path& work) {
  std::vector<Outcome> program;
  std::vector<Outcome> reference;
  auto once = [&](const std::function<Command()>& make) {
    if (row.before) row.before();
    return Run(make(), work);
  };
  const double programWarm = once(row.program).seconds;
  const double warm = std::max(programWarm, once(row.reference).seconds);
  // Memory does not stray with the load: one process of each side is its measure.
  const int processes =
      row.measure == Measure::Memory ? 1 : std::clamp(static_cast<int>(kRunSeconds / warm), 1, kMostInTurn);
  for (int i = 0; i < runs; ++i) {
    Outcome programRun;
    Outcome referenceRun;
    for (int p = 0; p < processes; ++p) {
      Add(programRun, once(row.program));
      Add(referenceRun, once(row.reference));
    }
    program.push_back(programRun);
    reference.push_back(referenceRun);
  }
  Report(row, processes, program, reference);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> only;
  const char* tmp = std::getenv("TMPDIR");
  fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / "ferrant-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (option == "--rows" && i + 1 < argc) {
      only = Split(argv[++i]);
    } else if (option == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ProcessBench [--runs N] [--rows NAME,...|list] [--work DIRECTORY]\n");
      return 2;
    }
  }
  work = fs::absolute(work);
  fs::create_directories(work);

  const fs::path tree = work / "tree-100k";
  const fs::path millionTree = work / "tree-1m";
  const fs::path flat = work / "flat-10k";
  const fs::path big = work / "big";
  const fs::path movie = big / "movie.mp4";
  const fs::path copies = work / "copies";
  const fs::path sent = work / "sent";
  const fs::path manifest = work / "virtual-100k.json";
  const fs::path out = work / "output.txt";
  const std::string tolvern = TOLVERN_PROGRAM;
  // Devices come from the given path alone: nothing else attached to this machine is listed.
  const std::vector<std::string> alone = {"WPD_MTP_DISCOVERY=off"};
  auto deviceAt = [&](const fs::path& path) {
    std::vector<std::string> env = alone;
    env.push_back("WPD_DEVICE_PATH=" + path.string());
    return env;
  };
  // The eight lines Tolvern's bulk read prints for each object, as find can print them.
  const std::string bulkFormat =
      "WPD_OBJECT_PARENT_ID: %h\nWPD_OBJECT_ID: %p\nWPD_OBJECT_NAME: %f\nWPD_OBJECT_ORIGINAL_FILE_NAME: %f\n"
      "WPD_OBJECT_PERSISTENT_UNIQUE_ID: %i:%p\nWPD_OBJECT_CONTENT_TYPE: {EF2107D5-A52A-4243-A26B-62D4176D7603}\n"
      "WPD_OBJECT_FORMAT: {38010000-AE6C-4804-98BA-C57B46965FE7}\n\n";
  std::string movieId;
  auto movieObject = [&] {
    if (movieId.empty()) movieId = ObjectIdOf(big, "movie.mp4", work);
    return movieId;
  };

  std::vector<Row> rows;
  auto listing = [&](const std::string& name, const std::string& title, const fs::path& root) {
    rows.push_back({name, title, Measure::Time, "<= 3x",
                    [&, root] {
                      return Command{{tolvern}, deviceAt(root), "0\n2\n99\n", out, {}};
                    },
                    [&, root] {
                      return Command{{"find", root.string(), "-printf", "%p %f\n"}, {}, {}, out, {}};
                    }});
  };
  listing("menu2", "Tolvern menu 2, 100,000 files vs find -printf", tree);
  listing("menu2-1m", "Tolvern menu 2, 1,000,000 files vs find -printf", millionTree);
  rows.push_back({"walk", "service walk with names, 100,000 files vs find", Measure::Time, "<= 1.3x",
                  [&] {
                    return Command{{FOLDER_WALK_BENCH, "walk", tree.string()}, alone, {}, {}, {}};
                  },
                  [&] {
                    return Command{{"find", tree.string()}, {}, {}, {}, {}};
                  }});
  rows.push_back({"catalogue", "catalogue refresh, 100,000 files vs find", Measure::Time, "<= 1.5x",
                  [&] {
                    return Command{{CATALOGUE_BENCH, "refresh"}, deviceAt(tree), {}, {}, {}};
                  },
                  [&] {
                    return Command{{"find", tree.string()}, {}, {}, {}, {}};
                  }});
#ifdef WINDOW_BENCH
  const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
  auto windowEnv = [&](const fs::path& path) {
    std::vector<std::string> env = deviceAt(path);
    env.insert(env.end(), offscreen.begin(), offscreen.end());
    return env;
  };
  rows.push_back({"scan", "Ferrant scan and tree, 100,000 files vs find", Measure::Time, "<= 3x",
                  [&] {
                    return Command{{WINDOW_BENCH, "scan"}, windowEnv(tree), {}, {}, {}};
                  },
                  [&] {
                    return Command{{"find", tree.string()}, {}, {}, {}, {}};
                  }});
  rows.push_back({"list", "Ferrant list of 10,000 files vs ls -l", Measure::Time, "<= 1.5x",
                  [&] {
                    return Command{{WINDOW_BENCH, "list", "Folder 0001"}, windowEnv(flat), {}, {}, {}};
                  },
                  [&] {
                    return Command{{"ls", "-l", (flat / "Folder 0001").string()}, {}, {}, {}, {}};
                  }});
#endif
  rows.push_back({"read", "GetStream/Read of 1 GiB vs cat (throughput)", Measure::Throughput, ">= 0.9x",
                  [&] {
                    return Command{{FOLDER_WALK_BENCH, "read", big.string(), "movie.mp4"}, alone, {}, {}, {}};
                  },
                  [&] {
                    return Command{{"cat", movie.string()}, {}, {}, {}, {}};
                  }});
  auto emptyCopies = [&] {
    fs::remove_all(copies);
    fs::create_directories(copies);
  };
  rows.push_back({"menu3", "Tolvern menu 3 of 1 GiB vs cp && sync", Measure::Time, "<= 1.1x",
                  [&] {
                    return Command{{tolvern}, deviceAt(big), "0\n3\n" + movieObject() + "\n99\n", {}, copies};
                  },
                  [&] {
                    return Command{{"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", movie.string(),
                                    (copies / "movie.mp4").string()},
                                   {},
                                   {},
                                   {},
                                   {}};
                  },
                  emptyCopies});
  auto emptySent = [&] {
    fs::remove_all(sent);
    fs::create_directories(sent);
  };
  rows.push_back({"menu7", "Tolvern menu 7 of 1 GiB vs cp && sync", Measure::Time, "<= 1.1x",
                  [&] {
                    return Command{{tolvern}, deviceAt(sent), "0\n7\nSTORAGE\n" + movie.string() + "\n99\n", {}, {}};
                  },
                  [&] {
                    return Command{
                        {"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", movie.string(), (sent / "movie.mp4").string()},
                        {},
                        {},
                        {},
                        {}};
                  },
                  emptySent});
  auto findBulk = [&] { return Command{{"find", tree.string(), "-printf", bulkFormat}, {}, {}, out, {}}; };
  rows.push_back({"bulk", "Tolvern menu 23, 100,000 files vs find", Measure::Time, "<= 3x",
                  [&] {
                    return Command{{tolvern}, deviceAt(tree), "0\n23\n99\n", out, {}};
                  },
                  findBulk});
  rows.push_back({"bulk-virtual", "Tolvern menu 23, virtual 100,000 vs find", Measure::Time, "<= 3x",
                  [&] {
                    return Command{{tolvern}, deviceAt(manifest), "0\n23\n99\n", out, {}};
                  },
                  findBulk});
  // The same program choosing the device and leaving is the reference: what remains is the walk.
  Row memory{"bulk-memory",
             "memory of menu 23 at 100,000 files",
             Measure::Memory,
             "<= 150 B",
             [&] {
               return Command{{tolvern}, deviceAt(tree), "0\n23\n99\n", out, {}};
             },
             [&] {
               return Command{{tolvern}, deviceAt(tree), "0\n99\n", out, {}};
             }};
  memory.objects = 1000 * 100 + 1000 + 2;
  rows.push_back(memory);

  if (only.size() == 1 && only[0] == "list") {
    for (const Row& row : rows) std::printf("%-14s %s\n", row.name.c_str(), row.title.c_str());
    return 0;
  }
  auto wanted = [&](const std::string& name) {
    return only.empty() ? name != "menu2-1m" : std::find(only.begin(), only.end(), name) != only.end();
  };
  for (const std::string& name : only)
    if (std::none_of(rows.begin(), rows.end(), [&](const Row& row) { return row.name == name; }))
      Fail("no row " + name + " (--rows list names them)");

  MakeTree(tree, 1000, 100);
  if (wanted("menu2-1m")) MakeTree(millionTree, 1000, 1000);
  MakeTree(flat, 1, 10000);
  MakeBigFile(movie);
  std::ofstream(manifest, std::ios::trunc) << R"({"id": "virtual:bench", "friendlyName": "Bench Device",
  "objects": [{"id": "storage", "name": "Internal", "category": "WPD_FUNCTIONAL_CATEGORY_STORAGE"}],
  "generate": {"folders": 1000, "filesPerFolder": 100, "folderName": "Folder {n}", "fileName": "IMG_{n}.JPG"}}
)";

  std::printf("whole processes, %d runs each after one warm-up, program and reference in turn\n", runs);
  for (const Row& row : rows)
    if (wanted(row.name)) RunRow(row, runs, work);
  fs::remove_all(copies);
  fs::remove_all(sent);
  fs::remove(out);
  return 0;
}
