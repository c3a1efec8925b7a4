/*
 * Gathers problems with the settings into one vector that settingsProblems() passes through a
 * fixed series of checks, each adding lines and none stopping the next. The checks work on the
 * Config, on a lookup of environment variables and on the local machine: files are examined, the
 * control socket is tried with a connection and the metrics address is bound briefly. Errors are
 * then moved ahead of warnings, with the order inside each group kept. reportSettingsProblems()
 * prints the result and turns it into a yes or no.
 */
#include "core/settings_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/check_schedule.h"
#include "platform/http/http_client.h"
#include "platform/log.h"

extern char** environ;

namespace nas {
namespace {

// The first member of SettingsProblem is `warning`, so false makes the line an error.
void error(std::vector<SettingsProblem>& problems, std::string line) {
  problems.push_back({false, std::move(line)});
}

void warning(std::vector<SettingsProblem>& problems, std::string line) {
  problems.push_back({true, std::move(line)});
}

// Settings no peer accepts empty.
void checkRequired(const Config& config, std::vector<SettingsProblem>& problems) {
  // Pointers into `config`, so no credential is copied; they are used only within this call.
  const std::pair<const char*, const std::string*> required[] = {
      {"ORV_NAS_IDENTIFIER", &config.nas_identifier},
      {"ORV_NAS_ACCESS_KEY", &config.nas_access_key},
      {"NAS_HTTP_USERNAME", &config.nas_http_username},
      {"NAS_HTTP_PASSWORD", &config.nas_http_password}};
  for (const auto& [name, value] : required)
    if (value->empty())
      error(problems, std::string(name) + " is empty or absent (and no credential file gives it)");
}

// Each endpoint with the path start-up appends to it, as the request is built.
void checkEndpoints(const Config& config, std::vector<SettingsProblem>& problems) {
  struct Endpoint {
    const char* variable;
    const std::string& base;
    const char* path;
  } endpoints[] = {{"ORV_API_URL", config.cloud_api_url, "/callback/client"},
                   {"NAS_HTTP_ENDPOINT", config.nas_http_endpoint, "/Action/login"},
                   {"NAS_PORTAL_URL", config.portal_url, "/webradius"}};
  for (const Endpoint& endpoint : endpoints) {
    if (!isValidHttpUrl(endpoint.base + endpoint.path)) {
      error(problems, std::string(endpoint.variable) + " \"" + endpoint.base +
                          "\" gives no http(s) URL with a host (\"" + endpoint.base +
                          endpoint.path + "\")");
    } else if (!endpoint.base.empty() && endpoint.base.back() == '/') {
      warning(problems, std::string(endpoint.variable) + " \"" + endpoint.base +
                            "\" ends in \"/\": requests go to \"" + endpoint.base + endpoint.path +
                            "\", with a doubled slash");
    }
  }
  if (!isValidHttpUrl(config.portal_redirect_url))
    warning(problems, "NAS_PORTAL_REDIRECT_URL \"" + config.portal_redirect_url +
                          "\" is no http(s) URL with a host: the portal may show no page");
}

void checkSchedule(const Config& config, std::vector<SettingsProblem>& problems) {
  // An interval that gives no schedule comes back without an expression and with the notice that
  // explains why; that notice becomes the error line.
  CheckSchedule schedule = checkScheduleFor(config.execute_interval_min);
  if (!schedule.expression) error(problems, schedule.noCheckNotice);
}

// What listen() in the control server needs: a directory it may write in,
// and nothing but a socket at the path.
// Whether a process listens on the socket at `path` (a socket left by an
// agent that ended refuses the connection).
bool somethingListens(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its closing zero byte. With the 108 bytes Linux gives it, 107
  // characters still fit and 108 do not.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so a listener that is slow to accept cannot hold up the check.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  // EAGAIN means the listener's queue is full and EINPROGRESS that the connection is still being
  // made, so both count as a listener. Other failures, such as the refusal from a leftover socket,
  // count as none. errno is read here, before close() can change it.
  const bool listens =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS;
  close(probe);
  return listens;
}

// Stops at the first thing that rules the socket out, so it adds at most one line. An empty path
// is not checked at all. `startingNow` matters only for a live listener, which is an error for an
// agent about to start and a warning for a mere check.
void checkControlSocket(const Config& config, bool startingNow,
                        std::vector<SettingsProblem>& problems) {
  const std::string& path = config.control_socket;
  if (path.empty()) return;
  const std::size_t slash = path.rfind('/');
  // "/run/nas/agent.sock" gives "/run/nas" and a bare "agent.sock" gives ".". For "/agent.sock"
  // the slash is at 0, and the max keeps one character, so the result is "/" and not an empty
  // string.
  const std::string directory = slash == std::string::npos
                                    ? std::string(".")
                                    : path.substr(0, std::max<std::size_t>(slash, 1));
  struct stat found {};
  if (stat(directory.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) {
    error(problems, "control socket not made: its directory " + directory + " does not exist");
    return;
  }
  // Making an entry in a directory takes both write and search permission.
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    error(problems, "control socket not made: its directory " + directory +
                        " cannot be written: " + std::strerror(errno));
    return;
  }
  // lstat() looks at the entry itself, so a symbolic link counts as present even if its target is
  // gone, and as no socket whatever it points to. Nothing at the path is the good case and ends
  // the check.
  if (lstat(path.c_str(), &found) != 0) return;
  if (!S_ISSOCK(found.st_mode)) {
    error(problems, "control socket not made: " + path + " exists and is no socket");
  } else if (somethingListens(path)) {
    (startingNow ? error : warning)(
        problems,
        "control socket " + path + ": another process listens on it (an agent already running?)");
  }
}

// Binds the address for a moment, as the metrics server will.
void checkMetricsAddress(const Config& config, bool startingNow,
                         std::vector<SettingsProblem>& problems) {
  if (config.metrics_host.empty()) return;
  // Room for either address family; v4 and v6 are two views of the same bytes, and whichever parse
  // succeeds decides the family and the length given to bind().
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, config.metrics_host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(config.metrics_port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, config.metrics_host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(config.metrics_port);
    length = sizeof *v6;
  } else {
    return;  // reported by the configuration already
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error(problems, std::string("metrics address cannot be used: ") + std::strerror(errno));
    return;
  }
  const int on = 1;
  // Without this, connections of an ended agent that linger in TIME_WAIT could make bind() fail.
  // On Linux a live listener on the address still makes it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // Saved at once, because building the text below may change errno.
    const int failure = errno;
    std::string line = "NAS_METRICS_ADDR cannot be listened on: " + config.metrics_host + " port " +
                       std::to_string(config.metrics_port) + ": " + std::strerror(failure);
    // Only an address in use can be put down to a running agent. Other failures, such as an
    // address this host does not have, are errors in both modes.
    if (failure == EADDRINUSE && !startingNow)
      warning(problems, line + " (by an agent already running?)");
    else
      error(problems, std::move(line));
  }
  // Frees the address again, so the metrics server can bind it later in the same process.
  close(fd);
}

// The trusted roots every TLS connection is verified against.
void checkCertificates(const VariableLookup& variable, std::vector<SettingsProblem>& problems) {
  if (std::optional<std::string> file = variable("SSL_CERT_FILE"); file && !file->empty()) {
    struct stat found {};
    std::string reason;
    // The first test to fail gives the reason and the later ones are skipped, so errno still
    // belongs to the call that failed.
    if (stat(file->c_str(), &found) != 0)
      reason = std::strerror(errno);
    else if (!S_ISREG(found.st_mode))
      reason = "not a regular file";
    else if (access(file->c_str(), R_OK) != 0)
      reason = std::strerror(errno);
    if (!reason.empty()) error(problems, "SSL_CERT_FILE " + *file + " cannot be read: " + reason);
  }
  if (std::optional<std::string> directory = variable("SSL_CERT_DIR");
      directory && !directory->empty()) {
    // A colon-separated list, as OpenSSL reads it.
    std::size_t start = 0;
    // For "/a:/b" the entries start at 0 and 3, then start becomes 6, past the size of 5, and the
    // loop ends. After a trailing colon start equals the size, which substr() allows; the entry is
    // empty and skipped.
    while (start <= directory->size()) {
      // The min turns "no colon found" into the end of the text. Without it, adding one to npos
      // would wrap start to 0 and the loop would never end.
      const std::size_t colon = std::min(directory->find(':', start), directory->size());
      const std::string entry = directory->substr(start, colon - start);
      struct stat found {};
      if (!entry.empty() && (stat(entry.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)))
        error(problems, "SSL_CERT_DIR entry " + entry + " is no directory");
      start = colon + 1;
    }
  }
}

// Counts the insertions, deletions and replacements that turn `a` into `b`, keeping a single row
// of the usual table: after round i, row[j] is the distance from the first i characters of `a` to
// the first j of `b`. For "ab" and "ba" the row goes 0 1 2, then 1 1 1, then 2 1 2, so two swapped
// letters cost 2.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old value is the diagonal for the next column, so it is saved before being
      // overwritten.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

void checkUnknownVariables(const std::vector<std::string>& names,
                           std::vector<SettingsProblem>& problems) {
  const std::vector<std::string>& known = knownAgentVariables();
  // Sorted so that the warnings do not depend on the order of the environment.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    // rfind() from position 0 can match only at the start, so this is a prefix test; case counts.
    if (name.rfind("NAS_", 0) != 0 && name.rfind("ORV_", 0) != 0) continue;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string line = "unknown variable " + name + " is not read by the agent";
    const std::string* nearest = nullptr;
    std::size_t best = 3;  // at most two edits away
    for (const std::string& candidate : known) {
      const std::size_t distance = editDistance(name, candidate);
      // Strictly smaller, so a distance of 3 is never suggested and, among equals, the earlier
      // name in the known list wins.
      if (distance < best) {
        best = distance;
        nearest = &candidate;
      }
    }
    if (nearest != nullptr) line += " (did you mean " + *nearest + "?)";
    warning(problems, std::move(line));
  }
}

}  // namespace

