// Reading a router's LAN listing: every row of Data.data, its mac and
// ip_addr. Our reader against nlohmann::json (parse, then iterate the tree)
// and simdjson On-Demand doing the same work on the same bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/micro.h"
#include "platform/json/json.h"

namespace bench {
namespace {

// Built once, on the first call, and then shared, so all readers get the same bytes. The size is
// read from microSizes() at that moment, and a later change to it has no effect.
const std::string& listing() {
  static const std::string body = lanListingBody(microSizes().jsonRows);
  return body;
}

// What every reader must produce, so that none of them skips the work.
struct Sums {
  std::size_t rows = 0;
  // Lengths of the mac and ip_addr texts, not of the JSON around them: rows 1 to 3 give 3 x (17 +
  // 8) = 75.
  std::size_t bytes = 0;
  bool operator==(const Sums&) const = default;
};

// Adds up the view sizes inside the callback, so no view has to outlive its row. The scratch
// strings sit outside the callback and are reused from row to row.
Sums readWithOurs(const std::string& body) {
  Sums sums;
  std::string macScratch;
  std::string ipScratch;
  nas::json::get(body, "Data.data").forEach([&](const nas::json::Value& row) {
    ++sums.rows;
    sums.bytes += row.get("mac").textView(&macScratch).size();
    sums.bytes += row.get("ip_addr").textView(&ipScratch).size();
  });
  return sums;
}

// As the agent's router sync reads a row today: owned copies of both texts.
Sums readWithOursCopying(const std::string& body) {
  Sums sums;
  nas::json::get(body, "Data.data").forEach([&](const nas::json::Value& row) {
    ++sums.rows;
    std::string mac = row.get("mac").text();
    std::string ip = row.get("ip_addr").text();
    sums.bytes += mac.size() + ip.size();
  });
  return sums;
}

// Parses the whole body into a tree before looking at a row, so building and freeing that tree is
// part of the measured work.
Sums readWithNlohmann(const std::string& body) {
  Sums sums;
  // The false turns exceptions off: malformed input gives a discarded value, find() on it returns
  // end(), and the sums stay zero.
  const nlohmann::json root = nlohmann::json::parse(body, nullptr, false);
  auto data = root.find("Data");
  if (data == root.end() || !data->is_object()) return sums;
  auto rows = data->find("data");
  if (rows == data->end() || !rows->is_array()) return sums;
  for (const auto& row : *rows) {
    ++sums.rows;
    for (const char* name : {"mac", "ip_addr"}) {
      auto member = row.find(name);
      // A missing or non-string member adds no bytes, though its row is still counted. The
      // reference avoids copying the text.
      if (member != row.end() && member->is_string())
        sums.bytes += member->get_ref<const std::string&>().size();
    }
  }
  return sums;
}

// Walks the text lazily without a tree. The parser comes from the caller so that its buffers
// survive between calls. Errors in the document, the list or a row's type throw, while a bad
// member does not.
Sums readWithSimdjson(simdjson::ondemand::parser& parser, const simdjson::padded_string& body) {
  Sums sums;
  simdjson::ondemand::document doc = parser.iterate(body);
  for (auto row : doc["Data"]["data"].get_array()) {
    ++sums.rows;
    simdjson::ondemand::object object = row.get_object();
    std::string_view mac;
    std::string_view ip;
    // The listing writes ip_addr before mac, so after finding mac the lookup of ip_addr runs to
    // the end of the row and wraps round to its start. A member that is missing or not a string
    // returns an error code and adds nothing.
    if (object["mac"].get_string().get(mac) == simdjson::SUCCESS) sums.bytes += mac.size();
    if (object["ip_addr"].get_string().get(ip) == simdjson::SUCCESS) sums.bytes += ip.size();
  }
  return sums;
}

// Every reader must agree with ours before any is timed.
const Sums& expected() {
  static const Sums sums = readWithOurs(listing());
  return sums;
}

// Runs after the timed loop, so neither the comparison nor the first computation of expected() is
// measured. Only the sums of the last iteration are compared. Bytes count the whole body per
// iteration, items its rows.
void finish(benchmark::State& state, const Sums& last) {
  if (!(last == expected())) state.SkipWithError("reader disagrees with the others");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listing().size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected().rows));
}

