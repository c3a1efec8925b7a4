#include "platform/http/http_batch.h"

#include <curl/curl.h>

#include <deque>
#include <optional>

#include "platform/http/http_exchange.h"

namespace nas {

// A multi handle with its connection cache, and the easy handles it last used.
struct HttpBatch::Multi {
  CURLM* handle = nullptr;
  std::vector<CURL*> idleEasy;

  ~Multi() {
    if (handle != nullptr) curl_multi_cleanup(handle);
    for (CURL* easy : idleEasy) curl_easy_cleanup(easy);
  }
};

namespace {

constexpr long kMostIdleSecondsOfAConnectionReused = 1;

// One request of a run, from its start until it is handed back.
struct Transfer {
  HttpRequest request;
  CURL* easy = nullptr;
  std::unique_ptr<HttpExchange> exchange;  // while under way
  std::optional<HttpResult> result;        // once finished
};

}  // namespace

HttpBatch::HttpBatch(HttpClient& client, std::size_t concurrency)
    : client_(client), concurrency_(concurrency < 1 ? 1 : concurrency) {}

HttpBatch::~HttpBatch() = default;

std::unique_ptr<HttpBatch::Multi> HttpBatch::takeMulti() {
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Multi> multi = std::move(idle_.back());
      idle_.pop_back();
      return multi;
    }
  }
  auto multi = std::make_unique<Multi>();
  multi->handle = curl_multi_init();
  if (multi->handle != nullptr) {
    const long most = static_cast<long>(concurrency_);
    curl_multi_setopt(multi->handle, CURLMOPT_MAX_HOST_CONNECTIONS, most);
    curl_multi_setopt(multi->handle, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
    curl_multi_setopt(multi->handle, CURLMOPT_MAXCONNECTS, most);
    curl_multi_setopt(multi->handle, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }
  return multi;
}

void HttpBatch::giveBack(std::unique_ptr<Multi> multi) {
  std::lock_guard<std::mutex> lock(idleMutex_);
  idle_.push_back(std::move(multi));
}

void HttpBatch::run(HttpBatchSource& source) {
  std::unique_ptr<Multi> multi = takeMulti();
  std::deque<std::unique_ptr<Transfer>> unfinished;  // started, not handed back; in start order
  std::size_t inFlight = 0;                          // transfers in the multi handle
  bool ended = false;                                // the source has no more
  bool waiting = false;                              // until the next result is handed back

  auto startHop = [&](Transfer& transfer) {
    if (!transfer.exchange->prepareHop()) return false;
    curl_easy_setopt(transfer.easy, CURLOPT_PRIVATE, &transfer);
    // Wait for a connection that can multiplex rather than open another.
    curl_easy_setopt(transfer.easy, CURLOPT_PIPEWAIT, 1L);
    // A connection left idle since an earlier run has most likely been
    // closed by the server in its own time, and a request written on it
    // just then can be lost rather than sent again: only connections used
    // within the last second are taken up again.
    curl_easy_setopt(transfer.easy, CURLOPT_MAXAGE_CONN, kMostIdleSecondsOfAConnectionReused);
    if (curl_multi_add_handle(multi->handle, transfer.easy) != CURLM_OK) {
      transfer.exchange->hopEnded(CURLE_FAILED_INIT);
      return false;
    }
    return true;
  };
  auto finish = [&](Transfer& transfer) {
    transfer.result = transfer.exchange->finish();
    transfer.exchange.reset();
    multi->idleEasy.push_back(transfer.easy);
    transfer.easy = nullptr;
  };
  auto start = [&](HttpRequest request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    if (multi->handle != nullptr && !multi->idleEasy.empty()) {
      transfer->easy = multi->idleEasy.back();
      multi->idleEasy.pop_back();
    } else if (multi->handle != nullptr) {
      transfer->easy = static_cast<CURL*>(client_.newEasyHandle());
    }
    if (transfer->easy == nullptr) {
      transfer->result = HttpResult();
      transfer->result->error = "cannot create a curl handle";
    } else {
      transfer->exchange =
          std::make_unique<HttpExchange>(client_.settings(), transfer->request, transfer->easy);
      if (transfer->exchange->begin() && startHop(*transfer))
        ++inFlight;
      else
        finish(*transfer);
    }
    unfinished.push_back(std::move(transfer));
  };
  auto handBack = [&] {
    while (!unfinished.empty() && unfinished.front()->result) {
      std::unique_ptr<Transfer> done = std::move(unfinished.front());
      unfinished.pop_front();
      waiting = false;
      source.finished(*done->result);
    }
  };

  while (true) {
    while (!ended && !waiting && inFlight < concurrency_) {
      HttpRequest request;
      const HttpBatchSource::Next next = source.next(unfinished.size(), request);
      if (next == HttpBatchSource::Next::kEnd ||
          (next == HttpBatchSource::Next::kWait && unfinished.empty())) {
        ended = true;
      } else if (next == HttpBatchSource::Next::kWait) {
        waiting = true;
      } else {
        start(std::move(request));
        handBack();
      }
    }
    if (unfinished.empty() && ended) break;
    if (inFlight == 0) continue;  // only after a hand-back, which may let the source go on

    int running = 0;
    curl_multi_perform(multi->handle, &running);
    bool anyEnded = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi->handle, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi->handle, easy);  // `message` is gone from here on
      if (!(transfer->exchange->hopEnded(code) && startHop(*transfer))) {
        finish(*transfer);
        --inFlight;
        anyEnded = true;
      }
    }
    handBack();
    // A transfer waiting for a connection to tell whether it multiplexes is
    // not always woken by the poll when the answer comes (a stall of the
    // whole wait was seen at start-up); a short wait bounds that.
    if (!anyEnded && inFlight > 0) curl_multi_poll(multi->handle, nullptr, 0, 50, nullptr);
  }
  giveBack(std::move(multi));
}

}  // namespace nas
