// Change events at the scale of one large client, in process, against the
// agent's own handler and device table:
//
//  - time: a client holds N devices and an event lists the same N MACs. The
//    event without an expiry only removes (it parses, logs, and holds the
//    table once to find what the client no longer lists: nothing here, so
//    no router call); with an expiry it then stores the N devices afresh.
//    The first figure is the table time the goal is about (an upper bound:
//    parsing and the log line are in it too);
//  - memory: resident memory before and after one event whose client name is
//    very long, each size in a fresh process of its own.
//
// The received-message lines go to /dev/null while an event is handled.
//
//   nas_bench_event [--sizes=10000,20000,40000,100000] [--rows-file=PATH]
//                   [--memory-child=NAME_BYTES,MACS]   (internal)
//
// Exits 0 when every phase ran; goals never decide the exit status.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "agent.h"
#include "bench/result_rows.h"
#include "cloud/event_handler.h"
#include "sim/fake_cloud.h"

namespace {

using Clock = std::chrono::steady_clock;

// MACs 02:00:00:00:00:00, 02:00:00:00:00:01, ...: whole, distinct, and
// written as the cloud writes them.
std::string macFor(std::size_t i) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:%02zX:%02zX:%02zX:%02zX", (i >> 24) & 0xff,
                (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return text;
}

std::string eventPayload(const std::string& name, std::size_t macs, bool withExpiry) {
  std::string payload = "{\"name\":\"" + name + "\",\"mac\":[";
  payload.reserve(payload.size() + macs * 20 + 100);
  for (std::size_t i = 0; i < macs; ++i) {
    if (i > 0) payload += ',';
    payload += '"';
    payload += macFor(i);
    payload += '"';
  }
  payload += "],\"password\":\"pw\"";
  if (withExpiry) payload += ",\"expired_at\":\"" + sim::expiryText(std::chrono::hours(24)) + "\"";
  payload += '}';
  return payload;
}

// Runs `handle` with standard error sent to /dev/null.
template <typename Handle>
double quietSeconds(Handle&& handle) {
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  close(null);
  const auto start = Clock::now();
  handle();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  dup2(saved, STDERR_FILENO);
  close(saved);
  return seconds;
}

nas::Config benchConfig() {
  nas::Config config;
  // Never reached: every stored device stays listed, so nothing is kicked.
  config.nas_http_endpoint = "http://127.0.0.1:9";
  return config;
}

std::size_t storedCount(nas::Agent& agent) {
  std::size_t count = 0;
  agent.table.update([&](nas::DeviceTable::Transaction& tx) {
    tx.visitAll([&](std::string_view, const nas::DeviceView&) { ++count; });
    return true;
  });
  return count;
}

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::stol(line.substr(length + 1));
  return -1;
}

// In a fresh process: prints resident KiB before and after one event.
int memoryChild(const std::string& shape) {
  const std::size_t comma = shape.find(',');
  if (comma == std::string::npos) return 2;
  const std::size_t nameBytes = std::stoul(shape.substr(0, comma));
  const std::size_t macs = std::stoul(shape.substr(comma + 1));
  nas::Agent agent(benchConfig());
  nas::createDeviceIndexes(agent.table);
  std::string payload = eventPayload(std::string(nameBytes, 'n'), macs, true);
  // The zone, the log's first line and the allocator's first arenas.
  const std::string warmUp = R"({"name":"warm-up","mac":["0e:00:00:00:00:00"],"expired_at":")" +
                             sim::expiryText(std::chrono::hours(24)) + "\"}";
  quietSeconds([&] { nas::messagePubHandler(agent, warmUp); });
  malloc_trim(0);
  const long before = statusKiB("VmRSS:");
  quietSeconds([&] { nas::messagePubHandler(agent, payload); });
  payload = std::string();
  // What the agent goes on holding, not what the allocator kept of the
  // handler's passing copies.
  malloc_trim(0);
  const long after = statusKiB("VmRSS:");
  std::printf("%ld %ld %zu\n", before, after, storedCount(agent));
  return 0;
}

