// The agent's configuration for the simulated site, for benchmarks that run
// the agent's own code in their process rather than the built binary.
//
// A pure function; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "core/config.h"
#include "sim/site.h"

namespace bench {

inline nas::Config agentConfigFor(const sim::Site& site,
                                  std::size_t portalConcurrency = nas::kDefaultPortalConcurrency) {
  std::map<std::string, std::string> env = site.agentEnvironment();
  nas::Config config;
  config.nas_identifier = env["ORV_NAS_IDENTIFIER"];
  config.nas_access_key = env["ORV_NAS_ACCESS_KEY"];
  config.nas_http_endpoint = env["NAS_HTTP_ENDPOINT"];
  config.nas_http_username = env["NAS_HTTP_USERNAME"];
  config.nas_http_password = env["NAS_HTTP_PASSWORD"];
  config.cloud_api_url = env["ORV_API_URL"];
  config.portal_url = env["NAS_PORTAL_URL"];
  config.portal_redirect_url = env["NAS_PORTAL_REDIRECT_URL"];
  config.login_prefix = env["NAS_LOGIN_PREFIX"];
  config.portal_concurrency = portalConcurrency;
  return config;
}

}  // namespace bench
