// The floors the scenario judges the agent against: bare libcurl making the
// agent's exchanges (the client-list fetch cold; the check's router calls
// back to back on warm connections, then its portal requests through a bare
// multi loop as many at once as the agent makes them), run in a child
// process of this program as the agent runs in its own.
//
// Each floor is measured from the calling thread; nothing here is shared.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bare_multi.h"
#include "bench/phase_clock.h"
#include "bench/process_readings.h"
#include "bench/site_population.h"
#include "platform/http/http_batch.h"
#include "platform/http/http_client.h"
#include "platform/http/url_encoding.h"
#include "sim/digest.h"
#include "sim/site.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"

namespace bench {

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
// timed step that starts a new group), "batch=N" (a timed GET that belongs
// with the batch=N steps next to it: they are made N at a time, through the
// bare multi loop or the agent's own batch). The child prints one line per
// timed group: "group SECONDS LARGEST_BODY WIRE_BYTES_OF_LAST CPU_SECONDS".
struct ExchangeStep {
  std::string flags;
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

struct TimedGroup {
  double seconds = 0;
  double cpu = 0;  // the child's own, user and system
  std::size_t largestBody = 0;
  std::size_t wireBytes = 0;
};

inline bool hasFlag(const std::string& flags, const std::string& flag) {
  std::stringstream list(flags);
  for (std::string item; std::getline(list, item, ',');)
    if (item == flag) return true;
  return false;
}

// N of a "batch=N" flag; 0 when the step is made on its own.
inline std::size_t batchConcurrency(const std::string& flags) {
  std::stringstream list(flags);
  for (std::string item; std::getline(list, item, ',');)
    if (item.rfind("batch=", 0) == 0) return std::stoul(item.substr(6));
  return 0;
}

// Hands the agent's batch one GET after another and counts its failures.
class UrlListSource : public nas::HttpBatchSource {
 public:
  explicit UrlListSource(const std::vector<std::string>& urls) : urls_(urls) {}
  Next next(std::size_t, nas::HttpRequest& request) override {
    if (next_ == urls_.size()) return Next::kEnd;
    request = nas::HttpRequest{};
    request.url = urls_[next_++];
    return Next::kStart;
  }
  void finished(const nas::HttpResult& result) override {
    if (!result.ok) ++failures_;
  }
  std::size_t failures() const { return failures_; }

 private:
  const std::vector<std::string>& urls_;
  std::size_t next_ = 0;
  std::size_t failures_ = 0;
};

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

  // GETs of `urls`, `concurrency` at a time.
  void performBatch(const std::vector<std::string>& urls, std::size_t concurrency) {
    if (bare_) {
      bareMultiSeconds(urls, concurrency, caFile_);
      return;
    }
    nas::HttpBatch batch(*agent_, concurrency);
    UrlListSource source(urls);
    batch.run(source);
    if (source.failures() > 0)
      throw std::runtime_error("agent batch: " + std::to_string(source.failures()) + " failed");
  }

 private:
  std::string caFile_;
  bool agentClient_;
  std::unique_ptr<BareCurl> bare_;
  std::unique_ptr<nas::HttpClient> agent_;
};

inline int runExchangeChild(const std::string& scriptFile, bool agentClient) {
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
  double groupCpuStart = 0;
  bool inGroup = false;
  auto close = [&] {
    if (inGroup) {
      groups.back().seconds = secondsSince(groupStart);
      groups.back().cpu = ownCpuSeconds() - groupCpuStart;
    }
    inGroup = false;
  };
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const ExchangeStep& step = steps[at];
    const bool timed = hasFlag(step.flags, "timed") || hasFlag(step.flags, "group") ||
                       batchConcurrency(step.flags);
    if (!timed || hasFlag(step.flags, "group")) close();
    if (hasFlag(step.flags, "fresh")) client.reset();
    if (timed && !inGroup) {
      groups.emplace_back();
      inGroup = true;
      groupCpuStart = ownCpuSeconds();
      groupStart = Clock::now();
    }
    if (const std::size_t concurrency = batchConcurrency(step.flags)) {
      std::vector<std::string> urls;
      for (; at < steps.size() && batchConcurrency(steps[at].flags) == concurrency; ++at)
        urls.push_back(steps[at].url);
      --at;
      client.performBatch(urls, concurrency);
      continue;
    }
    const auto [size, wire] = client.perform(step, &sessKey);
    if (timed) {
      groups.back().largestBody = std::max(groups.back().largestBody, size);
      groups.back().wireBytes = wire;
    }
  }
  close();
  for (const TimedGroup& group : groups)
    std::fprintf(stderr, "group %.6f %zu %zu %.6f\n", group.seconds, group.largestBody,
                 group.wireBytes, group.cpu);
  return 0;
}

