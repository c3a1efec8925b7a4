#include "platform/mqtt/mqtt_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/mqtt/mqtt_handshake.h"
#include "platform/mqtt/mqtt_packets.h"
#include "platform/net/socket_io.h"
#include "platform/net/transport.h"

namespace nas {

using Clock = std::chrono::steady_clock;

std::chrono::seconds reconnectDelay(int failedAttempts, std::chrono::seconds maxWait) {
  if (failedAttempts <= 0) return std::chrono::seconds(0);
  std::chrono::seconds wait(1);
  for (int i = 1; i < failedAttempts && wait < maxWait; ++i) wait *= 2;
  return std::min(wait, maxWait);
}

std::string shortLossesNotice(int losses, const std::string& lastError,
                              std::chrono::seconds shortConnection) {
  const std::string run = std::to_string(losses) + " times in a row, each within " +
                          std::to_string(shortConnection.count()) + " s of making it";
  if (lastError == kEofError)
    return "the broker closed the connection without a reason " + run +
           " (another client connecting with the same identifier is the usual cause); "
           "reconnecting after growing waits";
  return "the connection to the broker was lost " + run + " (last: " + lastError +
         "); reconnecting after growing waits";
}

namespace {

// What the reader's buffer may keep of a large packet once it is consumed.
constexpr std::size_t kInputKeptBytes = 1u << 20;

// One established connection. Whoever writes holds a reference, so the
// descriptor is closed only when nobody can still be writing to it; a loss
// only shuts it down, which wakes every wait on it.
struct Connection {
  explicit Connection(Transport t) : transport(std::move(t)) {}
  Transport transport;
  std::mutex writeMutex;  // one packet at a time on the wire
  // Guarded by Impl::mutex.
  std::uint64_t serial = 0;  // set by install(), never 0 afterwards
  bool lost = false;
  // Lost because its subscription failed: the reconnection after it goes on
  // with the back-off of the attempts before it.
  bool countsAsFailedAttempt = false;
  std::string lostError;  // the first report of the loss
  Clock::time_point installedAt;
  // QoS 2 messages handed to the handler whose PUBREL has not come: packet
  // id, and whether their PUBREC has gone out.
  std::map<std::uint16_t, bool> awaitingRelease;
  Clock::time_point lastSent = Clock::now();  // when the last packet started out
  Clock::time_point lastReceived = Clock::now();
  bool pingOutstanding = false;
  Clock::time_point pingSentAt;
  // The reader waits for room in the queue (and reads nothing meanwhile).
  bool readerPaused = false;
  Clock::time_point pausedAt;
  // SUBACKs that came on this connection, not yet collected by subscribe():
  // packet id, first code. Kept with the connection, so that a SUBACK read
  // just before the connection was lost still reaches its subscribe() after
  // the next connection is installed.
  std::map<std::uint16_t, std::uint8_t> subacks;
};

struct Delivery {
  MqttMessage message;
  std::size_t bytes = 0;  // topic and payload, as counted against maxQueuedBytes
  std::uint16_t packetId = 0;
  // The connection it came on: its acknowledgement goes there or nowhere.
  std::weak_ptr<Connection> connection;
};

// Callback threads are detached, so that none is left unjoined when the
// process ends in the middle (a fatal condition found by a callback's work);
// the destructor waits on this count instead. It outlives the client: a
// thread touches nothing else once it has counted itself out.
struct CallbackCount {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

}  // namespace

struct MqttClient::Impl {
  explicit Impl(MqttOptions o) : options(std::move(o)) {
    settings.host = options.host;
    settings.port = options.port;
    settings.socksProxy = options.socksProxy;
    settings.tls = options.tls;
    settings.clientId = options.clientId;
    settings.username = options.username;
    settings.password = options.password;
    settings.cleanSession = options.cleanSession;
    settings.keepAlive = options.keepAlive;
    settings.connectLimit = options.connectLimit;
    settings.ackLimit = options.ackLimit;
  }

