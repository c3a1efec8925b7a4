/*
 * Runs HttpClient against real servers on loopback and compares what the caller gets with what the
 * server saw. Handlers record requests in a RequestLog or a counter, so a test can also prove that
 * nothing was sent. The fixture makes two certificate authorities once and points SSL_CERT_FILE at
 * the first before each test. Because the client reads its environment in its constructor, each
 * test sets the variables first and creates the client afterwards. Servers get their handlers
 * before start(), and logs are declared ahead of the servers that write to them, so they outlive
 * them.
 */
#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/gzip.h"
#include "sim/test_ca.h"
#include "tests/support/environment_guard.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net.h"

namespace nas {
namespace {

using namespace std::chrono_literals;

// Resident memory means nothing under a sanitizer's allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse it in the same condition as the defined() check.
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif
#else
constexpr bool kGlibcMalloc = true;
#endif

using testing::RequestLog;
using testing::SeenRequest;
using testing::TestServer;

// Both spellings of each variable, since the client falls back to the lower-case one when the
// upper-case one is empty.
const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                       "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};

// The lists this is compared with are lower-case and alphabetical. Comparing the whole list fails
// on a header too many as well as on a missing one.
std::vector<std::string> headerNames(const SeenRequest& seen) {
  std::vector<std::string> names;
  for (const auto& header : seen.headers) names.push_back(header.first);
  return names;
}

// Matches the name exactly as the server sent it, and keeps repeated headers apart in arrival
// order.
std::vector<std::string> responseHeaderValues(const HttpResponse& response,
                                              const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : response.headers)
    if (key == name) values.push_back(value);
  return values;
}

// A gzip stream of `zeros` zero bytes, built without holding them in memory.
std::string gzippedZeros(std::size_t zeros) {
  sim::GzipWriter gzip(Z_BEST_COMPRESSION, 9);
  gzip.writeRepeated('\0', zeros);
  return gzip.finish();
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  // The number follows the six characters of "VmRSS:"; atol skips the blanks before it and stops
  // at the unit. If the line is not found the result is 0.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
// so a test takes one reading before the exchange and looks at the rise.
long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The error must be one line and free of what the caller put in the request.
void expectSafeError(const HttpResult& result, const HttpRequest& request) {
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
  EXPECT_EQ(result.error.find('\r'), std::string::npos) << result.error;
  // A request's query and header values must not be empty here: an empty string is found at
  // position 0 of every text and would fail the check.
  if (auto question = request.url.find('?'); question != std::string::npos) {
    EXPECT_EQ(result.error.find(request.url.substr(question + 1)), std::string::npos)
        << result.error;
  }
  for (const auto& header : request.headers)
    EXPECT_EQ(result.error.find(header.second), std::string::npos) << result.error;
}

// Holds the certificates shared by the whole suite and the small builders for servers, options and
// requests that the tests start from.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Each authority gets a directory of its own, so the two sets
  // of files cannot overwrite each other.
  static void SetUpTestSuite() {
    trustedDirectory_ = new nas::testing::TempDir("http-test-");
    otherDirectory_ = new nas::testing::TempDir("http-test-");
    trusted_ = new sim::TestCertificates(sim::makeTestCertificates(trustedDirectory_->path()));
    other_ = new sim::TestCertificates(sim::makeTestCertificates(otherDirectory_->path()));
  }
  static void TearDownTestSuite() {
    // The certificates name files inside the directories, so the directories are deleted after
    // them.
    delete trusted_;
    delete other_;
    delete trustedDirectory_;
    delete otherDirectory_;
  }

  void SetUp() override {
    // The machines point these at the system bundle; the client under test
    // trusts the test CA only.
    environment_.set("SSL_CERT_FILE", trusted_->caFile);
    environment_.set("SSL_CERT_DIR", std::nullopt);
    // A proxy configured on the machine would otherwise take the tests' requests. This has to
    // happen before a test constructs its client, which reads the variables only then.
    for (const char* name : kProxyVariables) environment_.set(name, std::nullopt);
  }

  // Returned as the base class so that TestServer takes a TLS server and a plain one alike. The
  // certificate is the first authority's, so a client with the fixture's environment accepts it.
  static std::unique_ptr<httplib::Server> httpsServer() {
    return std::make_unique<httplib::SSLServer>(trusted_->serverCertFile.c_str(),
                                                trusted_->serverKeyFile.c_str());
  }

  // The limit only keeps a hanging exchange from blocking the suite; tests about time set a
  // shorter one.
  static HttpClient::Options defaults() {
    HttpClient::Options options;
    options.totalTimeout = 30s;
    return options;
  }

  static HttpRequest get(const std::string& url, HttpHeaders headers = {}) {
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    return request;
  }
  static HttpRequest post(const std::string& url, std::string body, HttpHeaders headers = {}) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(body);
    request.headers = std::move(headers);
    return request;
  }

  testing::EnvironmentGuard environment_;
  // Static because SetUpTestSuite runs before any fixture object exists.
  static nas::testing::TempDir* trustedDirectory_;
  static nas::testing::TempDir* otherDirectory_;
  static sim::TestCertificates* trusted_;
  static sim::TestCertificates* other_;
};

