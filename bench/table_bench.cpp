// The device table at 100,000 records against SQLite in memory holding the
// same records: the same four indexes (Mac and Name folded as NOCASE, Auth,
// Online), an expiry column with an index of its own (the table keeps an
// expiry-ordered index too, so a purge costs what it removes on both sides),
// statements prepared once. Each operation is one transaction, as the agent
// runs it; on the SQLite side a single statement in autocommit is one.
// (Delete-all and the purge are no longer measured against SQLite: the sync
// swaps a content built apart instead of deleting under the lock, and the
// table's hold time is measured by nas_bench_hold.)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/micro.h"
#include "devices/device_table.h"
#include "devices/expiry.h"

namespace bench {
namespace {

using nas::Device;
using nas::DeviceTable;

// The fake wall clock starts here (2026-01-01 00:00:00 UTC); both clocks
// move together so that a time to live means the same on both sides.
constexpr std::int64_t kUnixStart = 1767225600;

// Adds the eight hours by hand and formats with gmtime_r, so the time zone of the machine running
// the bench plays no part. kUnixStart comes out as "2026-01-01 08:00:00".
std::string expiryTextAt(std::int64_t unixSeconds) {
  // Asia/Shanghai has been UTC+8 without daylight saving since 1991.
  const std::time_t local = static_cast<std::time_t>(unixSeconds + 8 * 3600);
  std::tm parts{};
  gmtime_r(&local, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// The low 32 bits of i fill the last four bytes, high byte first, so indexes below 2^32 give
// distinct keys and the keys' text order is the index order. Index 100,000 is 0x0186a0 and gives
// "02:00:00:01:86:a0". The buffer fits 17 characters and the terminator, which holds as long as
// the prefix is at most 0xff.
std::string macFor(std::size_t i, unsigned prefix = 0x02) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:00:%02x:%02x:%02x:%02x", prefix,
                static_cast<unsigned>(i >> 24 & 0xff), static_cast<unsigned>(i >> 16 & 0xff),
                static_cast<unsigned>(i >> 8 & 0xff), static_cast<unsigned>(i & 0xff));
  return mac;
}

// Integer division puts two neighbouring records under one client: 6 and 7 are both "Client-3".
// The capital C matters to lookedUpNames, which turns it into a small one.
std::string nameFor(std::size_t i) { return "Client-" + std::to_string(i / 2); }

// Record i: client i/2 (two MACs each), one in ten not authenticated.
Device deviceFor(std::size_t i, const std::string& expiredAt, unsigned prefix = 0x02) {
  Device device;
  // False for 0, 10, 20 and so on, which gives the Auth index one small group and one large one.
  device.Auth = i % 10 != 0;
  device.Online = true;
  device.Name = nameFor(i);
  char ip[16];
  // Three bytes of i go into the address, so record 100,000 gets 10.1.134.160. Addresses repeat
  // after 2^24 records, while the MAC, which is the key, has a fourth byte.
  std::snprintf(ip, sizeof ip, "10.%u.%u.%u", static_cast<unsigned>(i >> 16 & 0xff),
                static_cast<unsigned>(i >> 8 & 0xff), static_cast<unsigned>(i & 0xff));
  device.IP = ip;
  device.Mac = macFor(i, prefix);
  // Derived from i / 2 like the name, so both records of a client carry the same password.
  device.Password = "pw-" + std::to_string(i / 2) + "-x7";
  device.ExpiredAt = expiredAt;
  return device;
}

// Ten times 365 days after the start, which is "2035-12-30 08:00:00" as two leap days fall in
// between. The text is built once and the reference stays valid for the rest of the run. Records
// that carry it are live unless a clock is advanced past that instant.
const std::string& farExpiry() {
  static const std::string text = expiryTextAt(kUnixStart + 10LL * 365 * 86400);
  return text;
}

// ---- the device table

class OurTable {
 public:
  // Both clocks read the one offset_ through the captured this, so advancing by 60 moves the wall
  // clock and the steady clock by 60 seconds each. The object must stay at its address while
  // table_ exists; the atomic member already rules out copying and moving.
  OurTable()
      : table_([this] { return kUnixStart + offset_.load(); },
               [this] {
                 return DeviceTable::Clock::time_point(
                     std::chrono::seconds(1000000000 + offset_.load()));
               }) {
    // The indexes exist before the first record is stored, so storing includes their upkeep, as on
    // the SQLite side.
    for (const char* member : {"Mac", "Auth", "Online", "Name"}) table_.createIndex(member);
  }

