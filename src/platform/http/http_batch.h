// Many HTTP requests at once over one libcurl multi handle: up to a fixed
// number in flight, on persistent connections (HTTP/2 multiplexed where the
// server offers it), each sent with its client's defaults, redirect rules,
// time limit and body cap (see http_client.h).
//
// The caller feeds the requests one at a time as slots come free and learns
// their results in the order they were started, each as soon as it and every
// earlier one have finished. Connections stay open through a run; one left
// idle for more than a second (between two runs) is not taken up again.
//
// Thread-safe: run() may be called from several threads at once; each run
// drives a multi handle of its own (kept for a later run when it ends), and
// calls its source only on the calling thread. Not copyable. The client
// must outlive the batch.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/http_client.h"

namespace nas {

// What a run asks for its requests and tells of their results.
class HttpBatchSource {
 public:
  enum class Next {
    kStart,  // `request` is filled in: start it
    kWait,   // start nothing now; ask again once another result is handed back
    kEnd,    // no more requests in this run
  };

  virtual ~HttpBatchSource() = default;
  // Called whenever fewer than the concurrency are in flight; `unfinished`
  // counts the requests started and not yet handed back. kWait is only
  // honoured while some are unfinished; otherwise the run ends.
  virtual Next next(std::size_t unfinished, HttpRequest& request) = 0;
  // Called once for each started request, in start order.
  virtual void finished(const HttpResult& result) = 0;
};

class HttpBatch {
 public:
  // `concurrency` of 1 or more: requests in flight at once, and connections
  // to one host.
  HttpBatch(HttpClient& client, std::size_t concurrency);
  ~HttpBatch();
  HttpBatch(const HttpBatch&) = delete;
  HttpBatch& operator=(const HttpBatch&) = delete;

  // Starts the source's requests until it has no more, and returns once
  // every started one has been handed back.
  void run(HttpBatchSource& source);

  std::size_t concurrency() const { return concurrency_; }

 private:
  struct Multi;
  std::unique_ptr<Multi> takeMulti();
  void giveBack(std::unique_ptr<Multi> multi);

  HttpClient& client_;
  const std::size_t concurrency_;
  std::mutex idleMutex_;
  std::vector<std::unique_ptr<Multi>> idle_;
};

}  // namespace nas