nas::testing::TempDir* HttpClientTest::trustedDirectory_ = nullptr;
nas::testing::TempDir* HttpClientTest::otherDirectory_ = nullptr;
sim::TestCertificates* HttpClientTest::trusted_ = nullptr;
sim::TestCertificates* HttpClientTest::other_ = nullptr;

TEST_F(HttpClientTest, GetSendsOnlyItsOwnAndTheCallersHeaders) {
  RequestLog log;
  TestServer server(httpsServer());
  server->Get("/devices", [&](const httplib::Request& request, httplib::Response& response) {
    log.add(request);
    // Two headers of one name must reach the caller as two entries, in this order, and not joined
    // or overwritten.
    response.set_header("Set-Cookie", "a=1; Path=/");
    response.set_header("Set-Cookie", "b=2");
    // Blanks around a header's value are not part of it, so the caller should see "spaced value"
    // alone.
    response.set_header("X-Padded", "  spaced value \t");
    // An unusual status shows that the code is passed on as it came and that ok speaks of the
    // transport only.
    response.status = 203;
    response.set_content("device list", "application/octet-stream");
  });
  server.start();

  HttpClient client(defaults());
  // The "%20" has to arrive as written; the check on the target below would show it decoded or
  // encoded a second time.
  HttpResult result = client.perform(get(server.url("https", "127.0.0.1", "/devices?page=2&x=%20"),
                                         {{"X-Caller", "caller value"}, {"Cookie", "sess=k"}}));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.response.status, 203);
  EXPECT_EQ(result.response.body, "device list");
  EXPECT_EQ(responseHeaderValues(result.response, "Set-Cookie"),
            (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(responseHeaderValues(result.response, "X-Padded"),
            std::vector<std::string>{"spaced value"});

  auto seen = log.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/devices?page=2&x=%20");
  EXPECT_EQ(headerNames(seen[0]), (std::vector<std::string>{"accept-encoding", "cookie", "host",
                                                            "user-agent", "x-caller"}));
  EXPECT_EQ(seen[0].headers.find("accept-encoding")->second, "gzip");
  EXPECT_EQ(seen[0].headers.find("user-agent")->second, "nas-agent/" NAS_AGENT_VERSION);
  EXPECT_EQ(seen[0].headers.find("x-caller")->second, "caller value");
  EXPECT_EQ(seen[0].headers.find("cookie")->second, "sess=k");
}

TEST_F(HttpClientTest, PostSendsTheBodyExactly) {
  RequestLog log;
  TestServer server(httpsServer());
  server->Post("/Action/call", [&](const httplib::Request& request, httplib::Response& response) {
    log.add(request);
    response.set_content("{\"ok\":1}", "application/json");
  });
  server.start();
  HttpClient client(defaults());

  std::string large(2u << 20, 'x');  // large enough for curl to want "Expect: 100-continue"
  // A body handled as a C string would end after 17 bytes; the length and content checks below
  // would both notice.
  large[17] = '\0';
  struct Case {
    const char* name;
    std::string body;
    HttpHeaders headers;
    std::vector<std::string> expectedNames;
  };
  // Beyond the body itself, the name lists check two libcurl habits: a form Content-Type added to
  // a POST that names none, and "Expect" added to a large one. Neither may appear. The empty body
  // still announces its length of 0.
  const std::vector<Case> cases = {
      {"json with content type",
       "{\"func_name\":\"x\"}",
       {{"Content-Type", "application/json"}},
       {"accept-encoding", "content-length", "content-type", "host", "user-agent"}},
      {"no content type unless asked",
       std::string("a\0b", 3),
       {},
       {"accept-encoding", "content-length", "host", "user-agent"}},
      {"empty body", "", {}, {"accept-encoding", "content-length", "host", "user-agent"}},
      {"large body with a NUL, no Expect",
       large,
       {},
       {"accept-encoding", "content-length", "host", "user-agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log collects across all cases, so each one counts from where it started.
    std::size_t before = log.all().size();
    HttpResult result =
        client.perform(post(server.url("https", "127.0.0.1", "/Action/call"), c.body, c.headers));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.response.body, "{\"ok\":1}");
    auto seen = log.all();
    ASSERT_EQ(seen.size(), before + 1);
    const SeenRequest& last = seen.back();
    EXPECT_EQ(last.method, "POST");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 2 MiB of text.
    EXPECT_TRUE(last.body == c.body) << "body of " << last.body.size() << " bytes";
    EXPECT_EQ(headerNames(last), c.expectedNames);
    EXPECT_EQ(last.headers.find("content-length")->second, std::to_string(c.body.size()));
    for (const auto& [name, value] : c.headers) {
      std::string lower = name;
      // The log holds names in lower case. tolower is undefined for negative values, hence the
      // cast through unsigned char.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ASSERT_EQ(last.headers.count(lower), 1u);
      EXPECT_EQ(last.headers.find(lower)->second, value);
    }
  }
}

TEST_F(HttpClientTest, UnverifiedServersAreRefused) {
  TestServer server(httpsServer());
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> served{0};
  server->Get("/", [&](const httplib::Request&, httplib::Response& response) {
    ++served;
    response.set_content("secret", "text/plain");
  });
  server.start();

  struct Case {
    const char* name;
    const char* host;
    std::string trustedCa;
    bool ok;
  };
  // The server and its certificate stay the same; only the trusted authority or the name used to
  // reach it changes. The first case proves that the setup works, so the other two fail for the
  // reason they name.
  const Case cases[] = {
      {"the trusted authority's certificate", "127.0.0.1", trusted_->caFile, true},
      {"signed by another authority", "127.0.0.1", other_->caFile, false},
      // 0.0.0.0 reaches the same loopback server but is not a name in its certificate
      {"name not in the certificate", "0.0.0.0", trusted_->caFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's SSL_CERT_FILE for this case. The client is built after it and keeps
    // what it read.
    testing::EnvironmentGuard env;
    env.set("SSL_CERT_FILE", c.trustedCa);
    HttpClient client(defaults());
    const int servedBefore = served.load();
    HttpRequest request = get(server.url("https", c.host, "/?key=abcdef"));
    HttpResult result = client.perform(request);
    if (c.ok) {
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.response.body, "secret");
      EXPECT_EQ(served.load(), servedBefore + 1);
    } else {
      expectSafeError(result, request);
      // The handler must not have run: the exchange has to end in the TLS handshake, before the
      // request with its key is written.
      EXPECT_EQ(served.load(), servedBefore);
      EXPECT_TRUE(result.response.body.empty());
    }
  }
}

TEST_F(HttpClientTest, RedirectsChangeOrKeepTheMethodByStatus) {
  RequestLog log;
  TestServer server(httpsServer());
  // The status to answer with is in the path: "/redirect/307" captures "307". One handler serves
  // both methods, and it does not log, so only arrivals at the target are counted.
  auto redirect = [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    response.set_header("Location", "/target");
    response.set_header("X-Hop", "1");
  };
  server->Get(R"(/redirect/(\d+))", redirect);
  server->Post(R"(/redirect/(\d+))", redirect);
  auto target = [&](const httplib::Request& request, httplib::Response& response) {
    log.add(request);
    response.set_content("arrived", "application/octet-stream");
  };
  server->Get("/target", target);
  server->Post("/target", target);
  server.start();
  HttpClient client(defaults());

  struct Case {
    int status;
    const char* expectedMethod;
    bool bodyKept;
  };
  // The request is a POST each time. The first three statuses turn it into a GET and drop the
  // body; 307 and 308 repeat it unchanged.
  const Case cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  const std::string body = "user=alice&mac=AA";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::size_t before = log.all().size();
    HttpResult result = client.perform(
        post(server.url("https", "127.0.0.1", "/redirect/" + std::to_string(c.status)), body,
             {{"Content-Type", "application/x-www-form-urlencoded"}}));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.response.body, "arrived");
    EXPECT_TRUE(responseHeaderValues(result.response, "X-Hop").empty())
        << "headers must be the final answer's";
    auto seen = log.all();
    // Exactly one arrival: the target was neither missed nor asked twice.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.expectedMethod);
    EXPECT_EQ(seen.back().body, c.bodyKept ? body : "");
    // A dropped body must take its Content-Length along, or the GET would announce bytes that
    // never come.
    EXPECT_EQ(seen.back().headers.count("content-length"), c.bodyKept ? 1u : 0u);
  }
}