  const MqttOptions options;
  mqtt::HandshakeSettings settings;
  CancelSignal cancel;

  std::mutex mutex;
  std::condition_variable changed;  // stopping, SUBACKs, losses
  bool stopping = false;
  // disconnect() was called: nothing is sent, delivered or reconnected any
  // more, and the threads wait for the destructor (a thread that ended
  // unjoined would outlive nothing, but is a leak to a thread checker).
  bool disconnected = false;
  bool connectCalled = false;
  bool connectRunning = false;  // the destructor waits for it to return
  int level = 0;
  std::shared_ptr<Connection> current;  // null while down
  std::uint16_t nextPacketId = 1;
  std::uint64_t installs = 0;  // connections installed so far (serials)
  // Moves whenever a connection's keep-alive may fall due at another time than
  // the ticker thought: a new connection, a PINGRESP, the reader pausing or
  // reading again.
  std::uint64_t tickerEpoch = 0;
  std::deque<Delivery> deliveries;
  std::size_t queuedBytes = 0;  // of `deliveries`
  std::condition_variable deliveryReady;
  std::shared_ptr<CallbackCount> callbacks = std::make_shared<CallbackCount>();

  std::thread connectionThread;
  std::thread tickerThread;
  std::thread handlerThread;

  // --- callbacks on threads of their own ---

  void spawnCallback(std::function<void()> body) {
    std::lock_guard lock(mutex);
    if (stopping || disconnected) return;
    {
      std::lock_guard countLock(callbacks->mutex);
      ++callbacks->running;
    }
    std::thread([body = std::move(body), count = callbacks]() mutable {
      body();
      body = nullptr;  // its captures go before the count says so
      std::lock_guard countLock(count->mutex);
      if (--count->running == 0) count->idle.notify_all();
    }).detach();
  }

  void tellCertificateRefused(const mqtt::HandshakeResult& attempt) const {
    if (attempt.certificateRefusal && options.onCertificateRefused)
      options.onCertificateRefused(*attempt.certificateRefusal);
  }

  void announceConnected() {
    if (options.onConnected) spawnCallback(options.onConnected);
  }

  // --- the established connection ---

  // `connectSentAt`: when the CONNECT started out, the agent's last packet.
  void install(std::shared_ptr<Connection> connection, Clock::time_point connectSentAt) {
    {
      std::lock_guard lock(mutex);
      connection->lastSent = connectSentAt;
      connection->lastReceived = Clock::now();
      connection->serial = ++installs;
      connection->installedAt = Clock::now();
      ++tickerEpoch;
      current = std::move(connection);
    }
    changed.notify_all();  // the ticker looks at the new connection's keep-alive
  }

  // The first report of a loss wins; later ones (the reader seeing the socket
  // shut down by the ticker, say) change nothing.
  void markLost(const std::shared_ptr<Connection>& connection, const std::string& error,
                bool countsAsFailedAttempt = false) {
    {
      std::lock_guard lock(mutex);
      if (connection->lost) return;
      connection->lost = true;
      connection->countsAsFailedAttempt = countsAsFailedAttempt;
      connection->lostError = error;
      shutdown(connection->transport.fd(), SHUT_RDWR);
      if (current == connection) current.reset();
    }
    changed.notify_all();
    if (options.onConnectionLost) spawnCallback([this, error] { options.onConnectionLost(error); });
  }

  bool send(const std::shared_ptr<Connection>& connection, const std::string& packet) {
    ErrorText error;
    {
      std::lock_guard writeLock(connection->writeMutex);
      {
        std::lock_guard lock(mutex);
        if (connection->lost || stopping || disconnected) return false;
      }
      auto limit = std::max(options.keepAlive, std::chrono::seconds(1));
      // The keep-alive counts from when the packet started out: a send that
      // waits for room in the socket brings the next PINGREQ nearer, never
      // pushes it past the keep-alive.
      auto started = Clock::now();
      error = connection->transport.sendAll(packet, started + limit, &cancel);
      if (!error) {
        std::lock_guard lock(mutex);
        connection->lastSent = started;
        return true;
      }
    }
    if (*error != kCancelledError) markLost(connection, *error);
    return false;
  }

