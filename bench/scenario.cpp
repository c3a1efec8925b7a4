// The at-scale scenario: the built agent against the simulated site (cloud
// service, router, portal over real TLS where the agent uses TLS) and a real
// mosquitto broker, at each size asked for. Every figure is judged against
// an anchor measured in the same run on the same peers:
//
//  - start-up sync (start to "[local][200]Sync Mac To DB") against bare
//    libcurl fetching the same gzip body over the same TLS, cold;
//  - one check cycle (the sync line to "[local][200]Complete Check Auth
//    Status"), every device online and a tenth of them not authenticated,
//    against bare libcurl making the same exchanges back to back on warm
//    connections (the two router calls, then every portal request);
//  - events, each for one client listing two MACs, against mosquitto_sub
//    receiving the same stream from the same broker;
//  - resident memory after the check, and its peak;
//  - CPU used while idle with an empty table.
//
// The simulator runs in this process; its CPU share (this process less its
// main thread, which only waits while the agent works) is reported beside
// the agent's, so a simulator that became the bottleneck shows. The floors
// run in a child process, as the agent does.
//
//   nas_bench_scenario [--sizes=10000,100000] [--events=10000]
//                      [--idle-seconds=60] [--rows-file=PATH] [--agent=PATH]
//                      [--agent-runs=N] [--hold-seconds=N] [--compare-clients=N]
//
// Exits 0 when every phase ran to its end; goals never decide the exit status.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/result_rows.h"
#include "bench/stream_publisher.h"
#include "platform/http_client.h"
#include "platform/url_encoding.h"
#include "sim/digest.h"
#include "sim/site.h"
#include "tests/support/agent_process.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::Row;

constexpr auto kPhaseLimit = 900s;

struct Options {
  std::vector<std::size_t> sizes{10000, 100000};
  std::size_t events = 10000;
  int idleSeconds = 60;
  std::string rowsFile;
  std::string agent = NAS_AGENT_BINARY;
  // Diagnostic: only the two exchange loops (bare libcurl, the agent's
  // client), alternately this many times each, then stop.
  int compareClients = 0;
  // Diagnostic: a pause after the memory reading, to look at the agent.
  int holdSeconds = 0;
  // Agent starts per size (best kept); 0: 3, or 2 from 100,000 devices on.
  int agentRuns = 0;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- CPU and memory readings

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of this process less its calling thread: the simulator's threads and
// the log readers.
double simulatorCpuSeconds() {
  rusage self{};
  rusage thread{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_THREAD, &thread);
  return cpuSeconds(self) - cpuSeconds(thread);
}

// Field `number` of /proc/<pid>/stat (counted as in proc(5): the state is
// field 3, right after the name), or -1.
double statField(pid_t pid, int number) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  for (int i = 3; i <= number && fields >> field; ++i)
    if (i == number) return std::stod(field);
  return -1;
}

// CPU time (user + system, fields 14 and 15) so far.
double processCpuSeconds(pid_t pid) {
  const double utime = statField(pid, 14);
  const double stime = statField(pid, 15);
  if (utime < 0 || stime < 0) return -1;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Minor page faults so far (field 10): fresh memory touched, which is
// costly on a virtual machine.
double minorFaults(pid_t pid) { return statField(pid, 10); }

// VmRSS or VmHWM in bytes.
double statusBytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) * 1024.0;
  }
  return -1;
}

// ---- the site's contents

std::string macFor(std::size_t i) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", static_cast<unsigned>(i >> 24 & 0xff),
                static_cast<unsigned>(i >> 16 & 0xff), static_cast<unsigned>(i >> 8 & 0xff),
                static_cast<unsigned>(i & 0xff));
  return mac;
}

std::string ipFor(std::size_t i) {
  return "10." + std::to_string(i >> 16 & 0xff) + "." + std::to_string(i >> 8 & 0xff) + "." +
         std::to_string(i & 0xff);
}

std::string clientName(std::size_t client) { return "client-" + std::to_string(client); }
std::string clientPassword(std::size_t client) { return "pw-" + std::to_string(client) + "-x7"; }

bool authenticatedAtStart(std::size_t device) { return device % 10 != 0; }

struct Population {
  std::size_t devices = 0;
  std::string expiredAt;
  std::vector<sim::AuthSession> sessions;  // the router's sessions before the check
};