TEST_F(HttpClientTest, AtMostTenRedirectsAreFollowed) {
  TestServer server(httpsServer());
  server->Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    // The path counts down, so "/hop/N" answers with N redirects before the final "end". "/hop/2"
    // goes to "/hop/1", then "/hop/0".
    int left = std::stoi(request.matches[1]);
    if (left == 0) {
      response.set_content("end", "application/octet-stream");
      return;
    }
    response.status = 302;
    response.set_header("Location", "/hop/" + std::to_string(left - 1));
  });
  server.start();
  HttpClient client(defaults());

  // The two sides of the limit: 10 redirects are followed to the end, and the eleventh fails the
  // exchange.
  HttpResult ten = client.perform(get(server.url("https", "127.0.0.1", "/hop/10")));
  ASSERT_TRUE(ten.ok) << ten.error;
  EXPECT_EQ(ten.response.body, "end");

  HttpRequest request = get(server.url("https", "127.0.0.1", "/hop/11"));
  HttpResult eleven = client.perform(request);
  expectSafeError(eleven, request);
  EXPECT_NE(eleven.error.find("redirect"), std::string::npos) << eleven.error;
}

// What the caller meant for one peer (its headers, the Cookie above all,
// and its body) never reaches another: a redirect to another origin fails,
// or, where the request allows it, is followed without them; a redirect from
// https to http always fails.
TEST_F(HttpClientTest, RedirectsKeepTheCallersHeadersAndBodyWithinTheOrigin) {
  RequestLog log;
  RequestLog plainLog;
  TestServer server(httpsServer());
  TestServer otherPort(httpsServer());
  TestServer plain(std::make_unique<httplib::Server>());
  // Builds a handler that notes each arrival in the given log. The log is captured by reference
  // and has to outlive the server.
  auto landing = [](RequestLog& into) {
    return [&into](const httplib::Request& request, httplib::Response& response) {
      into.add(request);
      response.set_content("landed", "application/octet-stream");
    };
  };
  // The destination is a function, called when a request arrives. Handlers are registered before
  // the servers start, and this way a URL with a server's port is put together only once they are
  // running.
  auto redirectTo = [](std::function<std::string()> where) {
    return [where](const httplib::Request&, httplib::Response& response) {
      response.status = 307;
      response.set_header("Location", where());
    };
  };
  server->Post("/to-same-origin", redirectTo([] { return "/landing"; }));
  server->Post("/to-other-host",
               redirectTo([&] { return server.url("https", "localhost", "/landing?k=v"); }));
  server->Post("/to-other-port",
               redirectTo([&] { return otherPort.url("https", "127.0.0.1", "/landing"); }));
  server->Post("/to-http", redirectTo([&] { return plain.url("http", "127.0.0.1", "/landing"); }));
  server->Post("/landing", landing(log));
  // Both TLS servers write to one log; the Host header tells which of them was reached.
  otherPort->Post("/landing", landing(log));
  plain->Post("/to-https",
              redirectTo([&] { return server.url("https", "127.0.0.1", "/landing"); }));
  plain->Post("/landing", landing(plainLog));
  server.start();
  otherPort.start();
  plain.start();
  HttpClient client(defaults());

  struct Case {
    std::string url;
    bool followOtherOrigins;
    std::string refusal;  // "" when the landing is reached
    std::string landedAt;
    bool ownKept;
  };
  // Written without the "?k=v" of the actual redirect, because an error text must not hold a
  // query.
  const std::string otherHost = server.url("https", "localhost", "/landing");
  // Each destination is tried with the permission off and on. It makes no difference within the
  // origin, nor from https to http, which is refused both times. For another host, port or a step
  // up to https it decides between an error and a request without the caller's own parts.
  const Case cases[] = {
      {server.url("https", "127.0.0.1", "/to-same-origin"), false, "",
       "127.0.0.1:" + std::to_string(server.port()), true},
      {server.url("https", "127.0.0.1", "/to-same-origin"), true, "",
       "127.0.0.1:" + std::to_string(server.port()), true},
      {server.url("https", "127.0.0.1", "/to-other-host"), false,
       "redirect to another origin refused: " + otherHost, "", false},
      {server.url("https", "127.0.0.1", "/to-other-host"), true, "",
       "localhost:" + std::to_string(server.port()), false},
      {server.url("https", "127.0.0.1", "/to-other-port"), false,
       "redirect to another origin refused: " + otherPort.url("https", "127.0.0.1", "/landing"), "",
       false},
      {server.url("https", "127.0.0.1", "/to-other-port"), true, "",
       "127.0.0.1:" + std::to_string(otherPort.port()), false},
      {server.url("https", "127.0.0.1", "/to-http"), false,
       "redirect from https to http refused: " + plain.url("http", "127.0.0.1", "/landing"), "",
       false},
      {server.url("https", "127.0.0.1", "/to-http"), true,
       "redirect from https to http refused: " + plain.url("http", "127.0.0.1", "/landing"), "",
       false},
      {plain.url("http", "127.0.0.1", "/to-https"), false,
       "redirect to another origin refused: " + server.url("https", "127.0.0.1", "/landing"), "",
       false},
      {plain.url("http", "127.0.0.1", "/to-https"), true, "",
       "127.0.0.1:" + std::to_string(server.port()), false},
  };
  const std::string body = "user=alice&secret=s3cret";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.followOtherOrigins ? " (following other origins)" : ""));
    std::size_t before = log.all().size();
    HttpRequest request =
        post(c.url, body, {{"Cookie", "sess=router-session"}, {"X-Own", "own-value"}});
    request.followRedirectsToOtherOrigins = c.followOtherOrigins;
    HttpResult result = client.perform(request);
    auto seen = log.all();
    if (!c.refusal.empty()) {
      expectSafeError(result, request);
      EXPECT_EQ(result.error, c.refusal);
      // A refused redirect must not have touched the destination at all.
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.response.body, "landed");
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");  // 307 keeps the method
    EXPECT_EQ(seen.back().headers.find("host")->second, c.landedAt);
    // The caller's headers travel only within the origin. Elsewhere the request still arrives as a
    // POST, but without them and with an empty body.
    EXPECT_EQ(seen.back().headers.count("cookie"), c.ownKept ? 1u : 0u);
    EXPECT_EQ(seen.back().headers.count("x-own"), c.ownKept ? 1u : 0u);
    EXPECT_EQ(seen.back().body, c.ownKept ? body : "");
  }
  // The plain server's landing page would be reached only by going from https to http.
  EXPECT_TRUE(plainLog.all().empty());
}