  void dispatch(const std::shared_ptr<Connection>& connection, mqtt::Packet& packet) {
    {
      std::lock_guard lock(mutex);
      connection->lastReceived = Clock::now();
    }
    if (auto* publish = std::get_if<mqtt::Publish>(&packet)) {
      if (publish->qos == 2) {
        std::unique_lock lock(mutex);
        auto [held, first] = connection->awaitingRelease.try_emplace(publish->packetId, false);
        if (!first) {
          // Sent again before its PUBREL: handled already, or about to be.
          const bool acknowledged = held->second;
          lock.unlock();
          if (acknowledged)
            send(connection, mqtt::encodeAck(mqtt::PacketType::Pubrec, publish->packetId));
          return;
        }
      }
      {
        std::lock_guard lock(mutex);
        std::size_t bytes = publish->topic.size() + publish->payload.size();
        deliveries.push_back({.message = {.topic = std::move(publish->topic),
                                          .payload = std::move(publish->payload),
                                          .qos = publish->qos,
                                          .retain = publish->retain},
                              .bytes = bytes,
                              .packetId = publish->packetId,
                              .connection = connection});
        queuedBytes += bytes;
      }
      deliveryReady.notify_one();
    } else if (auto* ack = std::get_if<mqtt::Ack>(&packet)) {
      if (ack->type == mqtt::PacketType::Pubrel) {
        {
          std::lock_guard lock(mutex);
          connection->awaitingRelease.erase(ack->packetId);
        }
        send(connection, mqtt::encodeAck(mqtt::PacketType::Pubcomp, ack->packetId));
      }
    } else if (auto* suback = std::get_if<mqtt::Suback>(&packet)) {
      {
        std::lock_guard lock(mutex);
        connection->subacks[suback->packetId] =
            suback->returnCodes.front();  // the decoder wants one
      }
      changed.notify_all();
    } else if (std::holds_alternative<mqtt::Pingresp>(packet)) {
      {
        std::lock_guard lock(mutex);
        connection->pingOutstanding = false;
        ++tickerEpoch;
      }
      changed.notify_all();
    }
    // Anything else a broker has no business sending is ignored.
  }

  // An empty queue is never full: one message of any size (up to the packet
  // cap) always gets in.
  bool queueFull() const {
    return !deliveries.empty() && (deliveries.size() >= options.maxQueuedMessages ||
                                   queuedBytes >= options.maxQueuedBytes);
  }

  // After a PUBLISH was queued: while the queue is full, reads nothing until
  // the handler made room. False when the connection was lost meanwhile or
  // the client stops.
  bool waitForRoom(const std::shared_ptr<Connection>& connection) {
    std::unique_lock lock(mutex);
    if (!queueFull()) return true;
    connection->readerPaused = true;
    connection->pausedAt = Clock::now();
    ++tickerEpoch;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || connection->lost || !queueFull(); });
    connection->readerPaused = false;
    ++tickerEpoch;
    changed.notify_all();
    // The answer to a ping sent before or during the pause may be sitting in
    // the socket unread: its limit counts from the end of the pause on.
    if (connection->pingOutstanding) connection->pingSentAt += Clock::now() - connection->pausedAt;
    return !stopping && !connection->lost;
  }