Population populate(sim::Site& site, std::size_t devices) {
  Population population;
  population.devices = devices;
  population.expiredAt = sim::expiryText(std::chrono::hours(24 * 30));
  std::vector<sim::CloudClient> clients;
  for (std::size_t c = 0; c < devices / 2; ++c) {
    clients.push_back({clientName(c),
                       clientPassword(c),
                       population.expiredAt,
                       {macFor(2 * c), macFor(2 * c + 1)}});
  }
  std::vector<sim::LanDevice> lan;
  for (std::size_t i = 0; i < devices; ++i) {
    lan.push_back({macFor(i), ipFor(i), "device-" + std::to_string(i)});
    if (authenticatedAtStart(i))
      population.sessions.push_back({0, macFor(i), clientName(i / 2), ipFor(i)});
  }
  site.cloud().setClients(std::move(clients));
  site.cloud().setGzip(true);
  site.router().setOnlineDevices(std::move(lan));
  site.router().setSessions(population.sessions);
  return population;
}

// ---- bare libcurl: the floors

struct BareCurl {
  CURL* easy = curl_easy_init();
  std::string body;
  std::string sessKey;
  curl_slist* headers = nullptr;

  explicit BareCurl(const std::string& caFile) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BareCurl::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &BareCurl::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  }
  ~BareCurl() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<BareCurl*>(user)->body.append(data, size * count);
    return size * count;
  }
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    const std::string_view wanted = "sess_key=";
    if (line.size() > 11 && strncasecmp(line.data(), "Set-Cookie:", 11) == 0) {
      if (auto at = line.find(wanted); at != std::string_view::npos) {
        auto value = line.substr(at + wanted.size());
        value = value.substr(0, value.find_first_of("; \r\n"));
        static_cast<BareCurl*>(user)->sessKey = std::string(value);
      }
    }
    return size * count;
  }

  void setHeaders(const std::vector<std::string>& lines) {
    curl_slist_free_all(headers);
    headers = nullptr;
    for (const auto& line : lines) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  }

  // Returns the body size; throws on a transport failure.
  std::size_t get(const std::string& url) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    return perform();
  }
  std::size_t post(const std::string& url, const std::string& payload) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    return perform();
  }
  std::size_t perform() {
    body.clear();
    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK)
      throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(code));
    return body.size();
  }
};

// The floors run in a process of their own, like the agent: the same
// exchanges from a separate address space, so that neither side is spared
// the switches between processes that every request costs.
//
// A script is one step a line, fields separated by tabs:
//   FLAGS  METHOD  URL  BODY  HEADER...
// FLAGS, comma-separated: "fresh" (a new client before this step, so a new
// connection and TLS handshake), "login" (keep the sess_key cookie it sets;
// "{sess_key}" in later headers becomes it), "timed" (counted), "group" (a
// timed step that starts a new group). The child prints one line per timed
// group: "group SECONDS LARGEST_BODY WIRE_BYTES_OF_LAST".
struct ExchangeStep {
  std::string flags;
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

struct TimedGroup {
  double seconds = 0;
  std::size_t largestBody = 0;
  std::size_t wireBytes = 0;
};

bool hasFlag(const std::string& flags, const std::string& flag) {
  std::stringstream list(flags);
  for (std::string item; std::getline(list, item, ',');)
    if (item == flag) return true;
  return false;
}

// One exchange through bare libcurl or the agent's client; the body size and
// the bytes that came over the wire.
class ExchangeClient {
 public:
  ExchangeClient(bool agentClient, const std::string& caFile)
      : caFile_(caFile), agentClient_(agentClient) {
    reset();
  }
  void reset() {
    bare_.reset();
    agent_.reset();
    if (agentClient_) {
      agent_ =
          std::make_unique<nas::HttpClient>(nas::HttpClient::Options{std::chrono::seconds(30)});
    } else {
      bare_ = std::make_unique<BareCurl>(caFile_);
    }
  }
  std::pair<std::size_t, std::size_t> perform(const ExchangeStep& step, std::string* sessKey) {
    std::vector<std::string> headers;
    for (std::string header : step.headers) {
      if (auto at = header.find("{sess_key}"); at != std::string::npos)
        header.replace(at, 10, *sessKey);
      headers.push_back(std::move(header));
    }
    if (bare_) {
      bare_->setHeaders(headers);
      const std::size_t size =
          step.method == "POST" ? bare_->post(step.url, step.body) : bare_->get(step.url);
      curl_off_t wire = 0;
      curl_easy_getinfo(bare_->easy, CURLINFO_SIZE_DOWNLOAD_T, &wire);
      if (!bare_->sessKey.empty()) *sessKey = bare_->sessKey;
      return {size, static_cast<std::size_t>(wire)};
    }
    nas::HttpRequest request;
    request.method = step.method;
    request.url = step.url;
    request.body = step.body;
    for (const auto& header : headers) {
      const auto colon = header.find(':');
      request.headers.emplace_back(header.substr(0, colon), header.substr(colon + 2));
    }
    nas::HttpResult result = agent_->perform(request);
    if (!result.ok) throw std::runtime_error("agent client: " + result.error);
    for (const auto& [name, value] : result.response.headers) {
      if (strcasecmp(name.c_str(), "Set-Cookie") == 0 && value.rfind("sess_key=", 0) == 0)
        *sessKey = value.substr(9, value.find(';') - 9);
    }
    return {result.response.body.size(), 0};
  }