// A variable the agent starts to read under NAS_ or ORV_ has to be added here, or setting it is
// reported as unknown. The list is built once and lives until the process ends, so references and
// pointers into it stay valid.
const std::vector<std::string>& knownAgentVariables() {
  static const std::vector<std::string> known = {
      "ORV_NAS_IDENTIFIER", "ORV_NAS_ACCESS_KEY", "NAS_HTTP_ENDPOINT", "NAS_HTTP_USERNAME",
      "NAS_HTTP_PASSWORD", "ORV_API_URL", "ORV_MQTT_HOST", "ORV_MQTT_PORT", "ORV_MQTT_TLS",
      "NAS_PORTAL_URL", "NAS_PORTAL_REDIRECT_URL", "NAS_LOGIN_PREFIX", "NAS_PORTAL_CONCURRENCY",
      "NAS_CONTROL_SOCKET", "NAS_METRICS_ADDR", "NAS_DRY_RUN", "NAS_MAX_DEVICES", "NAS_RECONCILE",
      "NAS_RECONCILE_MAX_DROP", "NAS_RECONCILE_MAX_KICKS", "NAS_ROUTER_CONCURRENCY",
      // The router's TLS settings.
      "NAS_HTTP_CA_FILE", "NAS_HTTP_PINNED_PUBKEY"};
  return known;
}