void BM_Json_Ours(benchmark::State& state) {
  const std::string& body = listing();
  Sums last;
  for (auto _ : state) {
    last = readWithOurs(body);
    // Keeps the compiler from dropping reads whose result is otherwise used only after the loop.
    benchmark::DoNotOptimize(last);
  }
  finish(state, last);
}

void BM_Json_OursCopying(benchmark::State& state) {
  const std::string& body = listing();
  Sums last;
  for (auto _ : state) {
    last = readWithOursCopying(body);
    benchmark::DoNotOptimize(last);
  }
  finish(state, last);
}

void BM_Json_Nlohmann(benchmark::State& state) {
  const std::string& body = listing();
  Sums last;
  for (auto _ : state) {
    last = readWithNlohmann(body);
    benchmark::DoNotOptimize(last);
  }
  finish(state, last);
}

void BM_Json_Simdjson(benchmark::State& state) {
  // The padded copy is simdjson's precondition, made once and not timed.
  const simdjson::padded_string body(listing());
  // Outside the loop, so later iterations reuse the buffers allocated by the first.
  simdjson::ondemand::parser parser;
  Sums last;
  for (auto _ : state) {
    last = readWithSimdjson(parser, body);
    benchmark::DoNotOptimize(last);
  }
  finish(state, last);
}

// Registering runs nothing: the listing is built only when the first of these benchmarks starts.
BENCHMARK(BM_Json_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json_OursCopying)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json_Simdjson)->Unit(benchmark::kMillisecond);

}  // namespace

// The output depends on the row count alone, with ids from 1. Zero rows give an empty list and a
// total of 0. The ordered JSON type keeps members as inserted, which decides how far a reader must
// scan for each name.
std::string lanListingBody(std::size_t rows) {
  // Built like the simulated router builds it (member order, value kinds).
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const std::int64_t bootTime = 1767225600;
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(rows); ++id) {
    char mac[18];
    // Four bytes of the id fill the last four groups: id 258 gives 02:00:00:00:01:02. The masks
    // keep each group at two digits, so the 17 characters and the terminator fit.
    std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", static_cast<int>(id >> 24 & 0xff),
                  static_cast<int>(id >> 16 & 0xff), static_cast<int>(id >> 8 & 0xff),
                  static_cast<int>(id & 0xff));
    char ip[16];
    std::snprintf(ip, sizeof ip, "10.%d.%d.%d", static_cast<int>(id >> 16 & 0xff),
                  static_cast<int>(id >> 8 & 0xff), static_cast<int>(id & 0xff));
    nlohmann::ordered_json row;
    row["id"] = id;
    row["ip_addr"] = ip;
    row["mac"] = mac;
    row["comment"] = "";
    row["hostname"] = "device-" + std::to_string(id);
    // The same address as a number: id 1 gives 167772160 + 1 = 167772161.
    row["ip_addr_int"] = (10u << 24) + static_cast<std::uint32_t>(id & 0xffffff);
    // The remainders keep rates bounded while they vary by row: id 100 gives 130700 % 90000 =
    // 40700.
    row["downrate"] = (id * 1307) % 90000;
    row["uprate"] = (id * 613) % 20000;
    row["total_down"] = id * 7340032;
    row["total_up"] = id * 1048576;
    row["client_type"] = id % 3 == 0 ? "PC" : "Mobile";
    row["client_device"] = "";
    row["connect_num"] = 3 + id % 40;
    row["auth_type"] = 0;
    row["username"] = "";
    row["online_time"] = 60 * (id % 600);
    row["timestamp"] = bootTime;
    list.push_back(std::move(row));
  }
  nlohmann::ordered_json answer;
  answer["Result"] = 30000;
  answer["ErrMsg"] = "Success";
  answer["Data"]["data"] = std::move(list);
  answer["Data"]["total"] = rows;
  return answer.dump();
}