struct MemoryReading {
  long beforeKiB = -1;
  long afterKiB = -1;
  std::size_t stored = 0;
};

MemoryReading memoryOf(const char* self, std::size_t nameBytes, std::size_t macs) {
  const std::string command = std::string(self) + " --memory-child=" + std::to_string(nameBytes) +
                              "," + std::to_string(macs);
  MemoryReading reading;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return reading;
  if (std::fscanf(pipe, "%ld %ld %zu", &reading.beforeKiB, &reading.afterKiB, &reading.stored) != 3)
    reading.beforeKiB = -1;
  pclose(pipe);
  return reading;
}

std::vector<std::size_t> sizesFrom(const std::string& list) {
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    sizes.push_back(std::stoul(list.substr(at, end - at)));
    at = end + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{10000, 20000, 40000, 100000};
  std::string rowsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--sizes=", 0) == 0) {
      sizes = sizesFrom(arg.substr(8));
    } else if (arg.rfind("--rows-file=", 0) == 0) {
      rowsFile = arg.substr(12);
    } else if (arg.rfind("--memory-child=", 0) == 0) {
      return memoryChild(arg.substr(15));
    } else {
      std::cerr << "usage: nas_bench_event [--sizes=N,...] [--rows-file=PATH]\n";
      return 2;
    }
  }

  bench::RowFile rows(rowsFile);
  bool allRan = true;
  for (std::size_t size : sizes) {
    nas::Agent agent(benchConfig());
    nas::createDeviceIndexes(agent.table);
    const std::string withExpiry = eventPayload("big", size, true);
    const std::string removalOnly = eventPayload("big", size, false);
    const double first = quietSeconds([&] { nas::messagePubHandler(agent, withExpiry); });
    if (storedCount(agent) != size) {
      std::cerr << "event of " << size << " MACs stored " << storedCount(agent) << "\n";
      allRan = false;
      continue;
    }
    const double removal = quietSeconds([&] { nas::messagePubHandler(agent, removalOnly); });
    const double full = quietSeconds([&] { nas::messagePubHandler(agent, withExpiry); });
    const std::string label = "event listing " + std::to_string(size) + " MACs, client holding ";
    rows.add({label + "none: handled (parse, log, " + std::to_string(size) + " stores)",
              bench::seconds(first), "", "", "", ""});
    const bool judged = size >= 100000;
    rows.add({label + "all: handled without expiry (the removal's table time)",
              bench::seconds(removal), "", "", judged ? "< 0.1 s at 100,000" : "",
              judged ? bench::verdict(removal < 0.1) : ""});
    rows.add({label + "all: handled with expiry (removal, then every store)", bench::seconds(full),
              "", "", "", ""});
  }

  struct Shape {
    std::size_t nameBytes;
    std::size_t macs;
    const char* label;
  };
  const Shape shapes[] = {
      {200 * 1024, 2000, "200 KiB name, 2,000 MACs"},
      {1024 * 1024, 400, "1 MiB name, 400 MACs"},
  };
  for (const Shape& shape : shapes) {
    MemoryReading reading = memoryOf(argv[0], shape.nameBytes, shape.macs);
    if (reading.beforeKiB < 0) {
      allRan = false;
      continue;
    }
    rows.add({std::string("event with a ") + shape.label + ": resident memory after it (VmRSS)",
              bench::mib(static_cast<double>(reading.afterKiB) * 1024),
              "before it " + bench::mib(static_cast<double>(reading.beforeKiB) * 1024), "",
              "grows < 8 MiB", bench::verdict(reading.afterKiB - reading.beforeKiB < 8 * 1024)});
    rows.add({std::string("event with a ") + shape.label + ": devices stored",
              std::to_string(reading.stored > 0 ? reading.stored - 1 : 0), "", "", "", ""});
  }
  if (!allRan) {
    std::cerr << "some phases did not run\n";
    return 1;
  }
  return 0;
}