 private:
  std::string caFile_;
  bool agentClient_;
  std::unique_ptr<BareCurl> bare_;
  std::unique_ptr<nas::HttpClient> agent_;
};

int runExchangeChild(const std::string& scriptFile, bool agentClient) {
  std::ifstream in(scriptFile);
  std::string caFile;
  std::getline(in, caFile);
  std::vector<ExchangeStep> steps;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // A trailing empty field (a GET's body) yields no field of its own.
    if (fields.size() < 3) throw std::runtime_error("bad script line: " + line);
    fields.resize(std::max<std::size_t>(fields.size(), 4));
    steps.push_back({fields[0], fields[1], fields[2], fields[3],
                     std::vector<std::string>(fields.begin() + 4, fields.end())});
  }
  ExchangeClient client(agentClient, caFile);
  std::string sessKey;
  std::vector<TimedGroup> groups;
  Clock::time_point groupStart;
  bool inGroup = false;
  auto close = [&] {
    if (inGroup) groups.back().seconds = secondsSince(groupStart);
    inGroup = false;
  };
  for (const ExchangeStep& step : steps) {
    const bool timed = hasFlag(step.flags, "timed") || hasFlag(step.flags, "group");
    if (!timed || hasFlag(step.flags, "group")) close();
    if (hasFlag(step.flags, "fresh")) client.reset();
    if (timed && !inGroup) {
      groups.emplace_back();
      inGroup = true;
      groupStart = Clock::now();
    }
    const auto [size, wire] = client.perform(step, &sessKey);
    if (timed) {
      groups.back().largestBody = std::max(groups.back().largestBody, size);
      groups.back().wireBytes = wire;
    }
  }
  close();
  for (const TimedGroup& group : groups)
    std::fprintf(stderr, "group %.6f %zu %zu\n", group.seconds, group.largestBody, group.wireBytes);
  return 0;
}

// Runs `steps` in a child process and returns its timed groups; the
// simulator's CPU meanwhile, and the child's whole run, go to `simulatorCpu`
// and `childSeconds` when given.
std::vector<TimedGroup> runExchanges(const sim::Site& site, const std::vector<ExchangeStep>& steps,
                                     bool agentClient, double* simulatorCpu = nullptr,
                                     double* childSeconds = nullptr) {
  e2e::TempDir dir("nas-bench-floor-");
  const std::string scriptFile = dir.file("script.tsv");
  {
    std::ofstream out(scriptFile);
    out << site.caFile() << "\n";
    for (const ExchangeStep& step : steps) {
      out << step.flags << "\t" << step.method << "\t" << step.url << "\t" << step.body;
      for (const auto& header : step.headers) out << "\t" << header;
      out << "\n";
    }
  }
  const double simStart = simulatorCpuSeconds();
  const auto childStart = Clock::now();
  e2e::ChildProcess child({"/proc/self/exe", "--exchange-child=" + scriptFile,
                           agentClient ? "--client=agent" : "--client=bare"},
                          {{"PATH", "/usr/bin:/bin"}, {"SSL_CERT_FILE", site.caFile()}});
  const auto status = child.waitForExit(kPhaseLimit);
  child.waitForOutputEnd(10s);
  if (simulatorCpu) *simulatorCpu = simulatorCpuSeconds() - simStart;
  if (childSeconds) *childSeconds = secondsSince(childStart);
  std::vector<TimedGroup> groups;
  for (const std::string& line : child.lines()) {
    TimedGroup group;
    if (std::sscanf(line.c_str(), "group %lf %zu %zu", &group.seconds, &group.largestBody,
                    &group.wireBytes) == 3)
      groups.push_back(group);
    else
      std::cerr << "exchange child: " << line << "\n";
  }
  if (status != 0 || groups.empty()) throw std::runtime_error("the exchange child failed");
  return groups;
}