std::vector<SettingsProblem> settingsProblems(const Config& config,
                                              const std::vector<std::string>& environmentNames,
                                              const VariableLookup& variable, bool startingNow) {
  std::vector<SettingsProblem> problems;
  // These are finished lines from reading the configuration, so they are taken over as errors
  // unchanged.
  for (const std::string& line : config.unusable_overrides) error(problems, line);
  checkRequired(config, problems);
  checkEndpoints(config, problems);
  checkSchedule(config, problems);
  checkControlSocket(config, startingNow, problems);
  checkMetricsAddress(config, startingNow, problems);
  checkCertificates(variable, problems);
  checkUnknownVariables(environmentNames, problems);
  // The checks mix errors and warnings. A plain partition could reorder lines within a group and
  // lose the order of the calls above.
  std::stable_partition(problems.begin(), problems.end(),
                        [](const SettingsProblem& problem) { return !problem.warning; });
  return problems;
}

std::vector<std::string> processEnvironmentNames() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Cuts at the first "=", so "A=b=c" gives "A"; an entry without one is taken whole.
    names.emplace_back(*entry, equals != nullptr ? equals - *entry : std::strlen(*entry));
  }
  return names;
}

bool reportSettingsProblems(const std::vector<SettingsProblem>& problems) {
  std::size_t errors = 0;
  for (const SettingsProblem& problem : problems) {
    if (!problem.warning) ++errors;
    plainErrorLine((problem.warning ? "warning: " : "error: ") + problem.line);
  }
  // What is not an error is a warning. Warnings alone still return true.
  const std::size_t warnings = problems.size() - errors;
  if (problems.empty())
    plainErrorLine("settings: no problem found");
  else
    plainErrorLine("settings: " + std::to_string(errors) +
                   (errors == 1 ? " error, " : " errors, ") + std::to_string(warnings) +
                   (warnings == 1 ? " warning" : " warnings"));
  return errors == 0;
}

}  // namespace nas
