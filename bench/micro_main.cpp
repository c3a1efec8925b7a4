// The micro benchmark binary: checks the reading rules of the reader it is
// about to measure, runs the benchmarks (Google Benchmark's own flags work),
// then prints each figure beside its anchor and goal.
//
// Own flags, taken out before Google Benchmark sees the rest:
//   --json-rows=N       rows in the listing read (default 100000)
//   --records=N         records in the device table (default 100000)
//   --rows-file=PATH    append the result rows (Markdown) to PATH
//   --resident-child=ours|sqlite   (internal) print resident bytes per record
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/micro.h"
#include "bench/result_rows.h"

namespace bench {

// The function-local static is built on the first call and shared by every caller. main writes the
// flags through this reference, so sizes must be read only after its argument loop.
MicroSizes& microSizes() {
  static MicroSizes sizes;
  return sizes;
}

namespace {

// Keeps each benchmark's rate (the median when repeated) while the console
// reporter prints as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // A rate stays 0 when the benchmark reports no such counter, and main then leaves out the rows
  // that need it.
  struct Rates {
    double itemsPerSecond = 0;
    double bytesPerSecond = 0;
    bool failed = false;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // The mean, the deviation and the median of one benchmark share its run name, so without
      // this skip whichever aggregate came last would be kept as the rate.
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // Once a median is stored, a single repetition of the same name must not overwrite it.
      if (run.run_type == Run::RT_Iteration && medians_.count(name)) continue;
      Rates& rates = rates_[name];
      // Failure sticks: one failed repetition marks the benchmark failed even if later ones
      // succeed.
      rates.failed = rates.failed || run.error_occurred;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end())
        rates.itemsPerSecond = it->second.value;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
        rates.bytesPerSecond = it->second.value;
      if (median) medians_[name] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Relies on the map's order: '/' sorts before letters, so "BM_Json_Ours/iterations:5" comes
  // ahead of "BM_Json_OursCopying". The slash in the prefix test keeps "BM_Json_Ours" from
  // matching "BM_Json_OursCopying" when the former was filtered out. The pointer stays valid while
  // the reporter lives, as entries are never erased.
  const Rates* find(const std::string& name) const {
    // "BM_x" also finds "BM_x/iterations:5" and the like.
    auto it = rates_.lower_bound(name);
    if (it == rates_.end() || (it->first != name && it->first.rfind(name + "/", 0) != 0))
      return nullptr;
    return &it->second;
  }

