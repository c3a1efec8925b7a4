/*
 * Accepts clients on a unix socket and answers one request from each on a detached thread.
 * listen() has to succeed before start(), which runs acceptLoop; that loop counts clients in
 * served_ and gives each admitted one to serve(). There a single deadline covers reading the line,
 * parsing it and sending the status, kicks, device or error answer. The threads use this object
 * and the agent without owning them, so both must outlive the threads.
 */
#include "ctl/control_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "ctl/control_request.h"
#include "ctl/device_listing.h"
#include "ctl/status_answer.h"
#include "platform/json/json_writer.h"
#include "platform/net/socket_io.h"

namespace nas {
namespace {

// The request line without its line break; nothing when the client closed
// or the deadline passed first. A line beyond the cap is cut there.
std::optional<std::string> readRequest(int fd, Deadline deadline, bool* tooLong) {
  std::string line;
  char buffer[4096];
  while (true) {
    // A wait that fails or runs out of time drops what has arrived so far, and the client gets no
    // answer.
    if (waitReady(fd, POLLIN, deadline, nullptr)) return std::nullopt;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // An end of stream after some bytes makes those bytes the request, so a client may close its
    // writing side instead of sending a line break.
    if (got <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    line.append(buffer, static_cast<std::size_t>(got));
    if (std::size_t end = line.find('\n'); end != std::string::npos) {
      // Whatever came after the first line break in the same chunk is dropped: a connection
      // carries one request.
      line.resize(end);
      return line;
    }
    // Tested after each chunk, which bounds the memory: at most 16383 bytes are held before a
    // read, and one full buffer makes 20479.
    if (line.size() >= kMostRequestBytes) {
      *tooLong = true;
      return line;
    }
  }
}

// Sends all of `bytes` within the deadline; false when the client went away
// or took too long, which ends only its own exchange.
bool sendToClient(int fd, std::string_view bytes, Deadline deadline) {
  return !sendAll(fd, bytes, deadline, nullptr);
}

// Whether a process listens on the socket at `address`: one left by an
// agent that ended refuses the connection, a live one takes it (or has its
// backlog full).
bool somethingListens(const sockaddr_un& address) {
  // Non-blocking, so that a full backlog shows up as EAGAIN at once and the probe cannot hang
  // start-up.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const bool listens =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS;
  close(probe);
  return listens;
}

}  // namespace

ErrorText ControlServer::listen() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, hence >= and the size() + 1 copied below.
  if (path_.size() >= sizeof address.sun_path)
    return "control socket not made: the path is too long: " + path_;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

  struct stat existing {};
  // lstat looks at the path itself, so a symbolic link there counts as no socket and is refused,
  // whatever it points to.
  if (lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode))
      return "control socket not made: " + path_ + " exists and is no socket";
    if (somethingListens(address))
      return "control socket not made: another process listens on " + path_ +
             " (an agent already running?); it is left alone";
    if (unlink(path_.c_str()) != 0)
      return "control socket not made: cannot remove the old socket " + path_ + ": " +
             std::strerror(errno);
  }
  listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening_ < 0) return std::string("control socket not made: ") + std::strerror(errno);
  // The socket file is born with the umask's mode: no moment in which anyone
  // else on the host could connect.
  const mode_t previous = umask(0117);
  const int bound = bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  umask(previous);
  if (bound != 0)
    return "control socket not made: cannot bind " + path_ + ": " + std::strerror(bindError);
  if (chmod(path_.c_str(), 0660) != 0 || ::listen(listening_, 16) != 0)
    return "control socket not made: " + path_ + ": " + std::strerror(errno);
  return std::nullopt;
}

void ControlServer::start() {
  std::thread([this] { acceptLoop(); }).detach();
}

void ControlServer::acceptLoop() {
  while (true) {
    const int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors and the like: wait rather than spin.
      if (errno != EINTR && errno != ECONNABORTED) poll(nullptr, 0, 100);
      continue;
    }
    // fetch_add gives the count before this client: with four being served it returns 4, and the
    // fifth is turned away. Each path that ends a client must lower the count again, or its place
    // is lost for good.
    if (served_.fetch_add(1) >= kMostControlClients) {
      served_.fetch_sub(1);
      const std::string busy = json::ObjectWriter()
                                   .text("error", "busy: too many clients at once")
                                   .boolean("busy", true)
                                   .finish() +
                               "\n";
      // Sent from the accepting thread, so it must not wait: MSG_DONTWAIT gives up on a full
      // buffer, and MSG_NOSIGNAL keeps a closed client from raising SIGPIPE.
      send(client, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(client);
      continue;
    }
    try {
      std::thread([this, client] {
        serve(client);
        close(client);
        served_.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      close(client);
      served_.fetch_sub(1);
    }
  }
}

void ControlServer::serve(int client) {
  // One deadline for the whole exchange: a client that takes 4 seconds to send its request leaves
  // 1 second for the answer.
  const Deadline deadline = std::chrono::steady_clock::now() + kSecondsPerControlClient;
  bool tooLong = false;
  std::optional<std::string> line = readRequest(client, deadline, &tooLong);
  if (!line) return;
  if (tooLong) {
    sendToClient(
        client,
        errorAnswer("request longer than " + std::to_string(kMostRequestBytes) + " bytes") + "\n",
        deadline);
    return;
  }
  // An exception that left this detached thread would end the process, so a failure in here
  // becomes an error answer.
  try {
    ControlRequest request = parseControlRequest(*line);
    if (const auto* bad = std::get_if<BadRequest>(&request)) {
      sendToClient(client, errorAnswer(bad->why) + "\n", deadline);
    } else if (std::holds_alternative<StatusRequest>(request)) {
      sendToClient(client, statusAnswer(agent_) + "\n", deadline);
    } else if (std::holds_alternative<KicksRequest>(request)) {
      sendToClient(client, pendingKicksAnswer(agent_.kicks) + "\n", deadline);
    } else {
      const auto& devices = std::get<DevicesRequest>(request);
      const Listing listed = listDevices(agent_.table, devices.match, [&](std::string_view piece) {
        return sendToClient(client, piece, deadline);
      });
      // The line break follows only a complete listing. With kTableHeld no piece has gone out yet,
      // so the error object below can stand as the whole answer.
      if (listed == Listing::kWritten) sendToClient(client, "\n", deadline);
      if (listed == Listing::kTableHeld)
        sendToClient(client,
                     json::ObjectWriter()
                             .text("error", "the device table is held")
                             .rawJson("table", tableHolderJson(agent_.table))
                             .finish() +
                         "\n",
                     deadline);
    }
  } catch (const std::exception& failure) {
    sendToClient(client, errorAnswer(std::string("failed: ") + failure.what()) + "\n", deadline);
  }
}

}  // namespace nas
