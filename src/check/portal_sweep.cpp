#include "check/portal_sweep.h"

#include <deque>
#include <string>
#include <vector>

#include "check/portal_request.h"
#include "core/tls_peer.h"
#include "devices/store_again.h"
#include "platform/http/http_batch.h"
#include "platform/log.h"

namespace nas {
namespace {

// A device as the sweep collected it.
struct Candidate {
  std::string key;
  Device device;
};

// Whether the record under the candidate's key is still the one collected:
// a record removed, or stored afresh by an event or a sync (both flags
// false), is not.
bool stillAsCollected(DeviceTable::Transaction& tx, const Candidate& candidate) {
  const std::optional<DeviceView> now = tx.find(candidate.key);
  const Device& then = candidate.device;
  return now && now->Auth == then.Auth && now->Online == then.Online && now->Name == then.Name &&
         now->IP == then.IP && now->Mac == then.Mac && now->Password == then.Password &&
         now->ExpiredAt == then.ExpiredAt;
}

class Sweep final : public HttpBatchSource {
 public:
  Sweep(Agent& agent, std::vector<Candidate> candidates, CheckSummary& outcome)
      : agent_(agent), candidates_(std::move(candidates)), outcome_(outcome) {}

  Next next(std::size_t unfinished, HttpRequest& request) override {
    if (givenUp_) return Next::kEnd;
    // After a failure, only as many requests stay under way as could still
    // be answered before the portal is given up; one answer resumes.
    if (failuresInARow_ > 0 && unfinished + failuresInARow_ >= kPortalFailuresThatEndTheSweep)
      return Next::kWait;
    while (nextCandidate_ < candidates_.size()) {
      const Candidate& candidate = candidates_[nextCandidate_++];
      bool present = false;
      agent_.table.update("check: portal lookup", [&](DeviceTable::Transaction& tx) {
        present = stillAsCollected(tx, candidate);
        return true;
      });
      if (!present) continue;
      const Device& device = candidate.device;
      PortalAuth authentication =
          auth(agent_.config, device.Name, device.Password, device.IP, device.Mac);
      if (agent_.config.dry_run) {
        // Nothing sent, nothing marked: the next check would send it too.
        plainErrorLine("dry run: would authenticate " + device.Name + ", Mac: " + device.Mac +
                       ", IP: " + device.IP + " at the portal");
        agent_.stats.dryRunPortalRequests.fetch_add(1, std::memory_order_relaxed);
        authentication.finished();
        continue;
      }
      request = std::move(authentication.request);
      started_.push_back({&candidate, std::move(authentication)});
      return Next::kStart;
    }
    return Next::kEnd;
  }

  void finished(const HttpResult& result) override {
    const Started started = std::move(started_.front());
    started_.pop_front();
    ++outcome_.requestsSent;
    started.authentication.finished();
    markAuthenticated(*started.candidate);
    if (result.ok) {
      failuresInARow_ = 0;
      return;
    }
    ++outcome_.requestsFailed;
    if (result.certificateRefusal) {
      agent_.stats.recordCertificateRefusal(TlsPeer::kPortal, result.certificateRefusal->reason);
      // Once a check: every request to the portal meets the same certificate.
      if (!certificateRefusalTold_) {
        certificateRefusalTold_ = true;
        plainErrorLine(certificateRefusalLine(TlsPeer::kPortal, *result.certificateRefusal));
      }
    }
    ++failuresInARow_;
    if (!givenUp_ && failuresInARow_ >= kPortalFailuresThatEndTheSweep) {
      givenUp_ = true;
      outcome_.devicesLeft = candidates_.size() - nextCandidate_;
      reason_ = result.error;
    }
    if (givenUp_ && failuresInARow_ > failuresWhenGivenUp_ &&
        failuresInARow_ >= kPortalFailuresThatEndTheSweep)
      failuresWhenGivenUp_ = failuresInARow_;
  }

  // The plain line of a sweep that gave the portal up.
  void reportGivingUp() const {
    if (!givenUp_) return;
    plainErrorLine("portal given up for this check: " + std::to_string(failuresWhenGivenUp_) +
                   " requests in a row failed (" + reason_ + "); " +
                   std::to_string(outcome_.devicesLeft) + " devices left for the next check");
  }

 private:
  struct Started {
    const Candidate* candidate;
    PortalAuth authentication;
  };

  void markAuthenticated(const Candidate& candidate) {
    bool marked = false;
    agent_.table.update("check: portal mark", [&](DeviceTable::Transaction& tx) {
      if (!stillAsCollected(tx, candidate)) return true;
      marked = storeAgain(tx, candidate.key, {.auth = true});
      return true;
    });
    if (marked) ++outcome_.authenticated;
  }

  Agent& agent_;
  const std::vector<Candidate> candidates_;
  CheckSummary& outcome_;
  std::size_t nextCandidate_ = 0;
  std::deque<Started> started_;  // in start order, until finished
  std::size_t failuresInARow_ = 0;
  bool givenUp_ = false;
  bool certificateRefusalTold_ = false;
  std::size_t failuresWhenGivenUp_ = 0;
  std::string reason_;
};

}  // namespace

CheckSummary authenticateOnlineDevices(Agent& agent) {
  CheckSummary outcome;
  std::vector<Candidate> candidates;
  agent.table.update("check: portal work", [&](DeviceTable::Transaction& tx) {
    tx.visitAll([&](std::string_view key, const DeviceView& device) {
      ++outcome.devices;
      if (device.Online) ++outcome.online;
      if (device.Auth) ++outcome.authenticated;
      if (device.Online && !device.Auth && !device.IP.empty())
        candidates.push_back({std::string(key), device.toDevice()});
    });
    return true;
  });
  if (candidates.empty()) return outcome;
  Sweep sweep(agent, std::move(candidates), outcome);
  agent.portalRequests.run(sweep);
  sweep.reportGivingUp();
  return outcome;
}

}  // namespace nas