  // Stores everything in one transaction. The key is the same text deviceFor puts into Mac, so
  // macFor(i) finds record i later; filling again with the same count rewrites the same keys.
  void fill(std::size_t records) {
    table_.update([&](DeviceTable::Transaction& tx) {
      for (std::size_t i = 0; i < records; ++i)
        tx.storeDevice(macFor(i), deviceFor(i, farExpiry()));
      return true;
    });
  }

  DeviceTable& table() { return table_; }
  std::int64_t now() const { return kUnixStart + offset_.load(); }
  void advance(std::int64_t seconds) { offset_ += seconds; }

 private:
  // Declared before table_ because the clocks handed to table_ read it: it is constructed first
  // and destroyed last. Being atomic, it can be read by a clock on another thread while advance
  // runs.
  std::atomic<std::int64_t> offset_{0};
  DeviceTable table_;
};

// ---- SQLite

class Statement {
 public:
  // A failed prepare leaves stmt_ null, so throwing here, where the destructor will not run, leaks
  // no statement.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One private in-memory connection with its statements prepared up front. Each operation binds,
// steps and resets a statement that later calls use again, so calls must not overlap, and a
// visitor must not start the same visit again from inside it.
class SqliteTable {
 public:
  SqliteTable() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    // The table has to exist before the statements below can be prepared against it. WITHOUT ROWID
    // keeps the whole row in the primary key's tree, so a walk in key order or a lookup by key
    // needs no second search. The key itself compares byte by byte; only the mac and name indexes
    // fold case.
    exec(
        "CREATE TABLE devices(key TEXT PRIMARY KEY, auth INTEGER, online INTEGER, name TEXT,"
        " ip TEXT, mac TEXT, password TEXT, expired_at TEXT, expiry INTEGER) WITHOUT ROWID;"
        "CREATE INDEX devices_mac ON devices(mac COLLATE NOCASE);"
        "CREATE INDEX devices_auth ON devices(auth);"
        "CREATE INDEX devices_online ON devices(online);"
        "CREATE INDEX devices_name ON devices(name COLLATE NOCASE);"
        "CREATE INDEX devices_expiry ON devices(expiry);");
    // An existing key is replaced rather than refused, so storing the same device again keeps the
    // record count and updates the index entries.
    store_ = std::make_unique<Statement>(
        db_, "INSERT OR REPLACE INTO devices VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    // A record is still live in the second it expires: with expiry 1000 it is found at 1000 and no
    // longer at 1001.
    get_ = std::make_unique<Statement>(
        db_,
        "SELECT auth,online,name,ip,mac,password,expired_at FROM devices"
        " WHERE key=?1 AND expiry>=?2");
    // The unary plus keeps the planner on the key order (every record is live).
    visitAll_ = std::make_unique<Statement>(
        db_,
        "SELECT key,auth,online,name,ip,mac,password,expired_at FROM devices"
        " WHERE +expiry>=?1 ORDER BY key");
    // The comparison must name the same collation as devices_name, or the planner could not use
    // that index. Its entries end in the primary key, so the rows of one name already come in key
    // order. The unary plus keeps the expiry index out of the choice here too.
    visitByName_ = std::make_unique<Statement>(
        db_,
        "SELECT key,auth,online,name,ip,mac,password,expired_at FROM devices"
        " WHERE name=?1 COLLATE NOCASE AND +expiry>=?2 ORDER BY key");
    deleteAll_ = std::make_unique<Statement>(db_, "DELETE FROM devices");
    purge_ = std::make_unique<Statement>(db_, "DELETE FROM devices WHERE expiry<?1");
  }
  ~SqliteTable() {
    // The statements go before the connection, because sqlite3_close refuses to close while one is
    // not finalized. Left to the members' own destruction, they would go only after this body.
    store_.reset();
    get_.reset();
    visitAll_.reset();
    visitByName_.reset();
    deleteAll_.reset();
    purge_.reset();
    sqlite3_close(db_);
  }
  SqliteTable(const SqliteTable&) = delete;
  SqliteTable& operator=(const SqliteTable&) = delete;

  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before it is freed and the exception is
      // thrown from the copy.
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + text);
    }
  }

