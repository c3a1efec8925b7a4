#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace nas {

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStatus(std::string_view status) {
  std::string message = "STATUS=";
  for (char c : status) message.push_back(c == '\n' ? ' ' : c);
  sd_notify(0, message.c_str());
}

}  // namespace nas