struct FetchFloor {
  double seconds = 0;
  std::size_t compressedBytes = 0;
  std::size_t bodyBytes = 0;
};

// The client list, each time on a new handle: a new connection and a full
// TLS handshake, as the agent's first fetch has.
FetchFloor clientListFloor(const sim::Site& site, int runs) {
  std::vector<ExchangeStep> steps;
  for (int run = 0; run < runs; ++run) {
    steps.push_back(
        {"fresh,group",
         "GET",
         site.cloud().baseUrl() + "/callback/client",
         "",
         {"Identifier: " + site.options().identifier, "Access-Key: " + site.options().accessKey}});
  }
  FetchFloor floor;
  floor.seconds = 1e9;
  for (const TimedGroup& group : runExchanges(site, steps, false)) {
    floor.seconds = std::min(floor.seconds, group.seconds);
    floor.bodyBytes = group.largestBody;
    floor.compressedBytes = group.wireBytes;
  }
  return floor;
}

const char kLanShow[] =
    R"({"action":"show","func_name":"monitor_lanip","param":{"ORDER":"","ORDER_BY":"ip_addr_int","TYPE":"data,total","limit":"0,100000","orderType":"IP"}})";
const char kSessionsShow[] =
    R"({"action":"show","func_name":"ppp_online","param":{"FINDS":"username,name,ip_addr,mac,phone,comment","KEYWORDS":"","ORDER":"","ORDER_BY":"","TYPE":"data,total","limit":"0,100000"}})";

struct CheckFloor {
  double seconds = 0;
  double simulatorCpu = 0;  // over the child's whole run, warm-up included
  double childSeconds = 0;
  std::size_t largestBody = 0;
  std::size_t portalRequests = 0;
};

// The check's exchanges with nothing between them: one login and a request
// to each host first (untimed, so the connections are warm), then the two
// router lists and a portal request for every device that is online and not
// authenticated. The router's sessions are put back afterwards.
CheckFloor checkExchangesFloor(sim::Site& site, const Population& population,
                               bool agentClient = false) {
  const auto& credentials = site.options().router;
  const std::string router = site.router().baseUrl();
  const std::string redirect = site.portal().donePageUrl();
  const std::vector<std::string> json{"Content-Type: application/json; charset=UTF-8"};
  const std::vector<std::string> call{"Content-Type: application/json; charset=UTF-8",
                                      "Cookie: sess_key={sess_key}"};
  std::vector<ExchangeStep> steps;
  steps.push_back({"login", "POST", router + "/Action/login",
                   R"({"pass":")" + sim::base64(credentials.loginPrefix + credentials.password) +
                       R"(","passwd":")" + sim::md5Hex(credentials.password) +
                       R"(","remember_password":"","username":")" + credentials.username + R"("})",
                   json});
  // Warms the connection and builds the router's cached listing.
  steps.push_back({"", "POST", router + "/Action/call", kLanShow, call});
  steps.push_back({"", "GET", redirect, "", {}});
  steps.push_back({"timed", "POST", router + "/Action/call", kLanShow, call});
  steps.push_back({"timed", "POST", router + "/Action/call", kSessionsShow, call});
  CheckFloor floor;
  for (std::size_t i = 0; i < population.devices; ++i) {
    if (authenticatedAtStart(i)) continue;
    ++floor.portalRequests;
    steps.push_back({"timed",
                     "GET",
                     site.portal().baseUrl() + "/webradius?" +
                         nas::formQuery({{"usrname", clientName(i / 2)},
                                         {"passwd", clientPassword(i / 2)},
                                         {"usrmac", macFor(i)},
                                         {"usrip", ipFor(i)},
                                         {"success", redirect},
                                         {"fail", redirect}}),
                     "",
                     {}});
  }
  const TimedGroup group =
      runExchanges(site, steps, agentClient, &floor.simulatorCpu, &floor.childSeconds).front();
  floor.seconds = group.seconds;
  floor.largestBody = group.largestBody;
  site.router().setSessions(population.sessions);
  return floor;
}