  // Returns when the connection is lost or the client stops.
  void readUntilLost(const std::shared_ptr<Connection>& connection, std::string input) {
    for (;;) {
      for (;;) {
        // Decided from the fixed header, before any of the body is read.
        mqtt::RemainingLength length = mqtt::decodeRemainingLength(
            std::string_view(input).substr(std::min<std::size_t>(1, input.size())));
        if (!input.empty() && length.status == mqtt::DecodeStatus::Complete &&
            length.value > options.maxInboundPacket) {
          std::string limit = std::to_string(options.maxInboundPacket);
          if (options.onNotice)
            options.onNotice("packet of " + std::to_string(length.value) +
                             " bytes from the broker is over the limit of " + limit +
                             " bytes, connection dropped");
          markLost(connection, "packet over " + limit + " bytes");
          return;
        }
        mqtt::DecodeResult decoded = mqtt::decodePacket(input);
        if (decoded.status == mqtt::DecodeStatus::NeedMore) break;
        if (decoded.status == mqtt::DecodeStatus::Malformed) {
          markLost(connection, "malformed packet");
          return;
        }
        input.erase(0, decoded.consumed);
        // A large packet's buffer goes before its message is handled, rather
        // than stay for the connection's life.
        if (input.capacity() > kInputKeptBytes && input.size() <= kInputKeptBytes / 2)
          input.shrink_to_fit();
        bool published = std::holds_alternative<mqtt::Publish>(decoded.packet);
        dispatch(connection, decoded.packet);
        if (published && !waitForRoom(connection)) return;
      }
      if (auto error = connection->transport.receiveSome(input, std::nullopt, &cancel)) {
        if (*error != kCancelledError) markLost(connection, *error);
        return;
      }
    }
  }

  // --- threads ---

  void connectionLoop(std::shared_ptr<Connection> connection, std::string pendingInput) {
    int attemptsBefore = 0;  // failed attempts in a row before `connection` was made
    int shortLosses = 0;     // in a row, of connections the client did not drop itself
    for (;;) {
      readUntilLost(connection, std::move(pendingInput));
      int failedAttempts = 0;  // a loss after a while: the first attempt at once
      {
        std::unique_lock lock(mutex);
        const bool lostSoon = Clock::now() - connection->installedAt < options.shortConnection;
        if (connection->countsAsFailedAttempt || lostSoon) failedAttempts = attemptsBefore + 1;
        if (!connection->countsAsFailedAttempt) shortLosses = lostSoon ? shortLosses + 1 : 0;
        if (shortLosses == kShortLossesNoticed && options.onNotice) {
          const std::string notice =
              shortLossesNotice(shortLosses, connection->lostError, options.shortConnection);
          lock.unlock();
          options.onNotice(notice);
        }
      }
      connection.reset();
      Clock::time_point connectSentAt;
      for (;;) {
        {
          std::unique_lock lock(mutex);
          if (disconnected) {
            changed.wait(lock, [this] { return stopping; });
            return;
          }
          if (changed.wait_for(lock, reconnectDelay(failedAttempts, options.maxReconnectWait),
                               [this] { return stopping; }))
            return;
        }
        mqtt::HandshakeResult attempt = mqtt::handshake(settings, level, &cancel);
        tellCertificateRefused(attempt);
        if (attempt.transport.valid()) {
          connection = std::make_shared<Connection>(std::move(attempt.transport));
          pendingInput = std::move(attempt.pendingInput);
          connectSentAt = attempt.connectSentAt;
          break;
        }
        ++failedAttempts;
      }
      attemptsBefore = failedAttempts;
      install(connection, connectSentAt);
      announceConnected();
    }
  }

  // When the next PINGREQ is due on `connection` (under the lock): the
  // keep-alive after the agent's last packet, or after the broker's when that
  // is older, less a margin for waking late; nothing while a ping's answer is
  // awaited. While the reader is paused the broker's packets wait unread, so
  // only the agent's own count, and pings go on even with one unanswered: the
  // broker must go on hearing from the agent.
  std::optional<Clock::time_point> keepAliveDue(const Connection& connection) const {
    if (options.keepAlive <= std::chrono::seconds(0)) return std::nullopt;
    if (connection.pingOutstanding && !connection.readerPaused) return std::nullopt;
    Clock::time_point last = connection.lastSent;
    if (!connection.readerPaused) last = std::min(last, connection.lastReceived);
    auto keepAlive = std::chrono::duration_cast<Clock::duration>(options.keepAlive);
    Clock::duration margin = std::min<Clock::duration>(keepAlive / 10, std::chrono::seconds(1));
    return last + keepAlive - margin;
  }