// Goes through every case even after one breaks, reporting each to stderr, and returns false if
// any did.
bool jsonReadingRulesHold() {
  struct Case {
    const char* body;
    const char* path;
    const char* text;
    // Expected from integer(): a fraction is cut (1.50 gives 1), true gives 1, and text that is no
    // number, null or a missing value gives 0.
    std::int64_t integer;
    bool present;
  };
  static const Case kCases[] = {
      {R"({"a":1,"a":2})", "a", "1", 1, true},                        // first member wins
      {R"({"Data":{"data":[1,2]}})", "Data.data", "[1,2]", 0, true},  // path, verbatim list
      {R"({"Data":{"x":1},"Data":{"data":"y"}})", "Data.data", "y", 0, true},  // whole path
      {R"({"n":1.50})", "n", "1.5", 1, true},       // shortest plain decimal
      {R"({"n":-0012})", "n", "-0012", -12, true},  // integer text as written
      {R"({"n":1e2})", "n", "100", 100, true},
      {R"({"s":"a\u0041\n"})", "s", "aA\n", 0, true},  // escapes resolved
      {R"({"s":"-42"})", "s", "-42", -42, true},       // digits text as integer
      {R"({"t":true,"f":false})", "t", "true", 1, true},
      {R"({"z":null})", "z", "", 0, true},       // null is present
      {R"({"x":1})", "y", "", 0, false},         // missing
      {R"(junk {"k":"v"})", "k", "v", 0, true},  // bytes before "{" ignored
      {R"({"Mac":"m"})", "mac", "", 0, false},   // names are exact
      {R"({"o":{"b":[1, {"c":2}]}})", "o", R"({"b":[1, {"c":2}]})", 0, true},
      {R"({"cut":"abc)", "cut", "abc", 0, true},  // truncated text
  };
  bool ok = true;
  for (const Case& c : kCases) {
    const nas::json::Value value = nas::json::get(c.body, c.path);
    std::string scratch;
    const std::string text = value.text();
    // Copied into a string so that both ways of reading can be compared: textView() must give the
    // same text as text().
    const std::string view(value.textView(&scratch));
    if (text != c.text || view != text || value.integer() != c.integer ||
        value.present() != c.present) {
      std::cerr << "reading rule broken: " << c.body << " at " << c.path << " gave text \"" << text
                << "\", view \"" << view << "\", integer " << value.integer()
                << (value.present() ? ", present" : ", missing") << "\n";
      ok = false;
    }
  }
  // A listing's rows, in order, each with both members.
  const std::string small = lanListingBody(3);
  std::string visited;
  std::string scratch;
  nas::json::get(small, "Data.data").forEach([&](const nas::json::Value& row) {
    // Both members share one scratch, so each view becomes an owned string before the next call
    // can overwrite it.
    visited += std::string(row.get("mac").textView(&scratch)) + "@";
    visited += std::string(row.get("ip_addr").textView(&scratch)) + ";";
  });
  const std::string wanted =
      "02:00:00:00:00:01@10.0.0.1;02:00:00:00:00:02@10.0.0.2;02:00:00:00:00:03@10.0.0.3;";
  if (visited != wanted) {
    std::cerr << "listing read as \"" << visited << "\"\n";
    ok = false;
  }
  // Compares totals only, since the visited text above already pins order and content for our
  // reader. The simdjson reader is not checked here but in finish().
  if (!(readWithNlohmann(small) == readWithOurs(small))) {
    std::cerr << "nlohmann and our reader disagree on the listing\n";
    ok = false;
  }
  return ok;
}

}  // namespace bench