 private:
  std::map<std::string, Rates> rates_;
  // Names whose entry in rates_ holds a median; only the key's presence counts.
  std::map<std::string, bool> medians_;
};

// Today's figure at one device per client (bench/RESULTS.md before a
// client's texts were shared by its records).
constexpr double kResidentBytesBeforeSharing = 147;

// Runs this binary again, so that memory already grown by the benchmarks in this process does not
// blur the figure. Returns -1 when the child cannot be started or its output does not begin with a
// number.
double childResidentBytes(const char* self, const std::string& which) {
  const std::string command = std::string(self) + " --resident-child=" + which +
                              " --records=" + std::to_string(microSizes().tableRecords);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double value = -1;
  if (std::fscanf(pipe, "%lf", &value) != 1) value = -1;
  pclose(pipe);
  return value;
}

// Text that is not a number reads as 0, so "--records=abc" ends at main's range check instead of
// running at some default size.
std::size_t sizeFlag(const char* arg, const char* name, std::size_t fallback) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return fallback;
  return static_cast<std::size_t>(std::strtoull(arg + length, nullptr, 10));
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::string rowsFile;
  std::string residentChild;
  // Google Benchmark expects the program name in the first place, as in argv.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--json-rows=", 12) == 0) {
      microSizes().jsonRows = sizeFlag(arg, "--json-rows=", 0);
    } else if (std::strncmp(arg, "--records=", 10) == 0) {
      microSizes().tableRecords = sizeFlag(arg, "--records=", 0);
    } else if (std::strncmp(arg, "--rows-file=", 12) == 0) {
      rowsFile = arg + 12;
    } else if (std::strncmp(arg, "--resident-child=", 17) == 0) {
      residentChild = arg + 17;
    } else {
      rest.push_back(argv[i]);
    }
  }
  // The client loop near the end divides the record count by 100: 200 records still give 2
  // clients, while fewer than 100 would give none.
  if (microSizes().jsonRows == 0 || microSizes().tableRecords < 200) {
    std::cerr << "--json-rows must be positive and --records at least 200\n";
    return 2;
  }
  // Must come before anything is written to standard output: the parent reads the child's first
  // characters as a number, and the greeting below would make that fail.
  if (!residentChild.empty()) {
    std::printf("%.1f\n", residentBytesPerRecord(residentChild, microSizes().tableRecords));
    return 0;
  }

  // The reader being measured must keep the reading rules first.
  if (!jsonReadingRulesHold()) {
    std::cerr << "the JSON reader breaks its reading rules: nothing measured\n";
    return 1;
  }
  std::cout << "reading rules hold; " << microSizes().jsonRows << " listing rows, "
            << microSizes().tableRecords << " table records\n";

  // Initialize removes the flags it knows and lowers benchArgc; whatever is left is unknown to
  // both parsers and ends the run with 2.
  int benchArgc = static_cast<int>(rest.size());
  benchmark::Initialize(&benchArgc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(benchArgc, rest.data())) return 2;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  RowFile rows(rowsFile);
  bool allRan = true;
  // A benchmark that is missing or failed gives 0 and clears allRan. The callers' tests for
  // positive rates then skip the row, which also prevents a division by zero. A filter that leaves
  // out one of these benchmarks therefore makes the exit status 1.
  auto rate = [&](const std::string& name, bool bytes) -> double {
    const auto* found = reporter.find(name);
    if (found == nullptr || found->failed) {
      allRan = false;
      return 0;
    }
    return bytes ? found->bytesPerSecond : found->itemsPerSecond;
  };

  std::cout << "\n| figure | value | anchor | ratio | goal | |\n|---|---|---|---|---|---|\n";
  const std::string listing = std::to_string(microSizes().jsonRows) + " rows";
  const double ours = rate("BM_Json_Ours", true);
  const double copying = rate("BM_Json_OursCopying", true);
  const double nlohmann = rate("BM_Json_Nlohmann", true);
  const double simdjson = rate("BM_Json_Simdjson", true);
  // Higher is better: 3 GB/s against 0.5 GB/s gives 6.00x, which meets the goal of 5.
  if (ours > 0 && nlohmann > 0) {
    rows.add({"JSON: read mac, ip_addr of " + listing + " (textView)", withUnit(ours, "B/s"),
              "nlohmann parse+iterate " + withUnit(nlohmann, "B/s"), times(ours / nlohmann),
              ">= 5x", verdict(ours / nlohmann >= 5.0)});
  }
  if (ours > 0 && simdjson > 0) {
    rows.add({"JSON: same, against simdjson", withUnit(ours, "B/s"),
              "simdjson On-Demand " + withUnit(simdjson, "B/s"), times(ours / simdjson), ">= 0.5x",
              verdict(ours / simdjson >= 0.5)});
  }
  if (copying > 0 && nlohmann > 0) {
    rows.add({"JSON: same with text() copies (the router sync's way)", withUnit(copying, "B/s"),
              "nlohmann " + withUnit(nlohmann, "B/s"), times(copying / nlohmann), "", ""});
  }

  const std::string records = std::to_string(microSizes().tableRecords) + " records";
  struct Operation {
    const char* name;
    const char* label;
    const char* unit;
  };
  // Each name is spliced into two benchmark names, "Store" giving BM_Table_Store_Ours and
  // BM_Table_Store_Sqlite, so it must match the registered ones exactly.
  const Operation operations[] = {
      {"Store", "store-device (replace)", "op/s"},
      {"Get", "get", "op/s"},
      {"VisitAll", "visit-all", "rec/s"},
      {"VisitByName", "visit-by-name (2 records)", "op/s"},
  };
  for (const Operation& op : operations) {
    const double mine = rate(std::string("BM_Table_") + op.name + "_Ours", false);
    const double theirs = rate(std::string("BM_Table_") + op.name + "_Sqlite", false);
    if (mine <= 0 || theirs <= 0) continue;
    rows.add({std::string("table at ") + records + ": " + op.label, withUnit(mine, op.unit),
              "SQLite in memory " + withUnit(theirs, op.unit), times(mine / theirs), ">= 10x",
              verdict(mine / theirs >= 10.0)});
  }

  const double mineBytes = childResidentBytes(argv[0], "ours");
  const double sqliteBytes = childResidentBytes(argv[0], "sqlite");
  // Here lower is better: 60 B against 150 B gives 0.40x, within the 0.5 goal.
  if (mineBytes > 0 && sqliteBytes > 0) {
    rows.add({"table at " + records + ": resident bytes per record", fixed(mineBytes, 0, "B"),
              "SQLite in memory " + fixed(sqliteBytes, 0, "B"), times(mineBytes / sqliteBytes),
              "<= 0.5x", verdict(mineBytes / sqliteBytes <= 0.5)});
    rows.add({"table: bytes per record as the table counts them",
              fixed(tableCountedBytesPerRecord(microSizes().tableRecords), 0, "B"), "", "", "",
              ""});
  } else {
    allRan = false;
  }
  // The same devices over fewer or more clients, stored as the sync does;
  // a client's name and password counted once where its records share them.
  const std::size_t count = microSizes().tableRecords;
  // At 100000 records this measures 1000 clients, then 100000. The count travels inside the flag's
  // value, as in "ours-clients=1000", and residentBytesPerRecord receives that text whole.
  for (std::size_t clients : {count / 100, count}) {
    const double perDevice = childResidentBytes(argv[0], "ours-clients=" + std::to_string(clients));
    if (perDevice <= 0) {
      allRan = false;
      continue;
    }
    // Both rows use the same fixed anchor, whatever --records says: 120 B against 147 B gives
    // 0.82x, met.
    rows.add({"table: resident bytes per device, " + std::to_string(count) + " devices of " +
                  std::to_string(clients) + " clients (stored as the sync does)",
              fixed(perDevice, 0, "B"),
              "one device per client before sharing " + fixed(kResidentBytesBeforeSharing, 0, "B"),
              times(perDevice / kResidentBytesBeforeSharing), "<= 1x",
              verdict(perDevice <= kResidentBytesBeforeSharing)});
  }
  // Only figures that could not be taken change the exit status; a missed goal shows in its row
  // and still exits 0.
  if (!allRan) {
    std::cerr << "some benchmarks did not run or failed\n";
    return 1;
  }
  return 0;
}