  void tickerLoop() {
    std::unique_lock lock(mutex);
    Clock::time_point nextCheck = Clock::now() + options.keepAliveCheck;
    for (;;) {
      Clock::time_point wake = nextCheck;
      if (current)
        if (auto due = keepAliveDue(*current)) wake = std::min(wake, *due);
      std::uint64_t seen = tickerEpoch;
      if (changed.wait_until(lock, wake, [&] { return stopping || tickerEpoch != seen; })) {
        if (stopping) return;
        continue;  // look again
      }
      auto now = Clock::now();
      if (now >= nextCheck) nextCheck = now + options.keepAliveCheck;
      std::shared_ptr<Connection> connection = current;
      if (!connection) continue;
      if (connection->pingOutstanding && !connection->readerPaused) {
        if (now - connection->pingSentAt >= options.pingAnswerLimit) {
          lock.unlock();
          markLost(connection, kPingTimeoutError);
          lock.lock();
        }
        continue;
      }
      auto due = keepAliveDue(*connection);
      if (due && now >= *due) {
        if (!connection->pingOutstanding) {
          connection->pingOutstanding = true;
          connection->pingSentAt = now;
        }
        lock.unlock();
        send(connection, mqtt::encodePingreq());
        lock.lock();
      }
    }
  }

  void handlerLoop() {
    for (;;) {
      Delivery delivery;
      {
        std::unique_lock lock(mutex);
        deliveryReady.wait(lock, [this] { return stopping || !deliveries.empty(); });
        if (stopping) return;
        delivery = std::move(deliveries.front());
        deliveries.pop_front();
        queuedBytes -= delivery.bytes;
        if (disconnected) continue;
      }
      changed.notify_all();  // room for a paused reader
      if (options.onMessage) options.onMessage(delivery.message);
      if (delivery.message.qos == 0) continue;
      // A message from a connection lost meanwhile is not acknowledged: the
      // new connection never heard of its packet identifier.
      if (auto connection = delivery.connection.lock()) {
        auto type = delivery.message.qos == 1 ? mqtt::PacketType::Puback : mqtt::PacketType::Pubrec;
        if (type == mqtt::PacketType::Pubrec) {
          std::lock_guard lock(mutex);
          if (auto held = connection->awaitingRelease.find(delivery.packetId);
              held != connection->awaitingRelease.end())
            held->second = true;
        }
        send(connection, mqtt::encodeAck(type, delivery.packetId));
      }
    }
  }
};

MqttClient::MqttClient(MqttOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

MqttClient::~MqttClient() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    if (impl.current) shutdown(impl.current->transport.fd(), SHUT_RDWR);
  }
  impl.cancel.cancel();
  impl.changed.notify_all();
  impl.deliveryReady.notify_all();
  {
    // A connect() still running on another thread ends at once now.
    std::unique_lock lock(impl.mutex);
    impl.changed.wait(lock, [&impl] { return !impl.connectRunning; });
  }
  for (std::thread* thread : {&impl.connectionThread, &impl.tickerThread, &impl.handlerThread})
    if (thread->joinable()) thread->join();
  // No callback starts once stopping is set; wait for those running.
  std::unique_lock countLock(impl.callbacks->mutex);
  impl.callbacks->idle.wait(countLock, [&impl] { return impl.callbacks->running == 0; });
}

ErrorText MqttClient::connect() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.connectCalled) return "already connected";
    impl.connectCalled = true;
    impl.connectRunning = true;
  }
  ErrorText error = firstConnection();
  // Notified under the lock: once it is released the destructor may free
  // `impl`.
  std::lock_guard lock(impl.mutex);
  impl.connectRunning = false;
  impl.changed.notify_all();
  return error;
}

