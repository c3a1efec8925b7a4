#include "check/portal_request.h"

#include "core/request_url.h"
#include "platform/http/url_encoding.h"
#include "platform/log.h"

namespace nas {

std::string portalQuery(const Config& config, const std::string& name, const std::string& password,
                        const std::string& ip, const std::string& mac) {
  return formQuery({{"usrname", name},
                    {"passwd", password},
                    {"usrmac", mac},
                    {"usrip", ip},
                    {"success", config.portal_redirect_url},
                    {"fail", config.portal_redirect_url}});
}

void PortalAuth::finished() const { logEntry(authUserLine); }

PortalAuth auth(const Config& config, const std::string& name, const std::string& password,
                const std::string& ip, const std::string& mac) {
  PortalAuth authentication;
  HttpRequest& request = authentication.request;
  request.url = config.portal_url + "/webradius";
  requireBuildableUrl(request.url);
  // Appended rather than `"?" + portalQuery(...)`: GCC 12 reports a false
  // -Wrestrict on that operator+ in an optimised build (GCC bug 105329).
  request.url.append("?").append(portalQuery(config, name, password, ip, mac));
  // A portal may send its client on to a page of another host; the request
  // has no headers or body of its own that could go along.
  request.followRedirectsToOtherOrigins = true;
  // Nothing reads the answer: it costs no memory.
  request.keepBody = false;
  authentication.authUserLine =
      "[local][200]Auth User: " + name + ", Mac: " + mac + ", IP: " + ip + "\n";
  return authentication;
}

}  // namespace nas
