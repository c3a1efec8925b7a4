#include "core/request_url.h"

#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/process.h"

namespace nas {

void requireBuildableUrl(const std::string& url) {
  if (isValidHttpUrl(url)) return;
  logEntry("[local][500]Init Request Error");
  exitProcess(1);
}

}  // namespace nas