// Runs `steps` in a child process and returns its timed groups; the
// simulator's CPU meanwhile, and the child's whole run, go to `simulatorCpu`
// and `childSeconds` when given.
inline std::vector<TimedGroup> runExchanges(const sim::Site& site,
                                            const std::vector<ExchangeStep>& steps,
                                            bool agentClient, double* simulatorCpu = nullptr,
                                            double* childSeconds = nullptr) {
  nas::testing::TempDir dir("nas-bench-floor-");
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
  nas::testing::ChildProcess child({"/proc/self/exe", "--exchange-child=" + scriptFile,
                                    agentClient ? "--client=agent" : "--client=bare"},
                                   {{"PATH", "/usr/bin:/bin"}, {"SSL_CERT_FILE", site.caFile()}});
  const auto status = child.waitForExit(kPhaseLimit);
  child.waitForOutputEnd(std::chrono::seconds(10));
  if (simulatorCpu) *simulatorCpu = simulatorCpuSeconds() - simStart;
  if (childSeconds) *childSeconds = secondsSince(childStart);
  std::vector<TimedGroup> groups;
  for (const std::string& line : child.lines()) {
    TimedGroup group;
    if (std::sscanf(line.c_str(), "group %lf %zu %zu %lf", &group.seconds, &group.largestBody,
                    &group.wireBytes, &group.cpu) == 4)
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
inline FetchFloor clientListFloor(const sim::Site& site, int runs) {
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

// The same fetch made by a process of its own that links libcurl alone
// (cold_fetch_main.cpp), timed from its start to its exit: the floor for a
// program's start-up sync, which pays a process start and libcurl's loading
// as the agent does. The best of `runs`.
inline double freshProcessFetchFloor(const sim::Site& site, int runs) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run)
    best = std::min(best, secondsToExit({NAS_BENCH_COLD_FETCH, site.caFile(),
                                         site.cloud().baseUrl() + "/callback/client",
                                         "Identifier: " + site.options().identifier,
                                         "Access-Key: " + site.options().accessKey},
                                        "the cold fetch process"));
  return best;
}

const char kLanShow[] =
    R"({"action":"show","func_name":"monitor_lanip","param":{"ORDER":"","ORDER_BY":"ip_addr_int","TYPE":"data,total","limit":"0,100000","orderType":"IP"}})";
const char kSessionsShow[] =
    R"({"action":"show","func_name":"ppp_online","param":{"FINDS":"username,name,ip_addr,mac,phone,comment","KEYWORDS":"","ORDER":"","ORDER_BY":"","TYPE":"data,total","limit":"0,100000"}})";

struct CheckFloor {
  double seconds = 0;
  // Its parts: the device list, the session list, the portal requests; and
  // the CPU the client used for each.
  double lanListSeconds = 0;
  double sessionListSeconds = 0;
  double portalSeconds = 0;
  double lanListCpu = 0;
  double sessionListCpu = 0;
  double portalCpu = 0;
  double simulatorCpu = 0;  // over the child's whole run, warm-up included
  double childSeconds = 0;
  std::size_t largestBody = 0;
  std::size_t portalRequests = 0;
};

// The check's exchanges with nothing between them: one login and a request
// to each host first (untimed, so the connections are warm), then the two
// router lists and a portal request for every device that is online and not
// authenticated, `concurrency` of them at a time as the agent makes them.
// The router's sessions are put back afterwards.
inline CheckFloor checkExchangesFloor(sim::Site& site, const Population& population,
                                      std::size_t concurrency, bool agentClient = false) {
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
  steps.push_back({"group", "POST", router + "/Action/call", kLanShow, call});
  steps.push_back({"group", "POST", router + "/Action/call", kSessionsShow, call});
  CheckFloor floor;
  for (std::size_t i = 0; i < population.devices; ++i) {
    if (authenticatedAtStart(i)) continue;
    const bool first = floor.portalRequests++ == 0;
    steps.push_back({(first ? "group," : "") + std::string("batch=") + std::to_string(concurrency),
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
  const std::vector<TimedGroup> groups =
      runExchanges(site, steps, agentClient, &floor.simulatorCpu, &floor.childSeconds);
  if (groups.size() != (floor.portalRequests > 0 ? 3u : 2u))
    throw std::runtime_error("the check's exchanges came back in " + std::to_string(groups.size()) +
                             " parts");
  floor.lanListSeconds = groups[0].seconds;
  floor.lanListCpu = groups[0].cpu;
  floor.sessionListSeconds = groups[1].seconds;
  floor.sessionListCpu = groups[1].cpu;
  if (groups.size() > 2) {
    floor.portalSeconds = groups[2].seconds;
    floor.portalCpu = groups[2].cpu;
  }
  floor.seconds = floor.lanListSeconds + floor.sessionListSeconds + floor.portalSeconds;
  for (const TimedGroup& group : groups)
    floor.largestBody = std::max(floor.largestBody, group.largestBody);
  site.router().setSessions(population.sessions);
  return floor;
}

}  // namespace bench