// ---- events

std::string eventPayload(std::size_t client, const std::string& expiredAt) {
  return R"({"name":")" + clientName(client) + R"(","password":")" + clientPassword(client) +
         R"(","expired_at":")" + expiredAt + R"(","mac":[")" + macFor(2 * client) + R"(",")" +
         macFor(2 * client + 1) + R"("]})";
}

// ---- one size

class Scenario {
 public:
  explicit Scenario(const Options& options) : options_(options), rows_(options.rowsFile) {}

  void runSize(std::size_t devices) {
    const std::string label = "scenario at " + std::to_string(devices) + " devices: ";
    std::cout << "== " << devices << " devices\n" << std::flush;

    sim::SiteOptions siteOptions;
    siteOptions.peer.threads = 16;
    siteOptions.peer.keepAliveTimeout = 5s;
    sim::Site site(siteOptions);
    const Population population = populate(site, devices);
    e2e::MosquittoBroker broker(e2e::BrokerOptions{.quiet = true});

    if (options_.compareClients > 0) {
      for (int round = 0; round < options_.compareClients; ++round) {
        const double bare = checkExchangesFloor(site, population).seconds;
        const double agentClient = checkExchangesFloor(site, population, true).seconds;
        std::cout << "bare libcurl " << bench::seconds(bare) << ", agent's client "
                  << bench::seconds(agentClient) << "\n"
                  << std::flush;
      }
      return;
    }
    const FetchFloor fetch = clientListFloor(site, 3);
    const double agentClient = checkExchangesFloor(site, population, true).seconds;

    // The floor and the agent's start take turns, so that the machine's
    // drift reaches both; the best of each is kept. The last agent stays for
    // the memory readings and the events.
    const int agentRuns = options_.agentRuns > 0 ? options_.agentRuns : (devices >= 100000 ? 2 : 3);
    StartRun best;
    CheckFloor check;
    std::unique_ptr<e2e::AgentProcess> agent;
    for (int run = 0; run < agentRuns; ++run) {
      agent.reset();
      const CheckFloor floor = checkExchangesFloor(site, population);
      if (run == 0 || floor.seconds < check.seconds) check = floor;
      StartRun measured = measureStart(site, broker, floor.portalRequests, agent);
      site.router().setSessions(population.sessions);
      std::cout << "round " << run + 1 << ": floor " << bench::seconds(floor.seconds)
                << ", agent sync " << bench::seconds(measured.syncSeconds) << ", check "
                << bench::seconds(measured.checkSeconds) << "\n"
                << std::flush;
      if (run == 0 || measured.checkSeconds < best.checkSeconds) best.takeCheck(measured);
      if (run == 0 || measured.syncSeconds < best.syncSeconds)
        best.syncSeconds = measured.syncSeconds;
    }
    const double syncSeconds = best.syncSeconds;
    const double checkSeconds = best.checkSeconds;
    const double agentCheckCpu = best.agentCpu;
    const double simCheckCpu = best.simulatorCpu;
    const std::size_t portalSeen = best.portalRequests;

    const std::string topic = "orv_nas_events/" + site.options().identifier;
    require(broker.waitForSubscription(topic, 60s), "the agent never subscribed", *agent);
    std::this_thread::sleep_for(2s);  // a few purge ticks: steady state
    const double resident = statusBytes(agent->pid(), "VmRSS");
    const double peak = statusBytes(agent->pid(), "VmHWM");
    if (options_.holdSeconds > 0) {
      std::cout << "holding: agent pid " << agent->pid() << "\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::seconds(options_.holdSeconds));
    }

    const std::string bestOf = " (best of " + std::to_string(agentRuns) + ")";
    rows_.add({label + "start-up sync (start to Sync Mac To DB)" + bestOf,
               bench::seconds(syncSeconds),
               "bare libcurl cold fetch of the gzip body (" + bench::mib(fetch.compressedBytes) +
                   " -> " + bench::mib(fetch.bodyBytes) + ") " + bench::seconds(fetch.seconds),
               bench::times(syncSeconds / fetch.seconds), "(none set)", ""});
    rows_.add({label + "check cycle (Sync to Complete Check Auth Status)" + bestOf,
               bench::seconds(checkSeconds),
               "bare libcurl, same exchanges (2 router lists + " +
                   std::to_string(check.portalRequests) + " portal requests), warm " +
                   bench::seconds(check.seconds),
               bench::times(checkSeconds / check.seconds), "<= 1.25x",
               bench::verdict(checkSeconds / check.seconds <= 1.25)});
    rows_.add({label + "same exchanges through the agent's HTTP client",
               bench::seconds(agentClient), "bare libcurl " + bench::seconds(check.seconds),
               bench::times(agentClient / check.seconds), "", ""});
    rows_.add({label + "CPU during the check",
               "agent " + pct(agentCheckCpu, checkSeconds) + ", " +
                   bench::withUnit(best.agentFaults, "") + "page faults",
               "simulator " + pct(simCheckCpu, checkSeconds) + " (during the floor " +
                   pct(check.simulatorCpu, check.childSeconds) + ")",
               "", "", ""});
    if (portalSeen != check.portalRequests)
      std::cout << "note: the agent made " << portalSeen << " portal requests, the floor "
                << check.portalRequests << "\n";
    const double residentGoal = 48.0 * 1024 * 1024;
    const double peakGoal = residentGoal + 1.25 * static_cast<double>(check.largestBody);
    rows_.add({label + "resident memory after the check (VmRSS)", bench::mib(resident), "", "",
               "<= 48 MiB", bench::verdict(resident <= residentGoal)});
    rows_.add({label + "peak resident memory (VmHWM)", bench::mib(peak),
               "largest answer body " + bench::mib(static_cast<double>(check.largestBody)), "",
               "<= " + bench::mib(peakGoal) + " (48 MiB + 1.25x body)",
               bench::verdict(peak <= peakGoal)});

    runEvents(label, site, population, broker, *agent, topic);
  }

