// The text of "nas-agent --help".
#pragma once

namespace nas {

// Holds the whole help text as one string, built from adjacent literals that the language joins
// without a separator, so each line needs its own "\n". Being inline, the constant can be included
// by several source files and stay one definition. Defaults, ranges and exit statuses are typed in
// by hand here, so a change to one in the code has to be repeated in the text. The chaos run
// searches the agent's --help output for "NAS_RECONCILE" to decide whether the agent knows that
// setting, so the setting names listed here are read by a program as well as by people.
inline constexpr const char* kUsage =
    "Usage: nas-agent [--help | --version]\n"
    "\n"
    "Keeps a hotspot router's portal authorisations in step with the cloud\n"
    "management service: fetches the authorised clients at start-up and at\n"
    "minutes 0 and 30 of every hour, follows the service's change events over\n"
    "MQTT (kicking devices a client no longer lists), and every\n"
    "EXECUTE_INTERVAL_MIN minutes authenticates at the portal every online\n"
    "device the router has not authenticated. Logs to standard error; keeps no\n"
    "files. Any other argument is ignored.\n"
    "\n"
    "Settings (environment):\n"
    "  ORV_NAS_IDENTIFIER    identifier at the cloud service (MQTT client id)\n"
    "  ORV_NAS_ACCESS_KEY    access key at the cloud service (MQTT password)\n"
    "  NAS_HTTP_ENDPOINT     router web API base URL, e.g. http://192.168.1.1\n"
    "  NAS_HTTP_USERNAME     router web login user\n"
    "  NAS_HTTP_PASSWORD     router web login password\n"
    "  EXECUTE_INTERVAL_MIN  minutes between checks (default 1; empty: none)\n"
    "\n"
    "Built-in endpoints, replaced when set:\n"
    "  ORV_API_URL              cloud service API base URL\n"
    "  ORV_MQTT_HOST            cloud service broker host\n"
    "  ORV_MQTT_PORT            cloud service broker port (1883)\n"
    "  NAS_PORTAL_URL           portal base URL (requests go to /webradius)\n"
    "  NAS_PORTAL_REDIRECT_URL  page the portal shows after a login\n"
    "  NAS_LOGIN_PREFIX         prefix the router login puts before the password\n"
    "  NAS_PORTAL_CONCURRENCY   portal requests of a check at once (8; 1 to 64)\n"
    "\n"
    "Proxies and certificates:\n"
    "  HTTPS_PROXY, HTTP_PROXY, NO_PROXY  (or lower case) for HTTP requests\n"
    "  all_proxy                          non-empty: SOCKS5 proxy for the broker\n"
    "                                     only, its URL from ALL_PROXY if set,\n"
    "                                     else from all_proxy; ALL_PROXY alone\n"
    "                                     does nothing (broker goes direct)\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR        trusted roots (always verified)\n"
    "  TZ                                 local time of the log and schedule\n"
    "\n"
    "Exit status: 1 credentials or router login refused, an endpoint that is\n"
    "not a valid URL, or an unusable setting; 2 the first broker connection or\n"
    "subscription failed.\n";

}  // namespace nas