// Each hop answers within the limit, but all of them together do not.
TEST_F(HttpClientTest, RedirectsShareTheExchangesTimeLimit) {
  std::atomic<int> hops{0};
  TestServer server(httpsServer());
  server->Get(R"(/slow/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
    // Counted before the sleep, so a request that the client gives up on is included.
    ++hops;
    std::this_thread::sleep_for(300ms);  // a slow peer, not a wait for anything
    int left = std::stoi(request.matches[1]);
    if (left == 0) {
      response.set_content("end", "application/octet-stream");
      return;
    }
    response.status = 302;
    response.set_header("Location", "/slow/" + std::to_string(left - 1));
  });
  server.start();
  HttpClient::Options options;
  // "/slow/9" takes ten answers of 300 ms, 3 s in all. One answer fits well within 1 s, so a limit
  // that started anew at each hop would never strike.
  options.totalTimeout = 1s;
  HttpClient client(options);

  HttpRequest request = get(server.url("https", "127.0.0.1", "/slow/9"));
  HttpResult result = client.perform(request);
  expectSafeError(result, request);
  // The chain was cut short and did not run to its end before the failure was reported.
  EXPECT_LT(hops.load(), 10);
}

TEST_F(HttpClientTest, GzipAnswersArriveDecompressed) {
  // Some 5 MiB inflated from far less: the body outgrows its memory many
  // times over, the last few times into mappings of its own.
  std::string text;
  for (int i = 0; i < 160000; ++i) text += "{\"mac\":\"AA-BB-CC-DD-EE-" + std::to_string(i) + "\"}";
  // The length counts all 18 bytes. Without it the string would end at its first byte, which is
  // NUL.
  const std::string binary = std::string("\x00\x01\x02 pre-compressed", 18);
  TestServer server(httpsServer());
  server->Get("/json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(text, "application/json");  // httplib gzips this itself
  });
  server->Get("/pre", [&](const httplib::Request&, httplib::Response& response) {
    // This answer is compressed by the handler itself, which has to name the encoding for the
    // client to undo it.
    response.set_header("Content-Encoding", "gzip");
    response.set_content(sim::gzipCompress(binary, Z_BEST_COMPRESSION), "application/octet-stream");
  });
  server.start();
  HttpClient client(defaults());

  struct Case {
    const char* path;
    // References, so the large text is not copied; both strings outlive the array.
    const std::string& expected;
  };
  const Case cases[] = {{"/json", text}, {"/pre", binary}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResult result = client.perform(get(server.url("https", "127.0.0.1", c.path)));
    ASSERT_TRUE(result.ok) << result.error;
    // The header stays as the server sent it even though the body has been decompressed, so a
    // caller must not take it as a sign that work is left.
    EXPECT_EQ(responseHeaderValues(result.response, "Content-Encoding"),
              std::vector<std::string>{"gzip"});
    EXPECT_TRUE(result.response.body == c.expected);
  }
}