  void runIdle() {
    std::cout << "== idle, empty table, " << options_.idleSeconds << " s\n" << std::flush;
    sim::SiteOptions siteOptions;
    siteOptions.peer.threads = 8;
    sim::Site site(siteOptions);
    e2e::MosquittoBroker broker(e2e::BrokerOptions{.quiet = true});
    auto env = site.agentEnvironment(broker.port());
    env["EXECUTE_INTERVAL_MIN"] = "";
    e2e::AgentProcess agent(env, options_.agent);
    require(agent.waitForLine(e2e::logEntryIs("[local][200]Complete Check Auth Status"), 60s),
            "the idle agent never completed its check", agent);
    require(broker.waitForSubscription("orv_nas_events/" + site.options().identifier, 60s),
            "the idle agent never subscribed", agent);
    const double before = processCpuSeconds(agent.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options_.idleSeconds));
    const double used = processCpuSeconds(agent.pid()) - before;
    const double window = secondsSince(start);
    require(agent.running(), "the idle agent ended", agent);
    rows_.add({"idle, empty table: CPU over " + std::to_string(options_.idleSeconds) + " s",
               bench::seconds(used), "wall " + bench::seconds(window),
               bench::fixed(100.0 * used / window, 3, "% of a core"), "<= 0.1% of a core",
               bench::verdict(used / window <= 0.001)});
  }

 private:
  struct StartRun {
    double syncSeconds = 0;
    double checkSeconds = 0;
    double agentCpu = 0;
    double agentFaults = 0;
    double simulatorCpu = 0;
    std::size_t portalRequests = 0;
    void takeCheck(const StartRun& other) {
      checkSeconds = other.checkSeconds;
      agentCpu = other.agentCpu;
      agentFaults = other.agentFaults;
      simulatorCpu = other.simulatorCpu;
      portalRequests = other.portalRequests;
    }
  };

  // Starts the agent (into `agent`) and measures its sync and its check.
  StartRun measureStart(sim::Site& site, const e2e::MosquittoBroker& broker,
                        std::size_t expectedPortalRequests,
                        std::unique_ptr<e2e::AgentProcess>& agent) {
    const std::size_t portalBefore = site.portal().requestCount();
    const std::size_t lanCallsBefore = site.router().callsTo("monitor_lanip/show").size();
    const std::size_t sessionCallsBefore = site.router().callsTo("ppp_online/show").size();
    auto env = site.agentEnvironment(broker.port());
    env["EXECUTE_INTERVAL_MIN"] = "";  // only the start-up check
    const auto started = Clock::now();
    agent = std::make_unique<e2e::AgentProcess>(env, options_.agent);
    const pid_t pid = agent->pid();
    // Where the check's time goes, from what reaches the peers: printed, not
    // judged.
    std::thread timeline([&, started, pid] {
      std::ostringstream line;
      line << "  timeline (s from start):";
      auto mark = [&](const char* what, bool reached) {
        line << " " << what << " " << (reached ? bench::fixed(secondsSince(started), 2) : "-")
             << " (agent cpu " << bench::fixed(processCpuSeconds(pid), 2) << ")";
      };
      mark("lan-list-asked",
           site.router().waitForCallsTo("monitor_lanip/show", lanCallsBefore + 1, kPhaseLimit));
      mark("sessions-asked",
           site.router().waitForCallsTo("ppp_online/show", sessionCallsBefore + 1, kPhaseLimit));
      mark("first-portal", site.portal().waitForRequests(portalBefore + 1, kPhaseLimit));
      mark("last-portal",
           site.portal().waitForRequests(portalBefore + expectedPortalRequests, kPhaseLimit));
      std::cout << line.str() << "\n" << std::flush;
    });
    struct Joiner {
      std::thread& thread;
      ~Joiner() {
        if (thread.joinable()) thread.join();
      }
    } joinTimeline{timeline};
    StartRun run;
    require(agent->waitForLine(e2e::logEntryIs("[local][200]Sync Mac To DB"), kPhaseLimit),
            "the agent never logged its sync", *agent);
    run.syncSeconds = secondsSince(started);
    const auto synced = Clock::now();
    const double agentCpuAtSync = processCpuSeconds(pid);
    const double agentFaultsAtSync = minorFaults(pid);
    const double simAtSync = simulatorCpuSeconds();
    require(
        agent->waitForLine(e2e::logEntryIs("[local][200]Complete Check Auth Status"), kPhaseLimit),
        "the agent never completed its check", *agent);
    run.checkSeconds = secondsSince(synced);
    run.agentCpu = processCpuSeconds(pid) - agentCpuAtSync;
    run.agentFaults = minorFaults(pid) - agentFaultsAtSync;
    run.simulatorCpu = simulatorCpuSeconds() - simAtSync;
    timeline.join();
    run.portalRequests = site.portal().requestCount() - portalBefore;
    return run;
  }

  static std::string pct(double cpu, double wall) {
    return bench::fixed(100.0 * cpu / wall, 0, "% of a core");
  }

  static void require(bool ok, const std::string& what, const e2e::ChildProcess& agent) {
    if (ok) return;
    const auto lines = agent.lines();
    std::cerr << what << "; the agent's last lines:\n";
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
      std::cerr << "  " << lines[i].substr(0, 300) << "\n";
    throw std::runtime_error(what);
  }

  void runEvents(const std::string& label, sim::Site&, const Population& population,
                 const e2e::MosquittoBroker& broker, e2e::AgentProcess& agent,
                 const std::string& topic) {
    // Every event names an existing client with its two MACs (looked up by
    // name, nothing kicked, both stored again); a last one, for a client of
    // its own, marks the end: the handler takes events in order, so when it
    // starts on the marker every event before it has been handled.
    const std::size_t clients = population.devices / 2;
    std::vector<std::string> stream;
    for (std::size_t i = 0; i < options_.events; ++i)
      stream.push_back(eventPayload((i * 7919) % clients, population.expiredAt));
    stream.push_back(R"({"name":"end-marker","password":"m","expired_at":")" +
                     population.expiredAt + R"(","mac":["02:ff:ff:ff:ff:fe"]})");
    const std::size_t messages = stream.size();

    // The anchor: mosquitto_sub on a topic of its own, the same stream.
    const std::string anchorTopic = "bench/anchor";
    double anchorSeconds = 0;
    {
      e2e::ChildProcess subscriber(
          {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-V",
           "mqttv311", "-q", "1", "-i", "bench-anchor", "-t", anchorTopic, "-C",
           std::to_string(messages)},
          {{"PATH", "/usr/bin:/bin"}});
      if (!broker.waitForSubscription(anchorTopic, 30s))
        throw std::runtime_error("mosquitto_sub never subscribed");
      const auto start = Clock::now();
      bench::publishStream(broker.port(), "bench-pub", anchorTopic, stream, kPhaseLimit);
      if (subscriber.waitForExit(kPhaseLimit) != 0)
        throw std::runtime_error("mosquitto_sub did not receive every message");
      anchorSeconds = secondsSince(start);
    }

    const std::size_t from = agent.lines().size();
    const double agentCpu = processCpuSeconds(agent.pid());
    const double simCpu = simulatorCpuSeconds();
    const auto start = Clock::now();
    bench::publishStream(broker.port(), "bench-pub", topic, stream, kPhaseLimit);
    require(agent.waitForLine(
                [](const std::string& line) {
                  return line.find("[mqtt][200]received msg:") != std::string::npos &&
                         line.find("end-marker") != std::string::npos;
                },
                kPhaseLimit, from),
            "the agent never reached the last event", agent);
    const double agentSeconds = secondsSince(start);
    const double agentUsed = processCpuSeconds(agent.pid()) - agentCpu;
    const double simUsed = simulatorCpuSeconds() - simCpu;
    std::size_t received = 0;
    const auto lines = agent.lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      received += lines[i].find("[mqtt][200]received msg:") != std::string::npos;
    if (received < messages)
      throw std::runtime_error("the agent logged " + std::to_string(received) + " of " +
                               std::to_string(messages) + " events");

    const double rate = static_cast<double>(options_.events) / agentSeconds;
    const double anchorRate = static_cast<double>(messages) / anchorSeconds;
    rows_.add({label + std::to_string(options_.events) + " events (1 client, 2 MACs each)",
               bench::withUnit(rate, "ev/s"),
               "mosquitto_sub, same stream " + bench::withUnit(anchorRate, "msg/s"),
               bench::times(rate / anchorRate), ">= 0.5x",
               bench::verdict(rate / anchorRate >= 0.5)});
    rows_.add({label + "CPU while handling events", "agent " + pct(agentUsed, agentSeconds),
               "simulator and log reader " + pct(simUsed, agentSeconds), "", "", ""});
  }

  const Options& options_;
  bench::RowFile rows_;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) != 0) return std::nullopt;
      return arg.substr(prefix.size());
    };
    if (auto v = value("--sizes")) {
      options.sizes.clear();
      std::stringstream list(*v);
      for (std::string item; std::getline(list, item, ',');)
        options.sizes.push_back(std::stoul(item));
    } else if (auto v = value("--events")) {
      options.events = std::stoul(*v);
    } else if (auto v = value("--idle-seconds")) {
      options.idleSeconds = std::stoi(*v);
    } else if (auto v = value("--rows-file")) {
      options.rowsFile = *v;
    } else if (auto v = value("--agent-runs")) {
      options.agentRuns = std::stoi(*v);
    } else if (auto v = value("--hold-seconds")) {
      options.holdSeconds = std::stoi(*v);
    } else if (auto v = value("--compare-clients")) {
      options.compareClients = std::stoi(*v);
    } else if (auto v = value("--agent")) {
      options.agent = *v;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc == 3 && std::strncmp(argv[1], "--exchange-child=", 17) == 0) {
    try {
      return runExchangeChild(argv[1] + 17, std::strcmp(argv[2], "--client=agent") == 0);
    } catch (const std::exception& error) {
      std::cerr << "exchange child: " << error.what() << "\n";
      return 1;
    }
  }
  try {
    const Options options = parse(argc, argv);
    Scenario scenario(options);
    for (std::size_t size : options.sizes) {
      if (size < 20) throw std::invalid_argument("sizes below 20 devices make no scenario");
      scenario.runSize(size);
    }
    if (options.idleSeconds > 0) scenario.runIdle();
  } catch (const std::exception& error) {
    std::cerr << "scenario: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
