// A cloud service that misbehaves on the wire, for fault tests: the HTTPS
// client-list endpoint GET "/callback/client" on 127.0.0.1 with the site's
// test certificate. It answers a normal client list until told to answer
// in one of the faulty ways below (cut off, a Content-Length longer than the
// body, a body far too long, a gzip bomb). The faulty answers carry another
// list, or none, so that an agent that took one for an answer would show it
// in its table.
//
// Has internal synchronization: the mode may be changed and the requests
// counted from any thread while the agent is talking to it. The destructor
// stops the server and joins its thread.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_cloud.h"
#include "sim/gzip.h"
#include "sim/test_ca.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

enum class CloudFault {
  kNone,
  kCutOff,             // half the body, then the connection closes
  kLongContentLength,  // the whole body, announced 4096 bytes longer, then closed
  kHugeBody,           // a valid answer of 200 MiB (an empty list, padded)
  kGzipBomb,           // 200 KiB of gzip that inflates to that same answer
};

class HostileCloud {
 public:
  static constexpr std::size_t kHugeBytes = std::size_t{200} << 20;

  HostileCloud(const sim::TestCertificates& certificates,
               const std::vector<sim::CloudClient>& clients,
               const std::vector<sim::CloudClient>& faultyClients)
      : server_(certificates.serverCertFile.c_str(), certificates.serverKeyFile.c_str()),
        body_(sim::FakeCloud::answerBody("200", clients)),
        faultyBody_(sim::FakeCloud::answerBody("200", faultyClients)) {
    if (!server_.is_valid()) throw std::runtime_error("hostile cloud: bad certificate");
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000);
    // Longer than the agent takes to come back: its second request must not
    // meet a kept-alive connection the server is just closing.
    server_.set_keep_alive_timeout(30);
    server_.Get("/callback/client",
                [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("hostile cloud: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~HostileCloud() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  HostileCloud(const HostileCloud&) = delete;
  HostileCloud& operator=(const HostileCloud&) = delete;

  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void setFault(CloudFault fault) { fault_ = fault; }

  std::size_t requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
  }
  // Answers fully written or given up on (the peer went away, or the fault
  // cut it short).
  bool waitForAnswersEnded(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answersEnded_ >= count; });
  }

  // {"code":200,"data":[],"pad":"xxx..."}, kHugeBytes long: valid JSON, so
  // that an agent that read all of it would empty its table.
  static std::string hugePrefix() { return R"({"code":200,"data":[],"pad":")"; }
  static std::string hugeSuffix() { return R"("})"; }

  // The gzip (RFC 1952) of the huge answer, made once, chunk by chunk.
  static const std::string& gzipBomb() {
    static const std::string bomb = [] {
      sim::GzipWriter gzip(9, 9);
      const std::string prefix = hugePrefix(), suffix = hugeSuffix();
      gzip.write(prefix);
      gzip.writeRepeated('x', kHugeBytes - prefix.size() - suffix.size());
      gzip.write(suffix);
      return gzip.finish();
    }();
    return bomb;
  }

 private:
  void answer(httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      ++requests_;
    }
    changed_.notify_all();
    // A parameter keeps the server from compressing the body by itself.
    const char* type = "application/json; charset=utf-8";
    switch (fault_.load()) {
      case CloudFault::kNone:
        res.set_content(body_, type);
        ended();
        break;
      case CloudFault::kCutOff:
        res.set_content_provider(
            faultyBody_.size(), type,
            [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset == 0) sink.write(faultyBody_.data(), faultyBody_.size() / 2);
              return false;  // closes the connection mid-body
            },
            [this](bool) { ended(); });
        break;
      case CloudFault::kLongContentLength:
        res.set_content_provider(
            faultyBody_.size() + 4096, type,
            [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset == 0) sink.write(faultyBody_.data(), faultyBody_.size());
              return offset == 0;  // then nothing more: closed short
            },
            [this](bool) { ended(); });
        break;
      case CloudFault::kHugeBody:
        res.set_content_provider(
            kHugeBytes, type,
            [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              static const std::string pad(std::size_t{1} << 16, 'x');
              const std::string prefix = hugePrefix(), suffix = hugeSuffix();
              if (offset == 0) return sink.write(prefix.data(), prefix.size());
              const std::size_t padEnd = kHugeBytes - suffix.size();
              if (offset >= padEnd) return sink.write(suffix.data(), suffix.size());
              return sink.write(pad.data(), std::min(pad.size(), padEnd - offset));
            },
            [this](bool) { ended(); });
        break;
      case CloudFault::kGzipBomb:
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzipBomb(), type);
        ended();
        break;
    }
  }

  void ended() {
    {
      std::lock_guard lock(mutex_);
      ++answersEnded_;
    }
    changed_.notify_all();
  }

  httplib::SSLServer server_;
  const std::string body_;
  const std::string faultyBody_;
  std::atomic<CloudFault> fault_{CloudFault::kNone};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t requests_ = 0;
  std::size_t answersEnded_ = 0;
};

}  // namespace nas::testing