TEST_F(HttpClientTest, AnswerIsReceivedIntoTheCallersBufferWithoutItsOldContents) {
  // 100 KiB fits into the 1 MiB buffers below and not into the one of 64 bytes.
  const std::string answer(100 * 1024, 'a');
  TestServer server(httpsServer());
  server->Get("/answer", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(answer, "application/octet-stream");
  });
  // A redirect with a body of its own: those bytes must not end up in front of the final answer in
  // the caller's buffer.
  server->Get("/hop", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/answer", 302);
    response.set_content("a redirect's own body", "text/plain");
  });
  server.start();
  HttpClient client(defaults());

  struct Case {
    const char* path;
    std::size_t capacity;
    bool sameMemory;  // false: too small, the answer needs memory of its own
  };
  const Case cases[] = {
      {"/answer", 1u << 20, true}, {"/hop", 1u << 20, true}, {"/answer", 64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " into " + std::to_string(c.capacity));
    std::string buffer = "what an earlier answer left";
    buffer.reserve(c.capacity);
    // Noted before the move. Moving a string of this capacity hands over its memory, so an
    // unchanged address at the end means that the answer was written in place.
    const char* memory = buffer.data();
    HttpResult result =
        client.perform(get(server.url("https", "127.0.0.1", c.path)), std::move(buffer));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.response.body == answer);
    EXPECT_EQ(result.response.body.data() == memory, c.sameMemory);
  }
}

TEST_F(HttpClientTest, BodyLargerThanTheCapFails) {
  TestServer server(httpsServer());
  server->Get(R"(/bytes/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(std::string(std::stoul(request.matches[1]), 'b'),
                         "application/octet-stream");
  });
  // 1000 zeros compress to a small fraction of that, so these two answers are far below the cap on
  // the wire. Only counting the decompressed bytes tells them apart.
  server->Get("/gzip/1000", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Encoding", "gzip");
    response.set_content(gzippedZeros(1000), "application/octet-stream");
  });
  server->Get("/gzip/1001", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Encoding", "gzip");
    response.set_content(gzippedZeros(1001), "application/octet-stream");
  });
  server.start();
  HttpClient::Options options = defaults();
  options.maxBodyBytes = 1000;
  HttpClient client(options);

  struct Case {
    const char* path;
    bool ok;
  };
  // The cap is inclusive: 1000 bytes pass and 1001 fail, plain or compressed. The answer of 300000
  // bytes goes far past it.
  const Case cases[] = {
      {"/bytes/1000", true}, {"/bytes/1001", false}, {"/bytes/300000", false},
      {"/gzip/1000", true},  {"/gzip/1001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = get(server.url("https", "127.0.0.1", c.path));
    HttpResult result = client.perform(request);
    if (c.ok) {
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.response.body.size(), 1000u);
    } else {
      expectSafeError(result, request);
      EXPECT_EQ(result.error, "answer body larger than 1000 bytes");
      // What had arrived before the cap was hit is not handed to the caller as if it were an
      // answer.
      EXPECT_TRUE(result.response.body.empty());
    }
  }
}