ErrorText MqttClient::firstConnection() {
  Impl& impl = *impl_;
  int level = mqtt::kLevel311;
  mqtt::HandshakeResult attempt = mqtt::handshake(impl.settings, level, &impl.cancel);
  impl.tellCertificateRefused(attempt);
  if (!attempt.transport.valid() && attempt.opened) {
    level = mqtt::kLevel31;
    attempt = mqtt::handshake(impl.settings, level, &impl.cancel);
    impl.tellCertificateRefused(attempt);
  }
  if (!attempt.transport.valid()) return attempt.error;

  auto connection = std::make_shared<Connection>(std::move(attempt.transport));
  {
    std::lock_guard lock(impl.mutex);
    // Destroyed meanwhile (a test giving up): start nothing.
    if (impl.stopping) return "network Error : client stopped";
    impl.level = level;
  }
  impl.install(connection, attempt.connectSentAt);
  impl.connectionThread =
      std::thread([&impl, connection, input = std::move(attempt.pendingInput)]() mutable {
        impl.connectionLoop(std::move(connection), std::move(input));
      });
  impl.tickerThread = std::thread([&impl] { impl.tickerLoop(); });
  impl.handlerThread = std::thread([&impl] { impl.handlerLoop(); });
  impl.announceConnected();
  return std::nullopt;
}

SubscribeResult MqttClient::subscribe(const std::string& topic, int qos) {
  Impl& impl = *impl_;
  SubscribeResult result;
  std::shared_ptr<Connection> connection;
  std::uint16_t packetId;
  {
    std::lock_guard lock(impl.mutex);
    connection = impl.current;
    if (!connection || impl.stopping) return result;
    result.connection = connection->serial;
    packetId = impl.nextPacketId++;
    if (impl.nextPacketId == 0) impl.nextPacketId = 1;
  }
  mqtt::Subscribe request{.packetId = packetId, .filters = {{.topic = topic, .qos = qos}}};
  if (!impl.send(connection, mqtt::encodeSubscribe(request))) return result;

  std::unique_lock lock(impl.mutex);
  bool answered = impl.changed.wait_for(lock, impl.options.ackLimit, [&] {
    return impl.stopping || connection->lost || connection->subacks.count(packetId) > 0;
  });
  if (auto found = connection->subacks.find(packetId); found != connection->subacks.end()) {
    result.returnCode = found->second;
    result.status =
        found->second <= 2 ? SubscribeResult::Status::Granted : SubscribeResult::Status::Refused;
    connection->subacks.erase(found);
    return result;
  }
  if (answered) return result;  // stopping or lost meanwhile
  lock.unlock();
  // A broker that lets a SUBACK wait this long is not to be trusted with the
  // session: start over as after a failed attempt.
  impl.markLost(connection, "suback not received, disconnecting", true);
  result.status = SubscribeResult::Status::Unanswered;
  return result;
}

void MqttClient::dropRefused(const SubscribeResult& refused, const std::string& error) {
  Impl& impl = *impl_;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.current && impl.current->serial == refused.connection) connection = impl.current;
  }
  if (connection) impl.markLost(connection, error, true);
}

void MqttClient::disconnect(std::chrono::milliseconds limit) {
  Impl& impl = *impl_;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.stopping || impl.disconnected) return;
    impl.disconnected = true;
    connection = impl.current;
  }
  impl.changed.notify_all();
  if (!connection) return;
  {
    std::lock_guard writeLock(connection->writeMutex);
    // Whether it went out or not, the connection ends here.
    (void)connection->transport.sendAll(mqtt::encodeDisconnect(), Clock::now() + limit,
                                        &impl.cancel);
  }
  std::lock_guard lock(impl.mutex);
  connection->lost = true;
  shutdown(connection->transport.fd(), SHUT_RDWR);
  if (impl.current == connection) impl.current.reset();
}

int MqttClient::protocolLevel() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->level;
}

}  // namespace nas