  // As the agent's store: the expiry text is read into an instant first.
  bool storeDevice(const std::string& key, const Device& device) {
    std::optional<std::int64_t> expiry = nas::parseExpiryUnix(device.ExpiredAt);
    // An expiry that cannot be read stores nothing and leaves the statement untouched.
    if (!expiry) return false;
    sqlite3_stmt* s = store_->get();
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy. That holds because key and
    // device outlive the step below, and every call binds all nine parameters anew before
    // stepping, so a pointer from an earlier call is never read.
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 2, device.Auth);
    sqlite3_bind_int(s, 3, device.Online);
    sqlite3_bind_text(s, 4, device.Name.data(), static_cast<int>(device.Name.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(s, 5, device.IP.data(), static_cast<int>(device.IP.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 6, device.Mac.data(), static_cast<int>(device.Mac.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 7, device.Password.data(), static_cast<int>(device.Password.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(s, 8, device.ExpiredAt.data(), static_cast<int>(device.ExpiredAt.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(s, 9, *expiry);
    // The result is kept across the reset, which has to happen on failure too so that the
    // statement is ready for the next call.
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("sqlite store failed");
    return true;
  }

  std::optional<Device> get(const std::string& key) {
    sqlite3_stmt* s = get_->get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, now());
    std::optional<Device> found;
    // The key is the primary key, so there is at most one row and one step is enough.
    if (sqlite3_step(s) == SQLITE_ROW) {
      found.emplace();
      // The texts are copied out before the reset, which invalidates the column pointers.
      readDevice(s, 0, *found);
    }
    sqlite3_reset(s);
    return found;
  }

  template <typename Visit>
  void visitAll(Visit&& visit) {
    sqlite3_stmt* s = visitAll_->get();
    sqlite3_bind_int64(s, 1, now());
    visitRows(s, visit);
  }

  template <typename Visit>
  void visitByName(const std::string& name, Visit&& visit) {
    sqlite3_stmt* s = visitByName_->get();
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, now());
    visitRows(s, visit);
  }

  void removeAll() { stepOnce(deleteAll_->get()); }

  std::size_t purgeExpired() {
    sqlite3_stmt* s = purge_->get();
    sqlite3_bind_int64(s, 1, now());
    stepOnce(s);
    return static_cast<std::size_t>(sqlite3_changes(db_));
  }

  void fill(std::size_t records) {
    // One transaction around all the stores; without it each insert would commit on its own and
    // the set-up would take far longer.
    exec("BEGIN");
    for (std::size_t i = 0; i < records; ++i) storeDevice(macFor(i), deviceFor(i, farExpiry()));
    exec("COMMIT");
  }

  std::int64_t now() const { return kUnixStart + offset_; }
  void advance(std::int64_t seconds) { offset_ += seconds; }

 private:
  static void assign(std::string& out, sqlite3_stmt* s, int column) {
    // The text is asked for before its length, as sqlite3_column_bytes then reports the size of
    // that same UTF-8 text. A NULL column gives a null pointer and length 0, hence an empty
    // string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    out.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
  }

  // The argument first is the column holding auth; the other six follow in the order of the select
  // list. The lookup by key passes 0, since it does not select the key.
  static void readDevice(sqlite3_stmt* s, int first, Device& device) {
    device.Auth = sqlite3_column_int(s, first) != 0;
    device.Online = sqlite3_column_int(s, first + 1) != 0;
    assign(device.Name, s, first + 2);
    assign(device.IP, s, first + 3);
    assign(device.Mac, s, first + 4);
    assign(device.Password, s, first + 5);
    assign(device.ExpiredAt, s, first + 6);
  }

  // The view points into SQLite's own memory and ends with the next step or reset of the
  // statement.
  static std::string_view column(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return {text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column))};
  }

  // Views into the row, as the table's visits hand them out: nothing copied.
  template <typename Visit>
  static void visitRows(sqlite3_stmt* s, Visit& visit) {
    // One view object is refilled for each row, so a visitor must copy whatever it wants to keep
    // after it returns.
    nas::DeviceView device;
    while (sqlite3_step(s) == SQLITE_ROW) {
      device.Auth = sqlite3_column_int(s, 1) != 0;
      device.Online = sqlite3_column_int(s, 2) != 0;
      device.Name = column(s, 3);
      device.IP = column(s, 4);
      device.Mac = column(s, 5);
      device.Password = column(s, 6);
      device.ExpiredAt = column(s, 7);
      visit(column(s, 0), device);
    }
    // Ends the read and makes the statement ready to be bound again.
    sqlite3_reset(s);
  }

  void stepOnce(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("sqlite delete failed");
  }

  sqlite3* db_ = nullptr;
  std::int64_t offset_ = 0;
  // Held by pointer because they can be prepared only in the constructor's body, once the schema
  // exists.
  std::unique_ptr<Statement> store_, get_, visitAll_, visitByName_, deleteAll_, purge_;
};

// Must be at least 1, as spread and storedVariants divide by it, and even for the by-name
// benchmarks, which expect two records under every name.
std::size_t records() { return microSizes().tableRecords; }

// Built and filled on the first call, then shared by every benchmark of this side and never
// deleted. The benchmarks call it before their timed loop, so the filling is not measured. The
// store benchmark only overwrites existing keys, so the later ones still find the full number of
// records.
OurTable& ours() {
  static OurTable* table = [] {
    auto* t = new OurTable;
    t->fill(records());
    return t;
  }();
  return *table;
}

// The same lifetime and sharing as ours(), with the same records.
SqliteTable& sqlite() {
  static SqliteTable* table = [] {
    auto* t = new SqliteTable;
    t->fill(records());
    return t;
  }();
  return *table;
}

// The records a store cycles through, made before timing starts.
const std::vector<Device>& storedVariants() {
  static const std::vector<Device> devices = [] {
    std::vector<Device> all;
    // At most 4096 variants, spaced evenly by whole steps. With 100,000 records the step is 24,
    // giving records 0, 24 and so on up to 98,280; with 4096 records or fewer it is 1. Every
    // variant is thus a record already in the table, and a store is an overwrite, not an insert.
    const std::size_t n = std::min<std::size_t>(records(), 4096);
    for (std::size_t i = 0; i < n; ++i) {
      Device d = deviceFor(i * (records() / n), farExpiry());
      d.Online = i % 2 == 0;  // the check's kind of change
      all.push_back(std::move(d));
    }
    return all;
  }();
  return devices;
}

// Jumps through the records so that successive lookups do not touch neighbours. With 100,000
// records, 1 gives 7919 and 13 gives 2947. As 7919 shares no factor with 100,000, no record
// repeats until all have come up.
std::size_t spread(std::size_t i) { return (i * 7919) % records(); }

// ---- store-device

void BM_Table_Store_Ours(benchmark::State& state) {
  DeviceTable& table = ours().table();
  const auto& variants = storedVariants();
  std::size_t i = 0;
  for (auto _ : state) {
    // The variants come round again after the last one. From the second round on, a store writes
    // what the record already holds.
    const Device& device = variants[i++ % variants.size()];
    table.update([&](DeviceTable::Transaction& tx) {
      return tx.storeDevice(device.Mac, device) == DeviceTable::Transaction::StoreResult::kStored;
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Table_Store_Sqlite(benchmark::State& state) {
  SqliteTable& table = sqlite();
  const auto& variants = storedVariants();
  std::size_t i = 0;
  for (auto _ : state) {
    const Device& device = variants[i++ % variants.size()];
    table.storeDevice(device.Mac, device);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- get

void BM_Table_Get_Ours(benchmark::State& state) {
  DeviceTable& table = ours().table();
  std::vector<std::string> keys;
  // The keys are made ahead so that formatting them is not timed.
  for (std::size_t i = 0; i < 4096; ++i) keys.push_back(macFor(spread(i)));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    table.update([&](DeviceTable::Transaction& tx) {
      std::optional<Device> device = tx.get(key);
      found += device.has_value();
      // Keeps the compiler from dropping the copied record as unused.
      benchmark::DoNotOptimize(device);
      return true;
    });
  }
  // A miss would be cheaper than a hit, so a run in which any lookup failed is reported as an
  // error instead of a time.
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("records missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Table_Get_Sqlite(benchmark::State& state) {
  SqliteTable& table = sqlite();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 4096; ++i) keys.push_back(macFor(spread(i)));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    // Returns a full copy of the record, as the other side's get does, so both pay for the
    // strings.
    std::optional<Device> device = table.get(keys[i++ % keys.size()]);
    found += device.has_value();
    benchmark::DoNotOptimize(device);
  }
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("records missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- visit-all: records visited per second

void BM_Table_VisitAll_Ours(benchmark::State& state) {
  DeviceTable& table = ours().table();
  std::size_t visited = 0;
  for (auto _ : state) {
    table.update([&](DeviceTable::Transaction& tx) {
      tx.visitAll([&](std::string_view key, const nas::DeviceView& device) {
        // Reads something from both the key and the view so that the visit has an effect; the sum
        // itself means nothing.
        visited += key.size() + device.Online;
      });
      return true;
    });
  }
  benchmark::DoNotOptimize(visited);
  // One iteration is a full pass, so the items are passes times records; every record is live, so
  // none is passed over.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records()));
}

void BM_Table_VisitAll_Sqlite(benchmark::State& state) {
  SqliteTable& table = sqlite();
  std::size_t visited = 0;
  for (auto _ : state) {
    table.visitAll([&](std::string_view key, const nas::DeviceView& device) {
      visited += key.size() + device.Online;
    });
  }
  benchmark::DoNotOptimize(visited);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records()));
}

// ---- visit-by-name: lookups per second (two records each)

std::vector<std::string> lookedUpNames() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 4096; ++i) {
    std::string name = nameFor(spread(i));
    // Every second name is looked up in a different case from the stored one: for i = 1 the record
    // is 7919 and the name becomes "client-3959". Both sides must fold it to find anything.
    if (i % 2) name[0] = 'c';  // the index folds A-Z
    names.push_back(std::move(name));
  }
  return names;
}

void BM_Table_VisitByName_Ours(benchmark::State& state) {
  DeviceTable& table = ours().table();
  const auto names = lookedUpNames();
  std::size_t i = 0, visited = 0;
  for (auto _ : state) {
    const std::string& name = names[i++ % names.size()];
    table.update([&](DeviceTable::Transaction& tx) {
      tx.visitByName(name, [&](std::string_view, const nas::DeviceView&) { ++visited; });
      return true;
    });
  }
  // Each name belongs to records 2k and 2k + 1, so every lookup has to visit exactly two. A lookup
  // that failed to fold case would fall short and be reported as an error.
  if (visited != 2 * static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("wrong number of records visited");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Table_VisitByName_Sqlite(benchmark::State& state) {
  SqliteTable& table = sqlite();
  const auto names = lookedUpNames();
  std::size_t i = 0, visited = 0;
  for (auto _ : state) {
    table.visitByName(names[i++ % names.size()],
                      [&](std::string_view, const nas::DeviceView&) { ++visited; });
  }
  if (visited != 2 * static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("wrong number of records visited");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_Table_Store_Ours);
BENCHMARK(BM_Table_Store_Sqlite);
BENCHMARK(BM_Table_Get_Ours);
BENCHMARK(BM_Table_Get_Sqlite);
// One iteration walks the whole table, so its time is shown in milliseconds.
BENCHMARK(BM_Table_VisitAll_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Table_VisitAll_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Table_VisitByName_Ours);
BENCHMARK(BM_Table_VisitByName_Sqlite);

// Reads the resident size Linux reports for this process. The line gives it in kB; stol skips the
// blanks after the colon and stops before the unit, so a value of 2048 returns 2,097,152. Returns
// -1 if the line is not found.
long residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

}  // namespace

// The growth of the process's resident memory while a table is filled, divided by count, which
// must be at least 1. Memory freed earlier and kept by the allocator would be used again without
// showing as growth, so the figure means most in a process that has held no other table. A name
// that is neither "ours" nor the clients form measures SQLite.
double residentBytesPerRecord(const std::string& which, std::size_t count) {
  // The records' own texts, made before the first reading.
  std::vector<Device> devices;
  devices.reserve(count);
  for (std::size_t i = 0; i < count; ++i) devices.push_back(deviceFor(i, farExpiry()));
  nas::parseExpiryUnix(farExpiry());  // loads the zone before the first reading
  const long before = residentBytes();
  long after = before;
  const std::string kClientsPrefix = "ours-clients=";
  if (which.rfind(kClientsPrefix, 0) == 0) {
    // The devices spread over that many clients, in a row each, stored as
    // the sync stores them: into a replacement, swapped in.
    const std::size_t clients = std::stoul(which.substr(kClientsPrefix.size()));
    // Whole division, at least one record each. 100,000 records over 3000 clients give 33 each,
    // and the remainder runs on into further names, 3031 in all. The number of clients must not be
    // 0.
    const std::size_t perClient = std::max<std::size_t>(count / clients, 1);
    for (std::size_t i = 0; i < count; ++i) {
      devices[i].Name = "Client-" + std::to_string(i / perClient);
      devices[i].Password = "pw-" + std::to_string(i / perClient) + "-x7";
    }
    // A baseline of its own, taken after the names and passwords were rewritten, so that those
    // texts do not count as the table's memory.
    const long start = residentBytes();
    auto* table = new OurTable;
    auto replacement = table->table().beginReplacement();
    for (const Device& d : devices) replacement->storeDevice(d.Mac, d);
    table->table().update([&](DeviceTable::Transaction& tx) {
      tx.replaceAll(*replacement);
      return true;
    });
    // Released before the reading, so that the figure is for the table after the swap and not for
    // the replacement object beside it.
    replacement.reset();
    after = residentBytes();
    return static_cast<double>(after - start) / static_cast<double>(count);
  }
  if (which == "ours") {
    auto* table = new OurTable;
    table->table().update([&](DeviceTable::Transaction& tx) {
      for (const Device& d : devices) tx.storeDevice(d.Mac, d);
      return true;
    });
    after = residentBytes();
  } else {
    auto* table = new SqliteTable;
    table->exec("BEGIN");
    for (const Device& d : devices) table->storeDevice(d.Mac, d);
    table->exec("COMMIT");
    after = residentBytes();
  }
  // Includes the fixed cost of an empty table and the allocator's slack, which weigh less per
  // record as count grows.
  return static_cast<double>(after - before) / static_cast<double>(count);
}

// Takes the table's own byte count instead of the process's memory, so allocator slack and earlier
// work in the process do not disturb it. The count must be at least 1.
double tableCountedBytesPerRecord(std::size_t count) {
  OurTable table;
  table.fill(count);
  return static_cast<double>(table.table().bytesForTesting()) / static_cast<double>(count);
}

}  // namespace bench