TEST_F(HttpClientTest, GzipBombFailsWithoutTakingTheMemory) {
  constexpr std::size_t kInflated = 256u << 20;
  const std::string bomb = gzippedZeros(kInflated);
  // The test is only meaningful if the stream is tiny beside its content; otherwise the transfer
  // itself would account for the memory.
  ASSERT_LT(bomb.size(), 2u << 20);
  TestServer server(httpsServer());
  server->Get("/bomb", [&](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Encoding", "gzip");
    response.set_content(bomb, "application/octet-stream");
  });
  server.start();
  HttpClient::Options options = defaults();
  options.maxBodyBytes = 1u << 20;
  HttpClient client(options);

  // Read after the stream has been built and the server started, so their memory is already in the
  // mark and only the exchange can raise it.
  const long peakBefore = peakResidentKiB();
  HttpRequest request = get(server.url("https", "127.0.0.1", "/bomb"));
  HttpResult result = client.perform(request);
  expectSafeError(result, request);
  EXPECT_EQ(result.error, "answer body larger than 1048576 bytes");
  // Buffering the inflated answer would have raised the peak by 256 MiB.
  EXPECT_LT(peakResidentKiB() - peakBefore, 64L << 10);
}

// A peer that announces 64 MiB and sends one byte must not make the client
// hold 64 MiB per exchange: the body grows only as bytes arrive.
TEST_F(HttpClientTest, AnnouncedLengthCommitsNoMemoryBeforeTheBytesCome) {
  if (!kGlibcMalloc) GTEST_SKIP() << "resident memory means nothing under a sanitizer's allocator";
  constexpr std::size_t kClaimed = 64u << 20;
  constexpr int kAtOnce = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  TestServer server(httpsServer());
  server->Get("/claim", [&](const httplib::Request&, httplib::Response& response) {
    // Announces the full 64 MiB as the length while the provider decides what is sent. Its first
    // call, at offset 0, writes one byte and reports the start. The next one holds the connection
    // open until the test releases it.
    response.set_content_provider(kClaimed, "application/octet-stream",
                                  [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) {
                                      sink.write("x", 1);
                                      std::lock_guard lock(mutex);
                                      ++started;
                                      changed.notify_all();
                                      return true;
                                    }
                                    std::unique_lock lock(mutex);
                                    // Bounded, so that a failing test ends instead of hanging in a
                                    // server thread.
                                    changed.wait_for(lock, 20s, [&] { return release; });
                                    return false;  // cut off: the claim was a lie
                                  });
  });
  server.start();
  HttpClient client(defaults());

  const long before = residentKiB();
  std::vector<std::thread> exchanges;
  std::atomic<int> failed{0};
  for (int i = 0; i < kAtOnce; ++i)
    exchanges.emplace_back([&] {
      // Each exchange has to fail, because the connection closes long before the announced length
      // has arrived.
      if (!client.perform(get(server.url("https", "127.0.0.1", "/claim"))).ok) ++failed;
    });
  {
    std::unique_lock lock(mutex);
    // Not an ASSERT: leaving the test here would destroy threads that are still joinable, and that
    // ends the process.
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return started == kAtOnce; }));
  }
  // Each byte sent has reached its exchange by the time resident memory
  // settles; the memory mapped ahead for 8 claims (512 MiB) would be there.
  long most = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  // The readings are in KiB, so the loop stops early at a growth of 256 MiB, where the outcome is
  // settled. The largest value is kept, as a short peak counts too.
  while (std::chrono::steady_clock::now() < until && most < (256L << 10)) {
    most = std::max(most, residentKiB() - before);
    std::this_thread::sleep_for(20ms);
  }
  {
    // Set under the mutex, so a handler that has just checked the flag and is about to wait cannot
    // miss the notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (std::thread& exchange : exchanges) exchange.join();
  EXPECT_EQ(failed.load(), kAtOnce);
  // 32 MiB in all leaves each of the eight exchanges 4 MiB for its buffers, against the 64 MiB
  // that its peer announced.
  EXPECT_LT(most, 32L << 10) << "resident memory grew by " << most << " KiB";
}

// An answer nobody reads is read and dropped: nothing of it is held, and an
// honest large one still counts as answered.
TEST_F(HttpClientTest, BodyNotKeptIsDroppedAsItComes) {
  const std::string answer(3u << 20, 'p');
  TestServer server(httpsServer());
  server->Get("/portal", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(answer, "text/html");
  });
  server.start();
  HttpClient::Options options = defaults();
  // The client copies its options, so the lower cap set further down applies only to the second
  // client. This one has the default of 64 MiB, which 3 MiB does not reach.
  HttpClient client(options);
  HttpRequest request = get(server.url("https", "127.0.0.1", "/portal"));
  request.keepBody = false;
  HttpResult result = client.perform(request);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.response.status, 200);
  EXPECT_TRUE(result.response.body.empty());
  // The capacity of a fresh string means that no memory was taken for the body, not merely that it
  // was cleared afterwards.
  EXPECT_EQ(result.response.body.capacity(), std::string().capacity());

  // Dropped bytes still count towards the cap, so a caller that ignores the body is not kept
  // reading without end.
  options.maxBodyBytes = 1u << 20;
  HttpClient capped(options);
  result = capped.perform(request);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "answer body larger than 1048576 bytes");
}

