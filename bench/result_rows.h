// Rows of the benchmark table: each figure beside the anchor it is judged
// against, their ratio and the goal. The micro benchmarks and the scenario
// append rows to one Markdown file (bench/run assembles RESULTS.md from it).
//
// Plain values and free functions; a RowFile is used by one thread.
#pragma once

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace bench {

struct Row {
  std::string figure;
  std::string value;
  std::string anchor;  // the anchor's name and value, or "" for a plain resource count
  std::string ratio;
  std::string goal;
  std::string verdict;  // "met", "MISSED", or "" where no goal applies
};

// Three significant digits, then the unit: "1.23 GB/s", "45.6 k/s".
inline std::string withUnit(double value, const std::string& unit) {
  const char* prefix = "";
  double scaled = value;
  if (std::fabs(value) >= 1e9) {
    scaled = value / 1e9;
    prefix = "G";
  } else if (std::fabs(value) >= 1e6) {
    scaled = value / 1e6;
    prefix = "M";
  } else if (std::fabs(value) >= 1e3) {
    scaled = value / 1e3;
    prefix = "k";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3g %s%s", scaled, prefix, unit.c_str());
  return text;
}

inline std::string fixed(double value, int decimals, const std::string& unit = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s%s", decimals, value, unit.empty() ? "" : " ",
                unit.c_str());
  return text;
}

inline std::string seconds(double value) {
  if (value < 1e-3) return fixed(value * 1e6, 0, "µs");
  if (value < 1.0) return fixed(value * 1e3, 1, "ms");
  return fixed(value, 2, "s");
}

inline std::string mib(double bytes) { return fixed(bytes / (1024.0 * 1024.0), 1, "MiB"); }

inline std::string times(double ratio) { return fixed(ratio, 2, "x"); }

inline std::string verdict(bool met) { return met ? "met" : "MISSED"; }

inline std::string markdown(const Row& row) {
  return "| " + row.figure + " | " + row.value + " | " + row.anchor + " | " + row.ratio + " | " +
         row.goal + " | " + row.verdict + " |";
}

// Appends rows to `path` (nothing when it is empty) and echoes them.
class RowFile {
 public:
  explicit RowFile(std::string path) : path_(std::move(path)) {}

  void add(const Row& row) {
    const std::string line = markdown(row);
    std::cout << line << "\n" << std::flush;
    if (path_.empty()) return;
    std::ofstream out(path_, std::ios::app);
    out << line << "\n";
  }

 private:
  std::string path_;
};

}  // namespace bench
