// The agent's configuration: six texts from the environment, read once at
// start-up and read-only afterwards, plus the built-in endpoints that
// optional variables may override.
//
// Immutable after fromEnvironment(); may be shared between threads freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/http_client.h"

namespace nas {

inline constexpr std::size_t kDefaultPortalConcurrency = 8;
inline constexpr std::size_t kMostPortalConcurrency = 64;
inline constexpr std::size_t kDefaultRouterConcurrency = 1;
inline constexpr std::size_t kMostRouterConcurrency = 16;
inline constexpr std::size_t kDefaultMaxDevices = 1000000;
inline constexpr std::size_t kMostMaxDevices = 100000000;
inline constexpr std::size_t kDefaultReconcileMaxDrop = 50;
inline constexpr std::size_t kDefaultReconcileMaxKicks = 100;
inline constexpr std::size_t kMostReconcileMaxKicks = 100000;

// NAS_RECONCILE: what is done with the router's sessions of MACs the agent
// held and lost without their kick (see router/revoked_macs.h).
enum class ReconcileMode {
  kOff,     // counted only
  kReport,  // counted, and a line when the counts change
  kKick,    // counted, reported, and kicked
};

struct Config {
  // The six settings, verbatim from their variables: nothing is trimmed,
  // validated or converted.
  std::string nas_identifier;        // ORV_NAS_IDENTIFIER
  std::string nas_access_key;        // ORV_NAS_ACCESS_KEY (or its credential file)
  std::string nas_http_endpoint;     // NAS_HTTP_ENDPOINT, the router's base URL
  std::string nas_http_username;     // NAS_HTTP_USERNAME
  std::string nas_http_password;     // NAS_HTTP_PASSWORD (or its credential file)
  std::string execute_interval_min;  // EXECUTE_INTERVAL_MIN; "1" only when absent

  // Built-in endpoints; a variable that is set but empty counts as absent.
  std::string cloud_api_url;        // ORV_API_URL, base URL of the cloud API
  std::string mqtt_host;            // ORV_MQTT_HOST
  std::uint16_t mqtt_port = 1883;   // ORV_MQTT_PORT; 8883 by default with TLS
  bool mqtt_tls = false;            // ORV_MQTT_TLS "1": the broker over TLS
  std::string portal_url;           // NAS_PORTAL_URL, base URL of the portal
  std::string portal_redirect_url;  // NAS_PORTAL_REDIRECT_URL, the success/fail page
  std::string login_prefix;         // NAS_LOGIN_PREFIX, put before the router password
  // NAS_PORTAL_CONCURRENCY: portal requests of one check in flight at once.
  std::size_t portal_concurrency = kDefaultPortalConcurrency;
  // NAS_ROUTER_CONCURRENCY: MACs whose kicks are in flight at once.
  std::size_t router_concurrency = kDefaultRouterConcurrency;
  // NAS_MAX_DEVICES: the most records the device table holds; beyond it,
  // storing stops with a plain line.
  std::size_t max_devices = kDefaultMaxDevices;
  // NAS_RECONCILE, NAS_RECONCILE_MAX_DROP (percent of the table a sync may
  // drop before the brake holds its drops), NAS_RECONCILE_MAX_KICKS (per
  // check).
  ReconcileMode reconcile = ReconcileMode::kOff;
  std::size_t reconcile_max_drop = kDefaultReconcileMaxDrop;
  std::size_t reconcile_max_kicks = kDefaultReconcileMaxKicks;
  // Additions for the operator, each off unless set.
  // The control socket's path (see control_socket_path.h); empty: none.
  std::string control_socket;
  // NAS_METRICS_ADDR "host:port", host an IP address ("[...]" for IPv6);
  // metrics_host empty: no metrics.
  std::string metrics_host;
  std::uint16_t metrics_port = 0;
  // NAS_DRY_RUN "1": every kick call and portal request is written as a
  // "dry run: would ..." line instead of being made.
  bool dry_run = false;
  // How the router's certificate is judged (NAS_HTTP_PINNED_PUBKEY,
  // NAS_HTTP_CA_FILE; see router_trust.h); empty: as every peer's.
  HttpPeerTrust router_trust;

  // Overrides that were set but could not be used, one line each, e.g. an
  // ORV_MQTT_PORT that is no port number, or a credential file that cannot
  // be read. Start-up reports them and stops.
  std::vector<std::string> unusable_overrides;
  // The access key or the router password found nowhere or empty, one line
  // each, which start-up writes before it goes on as usual (the peer then
  // refuses the agent and says so in its own way).
  std::vector<std::string> missing_secrets;

  static Config fromEnvironment();
};

inline constexpr const char* kBuiltInCloudApiUrl = "https://api.ostrevan.example";
inline constexpr const char* kBuiltInMqttHost = "mqtt.ostrevan.example";
inline constexpr std::uint16_t kBuiltInMqttPort = 1883;
inline constexpr std::uint16_t kBuiltInMqttTlsPort = 8883;
inline constexpr const char* kBuiltInPortalUrl = "https://portal.ostrevan.example";
inline constexpr const char* kBuiltInPortalRedirectUrl = "https://www.ostrevan.example/welcome";
inline constexpr const char* kBuiltInLoginPrefix = "lgnp_07";

}  // namespace nas