TEST_F(HttpClientTest, TotalTimeoutEndsAnExchangeNobodyAnswers) {
  // Listening but never accepting: the kernel completes the handshake and the
  // request then waits for an answer that never comes.
  nas::testing::SilentListener listener(8);
  const std::string base = "127.0.0.1:" + std::to_string(listener.port());

  HttpClient::Options options = defaults();
  options.totalTimeout = 300ms;
  HttpClient client(options);
  // Over http the request goes out and no answer comes; over https the TLS handshake already waits
  // for its first reply. The one limit has to cover both.
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    HttpRequest request = get(std::string(scheme) + "://" + base + "/?token=zzzz1234");
    HttpResult result = client.perform(request);
    expectSafeError(result, request);
    // Where the limit strikes (connecting, or the TLS handshake on a slow
    // machine) decides curl's wording.
    EXPECT_TRUE(result.error.find("timed out") != std::string::npos ||
                result.error.find("timeout") != std::string::npos)
        << result.error;
  }
}

TEST_F(HttpClientTest, ConnectionIsReusedAcrossSequentialRequests) {
  TestServer server(httpsServer());
  server->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "application/octet-stream");
  });
  server->Post("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "application/octet-stream");
  });
  server.start();
  HttpClient client(defaults());
  for (int i = 0; i < 20; ++i) {
    // Even rounds are GETs and odd ones POSTs, so the handle changes method every time and must
    // still keep its connection.
    HttpRequest request = i % 2 ? post(server.url("https", "127.0.0.1", "/"), "x")
                                : get(server.url("https", "127.0.0.1", "/"));
    HttpResult result = client.perform(request);
    ASSERT_TRUE(result.ok) << result.error;
  }
  // Each call returns its handle to the pool before the next one begins, so all twenty use the
  // same handle and the one connection it opened.
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  TestServer server(httpsServer());
  server->Get(R"(/echo/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("n=" + std::string(request.matches[1]), "application/octet-stream");
  });
  server.start();
  HttpClient client(defaults());

  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        // A number no other request uses: thread 3, round 7 asks for 3007. An answer delivered to
        // the wrong thread would therefore not match.
        std::string n = std::to_string(t * 1000 + i);
        HttpResult result = client.perform(get(server.url("https", "127.0.0.1", "/echo/" + n)));
        // Successes are counted in an atomic and judged once, after all threads have been joined.
        if (result.ok && result.response.body == "n=" + n) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kRequestsEach);
  // One pooled handle per thread at most, each keeping its connection.
  EXPECT_LE(server.connectionCount(), static_cast<std::size_t>(kThreads));
}

TEST_F(HttpClientTest, ProxyIsChosenFromTheEnvironment) {
  // Proxies answer absolute-form requests themselves, so nothing leaves
  // loopback. "Direct" targets are plain http on 127.0.0.1, named either by a
  // loopback name or by 0.0.0.0, which the kernel routes to loopback but which
  // is not a loopback name to the proxy rules.
  RequestLog proxyALog, proxyBLog, directLog;
  TestServer proxyA(std::make_unique<httplib::Server>());
  TestServer proxyB(std::make_unique<httplib::Server>());
  TestServer direct(std::make_unique<httplib::Server>());
  // Every server answers any path with its own name, so the body alone tells who was asked.
  auto answer = [](RequestLog& log, const char* name) {
    return [&log, name](const httplib::Request& request, httplib::Response& response) {
      log.add(request);
      response.set_content(name, "application/octet-stream");
    };
  };
  proxyA->Get(".*", answer(proxyALog, "proxy A"));
  proxyB->Get(".*", answer(proxyBLog, "proxy B"));
  direct->Get(".*", answer(directLog, "direct"));
  proxyA.start();
  proxyB.start();
  direct.start();
  const std::string a = "http://127.0.0.1:" + std::to_string(proxyA.port());
  const std::string b = "http://127.0.0.1:" + std::to_string(proxyB.port());
  const std::string directPort = std::to_string(direct.port());

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> variables;
    std::string url;
    const char* expectedBody;
  };
  // Names under ".invalid" never resolve, so an answer for "router.invalid" can only have come
  // through a proxy. For the direct cases the proxies named are running and would answer, which
  // makes a wrong choice show as a wrong body.
  const std::vector<Case> cases = {
      {"HTTP_PROXY", {{"HTTP_PROXY", a}}, "http://router.invalid/Action/call?x=1", "proxy A"},
      {"http_proxy when HTTP_PROXY is empty",
       {{"HTTP_PROXY", ""}, {"http_proxy", b}},
       "http://router.invalid/Action/call",
       "proxy B"},
      {"HTTP_PROXY wins over http_proxy",
       {{"HTTP_PROXY", a}, {"http_proxy", b}},
       "http://router.invalid/",
       "proxy A"},
      {"HTTP_PROXY wins over ALL_PROXY",
       {{"HTTP_PROXY", a}, {"ALL_PROXY", b}, {"all_proxy", b}},
       "http://router.invalid/",
       "proxy A"},
      {"ALL_PROXY is never used",
       {{"ALL_PROXY", a}, {"all_proxy", b}},
       "http://0.0.0.0:" + directPort + "/",
       "direct"},
      {"HTTPS_PROXY is not for http",
       {{"HTTPS_PROXY", a}, {"https_proxy", b}},
       "http://0.0.0.0:" + directPort + "/",
       "direct"},
      {"NO_PROXY",
       {{"HTTP_PROXY", a}, {"NO_PROXY", "0.0.0.0"}},
       "http://0.0.0.0:" + directPort + "/",
       "direct"},
      {"no_proxy when NO_PROXY is empty",
       {{"HTTP_PROXY", a}, {"NO_PROXY", ""}, {"no_proxy", "other.test,0.0.0.0"}},
       "http://0.0.0.0:" + directPort + "/",
       "direct"},
      {"127.0.0.1 never proxied",
       {{"HTTP_PROXY", a}, {"http_proxy", b}, {"ALL_PROXY", b}},
       "http://127.0.0.1:" + directPort + "/",
       "direct"},
      {"localhost never proxied",
       {{"HTTP_PROXY", a}, {"http_proxy", b}, {"ALL_PROXY", b}},
       "http://localhost:" + directPort + "/",
       "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Applied on top of the cleared variables from SetUp. The client is made inside the loop
    // because it picks its proxies when it is constructed.
    testing::EnvironmentGuard env;
    for (const auto& [name, value] : c.variables) env.set(name, value);
    HttpClient client(defaults());
    std::size_t aBefore = proxyALog.all().size(), bBefore = proxyBLog.all().size();
    HttpResult result = client.perform(get(c.url));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.response.body, c.expectedBody);
    const std::string body = c.expectedBody;
    // Both logs are checked in every case, so a request that also went to the other proxy, or to
    // one when it should have gone direct, is noticed.
    EXPECT_EQ(proxyALog.all().size(), aBefore + (body == "proxy A" ? 1 : 0));
    EXPECT_EQ(proxyBLog.all().size(), bBefore + (body == "proxy B" ? 1 : 0));
    if (body != "direct") {
      auto seen = body == "proxy A" ? proxyALog.all() : proxyBLog.all();
      EXPECT_EQ(seen.back().target, c.url);  // absolute form: the proxy was asked for it
      // The Host header names the destination, not the proxy that the connection goes to.
      EXPECT_EQ(seen.back().headers.find("host")->second, "router.invalid");
    }
  }
}

