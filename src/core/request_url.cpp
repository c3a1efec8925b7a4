#include "core/request_url.h"

#include "core/exit_status.h"
#include "platform/http/http_client.h"

namespace nas {

void requireBuildableUrl(const std::string& url) {
  // A check asks the portal thousands of times at the same endpoint, from
  // one thread: the last URL found good on this thread is not parsed again.
  thread_local std::string lastGood;
  if (url == lastGood) return;
  if (isValidHttpUrl(url)) {
    lastGood = url;
    return;
  }
  fatal(ExitStatus::FatalCondition, "[local][500]Init Request Error");
}

}  // namespace nas
