/*
 * Builds the agent's settings from environment variables in one pass. A value that cannot be used
 * does not stop it: a message goes to unusable_overrides, the field keeps what Config starts with,
 * and reading goes on, so one start can show several mistakes. Secrets that are absent or empty go
 * to missing_secrets. Two steps depend on earlier ones: the MQTT port default follows the TLS
 * choice, and the router trust is read with the endpoint already set.
 */
#include "core/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/control_socket_path.h"
#include "core/credentials.h"
#include "core/router_trust.h"
#include "platform/environment.h"

namespace nas {
namespace {

// Nothing when `text` is not a whole number from 1 to `most`.
std::optional<std::size_t> countFromOne(const std::string& text, std::size_t most) {
  // The length limit comes before the arithmetic, so the running count cannot overflow. Five
  // characters are allowed even for a small limit, which leaves room for leading zeros: with a
  // limit of 64, "00064" is 64 but "000064" is refused.
  if (text.empty() || text.size() > std::max<std::size_t>(5, std::to_string(most).size()))
    return std::nullopt;
  std::size_t count = 0;
  for (char c : text) {
    // Signs and blanks are refused here too, so "+5" is no count although the check interval
    // accepts it.
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  if (count < 1 || count > most) return std::nullopt;
  return count;
}

// Nothing when `text` is not a port number from 1 to 65535.
std::optional<std::uint16_t> portNumber(const std::string& text) {
  std::optional<std::size_t> port = countFromOne(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// The environment variable, else its credential file; a file that cannot be
// read is an unusable setting, and a secret found nowhere or empty is named.
std::string secret(const char* name, const char* what, const char* refusedBy, Config& config) {
  // A problem with the source takes precedence over an empty value, so one secret adds at most one
  // message. The value is returned in either case, and the caller stores it.
  SecretResult found = secretFrom(name, environmentVariable);
  if (!found.problem.empty())
    config.unusable_overrides.push_back(found.problem);
  else if (found.value.empty())
    config.missing_secrets.push_back(std::string(what) + " missing: " + found.emptyBecause + "; " +
                                     refusedBy);
  return found.value;
}

void readControlSocket(Config& config) {
  std::optional<std::string> path = controlSocketPath(environmentVariable);
  // No path is a valid outcome: control_socket is left alone and nothing is reported.
  if (!path) return;
  // A Unix socket address holds its path in a fixed-size buffer, and a NUL byte inside would end
  // the path early. A path of exactly kMostSocketPathBytes is accepted.
  if (path->size() > kMostSocketPathBytes || path->find('\0') != std::string::npos) {
    config.unusable_overrides.push_back("control socket path is longer than " +
                                        std::to_string(kMostSocketPathBytes) + " bytes: \"" +
                                        *path + "\"");
    return;
  }
  config.control_socket = *path;
}

// "host:port" with an IPv4 address, or "[address]:port" with an IPv6 one.
void readMetricsAddress(Config& config) {
  const std::string address = environmentOr("NAS_METRICS_ADDR", "");
  if (address.empty()) return;
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:9100"
  // gives 9100 and "[::1]". Without brackets the rest is tried as IPv4, so "::1:9100" is refused.
  const std::size_t colon = address.rfind(':');
  std::optional<std::uint16_t> port;
  std::string host;
  if (colon != std::string::npos) {
    port = portNumber(address.substr(colon + 1));
    host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      // inet_pton takes the bare address, so the brackets go, and they stay out of metrics_host as
      // well. It resolves no names: "localhost:9100" ends with an empty host, which the test below
      // turns into a message.
      host = host.substr(1, host.size() - 2);
      in6_addr ipv6{};
      if (inet_pton(AF_INET6, host.c_str(), &ipv6) != 1) host.clear();
    } else {
      in_addr ipv4{};
      if (inet_pton(AF_INET, host.c_str(), &ipv4) != 1) host.clear();
    }
  }
  if (!port || host.empty()) {
    config.unusable_overrides.push_back(
        "NAS_METRICS_ADDR is not an IP address and a port number (1 to 65535) as host:port: \"" +
        address + "\"");
    return;
  }
  // Host and port are set together or not at all.
  config.metrics_host = host;
  config.metrics_port = *port;
}

}  // namespace

Config Config::fromEnvironment() {
  Config config;
  config.nas_identifier = environmentOr("ORV_NAS_IDENTIFIER", "");
  config.nas_access_key =
      secret("ORV_NAS_ACCESS_KEY", "access key", "the cloud service will refuse the agent", config);
  config.nas_http_endpoint = environmentOr("NAS_HTTP_ENDPOINT", "");
  config.nas_http_username = environmentOr("NAS_HTTP_USERNAME", "");
  config.nas_http_password = secret("NAS_HTTP_PASSWORD", "router password",
                                    "the router will refuse the web login", config);
  // Only an absent variable takes the default: present but empty stays empty.
  config.execute_interval_min = environmentVariable("EXECUTE_INTERVAL_MIN").value_or("1");

  config.cloud_api_url = environmentOr("ORV_API_URL", kBuiltInCloudApiUrl);
  config.mqtt_host = environmentOr("ORV_MQTT_HOST", kBuiltInMqttHost);
  std::string tls = environmentOr("ORV_MQTT_TLS", "0");
  if (tls == "0" || tls == "1")
    config.mqtt_tls = tls == "1";
  else
    config.unusable_overrides.push_back("ORV_MQTT_TLS is not 0 or 1: \"" + tls + "\"");
  std::string port = environmentOr("ORV_MQTT_PORT", "");
  if (port.empty()) {
    // The default port depends on mqtt_tls, so the TLS setting has to be read first. A port given
    // explicitly wins over both defaults.
    config.mqtt_port = config.mqtt_tls ? kBuiltInMqttTlsPort : kBuiltInMqttPort;
  } else if (std::optional<std::uint16_t> number = portNumber(port)) {
    config.mqtt_port = *number;
  } else {
    config.unusable_overrides.push_back("ORV_MQTT_PORT is not a port number (1 to 65535): \"" +
                                        port + "\"");
  }
  config.portal_url = environmentOr("NAS_PORTAL_URL", kBuiltInPortalUrl);
  config.portal_redirect_url = environmentOr("NAS_PORTAL_REDIRECT_URL", kBuiltInPortalRedirectUrl);
  config.login_prefix = environmentOr("NAS_LOGIN_PREFIX", kBuiltInLoginPrefix);
  std::string concurrency = environmentOr("NAS_PORTAL_CONCURRENCY", "");
  // With "" as the fallback, an absent and an empty variable look the same here, and both take the
  // default without a message.
  if (concurrency.empty()) {
    config.portal_concurrency = kDefaultPortalConcurrency;
  } else if (std::optional<std::size_t> count = countFromOne(concurrency, kMostPortalConcurrency)) {
    config.portal_concurrency = *count;
  } else {
    // The range in this text is written out and has to change together with
    // kMostPortalConcurrency.
    config.unusable_overrides.push_back(
        "NAS_PORTAL_CONCURRENCY is not a number of requests (1 to 64): \"" + concurrency + "\"");
  }
  std::string routerConcurrency = environmentOr("NAS_ROUTER_CONCURRENCY", "");
  if (routerConcurrency.empty()) {
    config.router_concurrency = kDefaultRouterConcurrency;
  } else if (std::optional<std::size_t> count =
                 countFromOne(routerConcurrency, kMostRouterConcurrency)) {
    config.router_concurrency = *count;
  } else {
    config.unusable_overrides.push_back(
        "NAS_ROUTER_CONCURRENCY is not a number of MACs kicked at once (1 to 16): \"" +
        routerConcurrency + "\"");
  }
  std::string maxDevices = environmentOr("NAS_MAX_DEVICES", "");
  if (maxDevices.empty()) {
    config.max_devices = kDefaultMaxDevices;
  } else if (std::optional<std::size_t> count = countFromOne(maxDevices, kMostMaxDevices)) {
    config.max_devices = *count;
  } else {
    config.unusable_overrides.push_back("NAS_MAX_DEVICES is not a number of devices (1 to " +
                                        std::to_string(kMostMaxDevices) + "): \"" + maxDevices +
                                        "\"");
  }
  std::string reconcile = environmentOr("NAS_RECONCILE", "off");
  // The words are compared exactly, so "Kick" is reported and not taken as kick.
  if (reconcile == "off")
    config.reconcile = ReconcileMode::kOff;
  else if (reconcile == "report")
    config.reconcile = ReconcileMode::kReport;
  else if (reconcile == "kick")
    config.reconcile = ReconcileMode::kKick;
  else
    config.unusable_overrides.push_back("NAS_RECONCILE is not off, report or kick: \"" + reconcile +
                                        "\"");
  std::string maxDrop = environmentOr("NAS_RECONCILE_MAX_DROP", "");
  if (maxDrop.empty()) {
    config.reconcile_max_drop = kDefaultReconcileMaxDrop;
  } else if (std::optional<std::size_t> percent = countFromOne(maxDrop, 100)) {
    // Zero is refused by countFromOne, so the limit cannot be set to 0 percent.
    config.reconcile_max_drop = *percent;
  } else {
    config.unusable_overrides.push_back(
        "NAS_RECONCILE_MAX_DROP is not a percentage (1 to 100): \"" + maxDrop + "\"");
  }
  std::string maxKicks = environmentOr("NAS_RECONCILE_MAX_KICKS", "");
  if (maxKicks.empty()) {
    config.reconcile_max_kicks = kDefaultReconcileMaxKicks;
  } else if (std::optional<std::size_t> count = countFromOne(maxKicks, kMostReconcileMaxKicks)) {
    config.reconcile_max_kicks = *count;
  } else {
    config.unusable_overrides.push_back("NAS_RECONCILE_MAX_KICKS is not a number of kicks (1 to " +
                                        std::to_string(kMostReconcileMaxKicks) + "): \"" +
                                        maxKicks + "\"");
  }
  readControlSocket(config);
  readMetricsAddress(config);
  std::string dryRun = environmentOr("NAS_DRY_RUN", "0");
  if (dryRun == "0" || dryRun == "1")
    config.dry_run = dryRun == "1";
  else
    config.unusable_overrides.push_back("NAS_DRY_RUN is not 0 or 1: \"" + dryRun + "\"");
  // nas_http_endpoint has to be filled in by now, as the trust settings are read together with it.
  RouterTrustReading routerTrust = readRouterTrust(environmentVariable, config.nas_http_endpoint);
  config.router_trust = routerTrust.trust;
  for (std::string& problem : routerTrust.problems)
    config.unusable_overrides.push_back(std::move(problem));
  return config;
}

}  // namespace nas