TEST_F(HttpClientTest, RequestsThatCannotBeBuiltFailWithoutTraffic) {
  TestServer server(httpsServer());
  std::atomic<int> served{0};
  server->Get(".*", [&](const httplib::Request&, httplib::Response&) { ++served; });
  server.start();
  HttpClient client(defaults());

  // Written out as it stands, the value would become two header lines. In the next request the
  // colon would move the end of the name.
  HttpRequest lineBreak = get(server.url("https", "127.0.0.1", "/"), {{"X-A", "v\r\nX-B: w"}});
  HttpRequest badName = get(server.url("https", "127.0.0.1", "/"), {{"X:A", "v"}});
  HttpRequest method = get(server.url("https", "127.0.0.1", "/"));
  method.method = "DELETE";
  HttpRequest relative = get("/Action/login");
  HttpRequest ftp = get("ftp://127.0.0.1/file");
  // Three of the five point at the running server with a valid URL and differ only in the faulty
  // part, so the count of 0 shows that they were stopped before sending.
  for (const HttpRequest* request : {&lineBreak, &badName, &method, &relative, &ftp}) {
    SCOPED_TRACE(request->url);
    HttpResult result = client.perform(*request);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(HttpClientTest, ConnectionFailureTextIsOneSafeLine) {
  HttpClient client(defaults());
  // Both the query and the cookie carry a distinctive value for expectSafeError to look for in the
  // text.
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(nas::testing::freePort()) +
                                "/webradius?password=hunter22",
                            {{"Cookie", "sess=topsecret"}});
  HttpResult result = client.perform(request);
  expectSafeError(result, request);
  // Leaving out the query must not leave out the peer: the text still says where the connection
  // failed.
  EXPECT_NE(result.error.find("127.0.0.1"), std::string::npos) << result.error;
}

TEST(IsValidHttpUrlTest, AcceptsOnlyAbsoluteHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool valid;
  };
  // An upper-case scheme passes because libcurl reports it in lower case. The rejected ones cover
  // a missing scheme or host, a scheme other than http and https, an unclosed bracket, a space in
  // the host, and a port above 65535.
  const Case cases[] = {
      {"https://api.cloud.example/callback/client?nas=1", true},
      {"http://192.168.0.1/Action/login", true},
      {"http://192.168.0.1:8080", true},
      {"HTTPS://Portal.Example/webradius", true},
      {"http://[::1]:80/", true},
      {"", false},
      {"not a url", false},
      {"/Action/login", false},
      {"192.168.0.1/Action/login", false},
      {"ftp://x/y", false},
      {"file:///etc/passwd", false},
      {"http://[::1", false},
      {"http://", false},
      {"http://a b/", false},
      {"http://x:99999/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isValidHttpUrl(c.url), c.valid);
  }
}

}  // namespace
}  // namespace nas
