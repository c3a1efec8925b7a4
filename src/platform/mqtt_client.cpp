#include "platform/mqtt_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "platform/mqtt_handshake.h"
#include "platform/mqtt_packets.h"
#include "platform/socket_io.h"

namespace nas {

using Clock = std::chrono::steady_clock;

std::chrono::seconds reconnectDelay(int failedAttempts, std::chrono::seconds maxWait) {
  if (failedAttempts <= 0) return std::chrono::seconds(0);
  std::chrono::seconds wait(1);
  for (int i = 1; i < failedAttempts && wait < maxWait; ++i) wait *= 2;
  return std::min(wait, maxWait);
}

namespace {

// One established connection. Whoever writes holds a reference, so the
// descriptor is closed only when nobody can still be writing to it; a loss
// only shuts it down, which wakes every wait on it.
struct Connection {
  explicit Connection(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::mutex writeMutex;  // one packet at a time on the wire
  // Guarded by Impl::mutex.
  bool lost = false;
  Clock::time_point lastSent = Clock::now();
  Clock::time_point lastReceived = Clock::now();
  bool pingOutstanding = false;
  Clock::time_point pingSentAt;
};

struct Delivery {
  MqttMessage message;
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
  bool connectCalled = false;
  bool connectRunning = false;  // the destructor waits for it to return
  int level = 0;
  std::shared_ptr<Connection> current;  // null while down
  std::uint16_t nextPacketId = 1;
  std::set<std::uint16_t> subacks;  // arrived, not yet collected by subscribe()
  std::deque<Delivery> deliveries;
  std::condition_variable deliveryReady;
  std::shared_ptr<CallbackCount> callbacks = std::make_shared<CallbackCount>();

  std::thread connectionThread;
  std::thread tickerThread;
  std::thread handlerThread;

  // --- callbacks on threads of their own ---

  void spawnCallback(std::function<void()> body) {
    std::lock_guard lock(mutex);
    if (stopping) return;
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

  void announceConnected() {
    if (options.onConnected) spawnCallback(options.onConnected);
  }

  // --- the established connection ---

  void install(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    connection->lastSent = connection->lastReceived = Clock::now();
    subacks.clear();
    current = std::move(connection);
  }

  // The first report of a loss wins; later ones (the reader seeing the socket
  // shut down by the ticker, say) change nothing.
  void markLost(const std::shared_ptr<Connection>& connection, const std::string& error) {
    {
      std::lock_guard lock(mutex);
      if (connection->lost) return;
      connection->lost = true;
      shutdown(connection->socket.fd(), SHUT_RDWR);
      if (current == connection) current.reset();
    }
    changed.notify_all();
    if (options.onConnectionLost) spawnCallback([this, error] { options.onConnectionLost(error); });
  }

  bool send(const std::shared_ptr<Connection>& connection, const std::string& packet) {
    std::optional<std::string> error;
    {
      std::lock_guard writeLock(connection->writeMutex);
      {
        std::lock_guard lock(mutex);
        if (connection->lost || stopping) return false;
      }
      auto limit = std::max(options.keepAlive, std::chrono::seconds(1));
      error = sendAll(connection->socket.fd(), packet, Clock::now() + limit, &cancel);
      if (!error) {
        std::lock_guard lock(mutex);
        connection->lastSent = Clock::now();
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
      {
        std::lock_guard lock(mutex);
        deliveries.push_back({.message = {.topic = std::move(publish->topic),
                                          .payload = std::move(publish->payload),
                                          .qos = publish->qos},
                              .packetId = publish->packetId,
                              .connection = connection});
      }
      deliveryReady.notify_one();
    } else if (auto* ack = std::get_if<mqtt::Ack>(&packet)) {
      if (ack->type == mqtt::PacketType::Pubrel)
        send(connection, mqtt::encodeAck(mqtt::PacketType::Pubcomp, ack->packetId));
    } else if (auto* suback = std::get_if<mqtt::Suback>(&packet)) {
      {
        std::lock_guard lock(mutex);
        subacks.insert(suback->packetId);
      }
      changed.notify_all();
    } else if (std::holds_alternative<mqtt::Pingresp>(packet)) {
      std::lock_guard lock(mutex);
      connection->pingOutstanding = false;
    }
    // Anything else a broker has no business sending is ignored.
  }

  // Returns when the connection is lost or the client stops.
  void readUntilLost(const std::shared_ptr<Connection>& connection, std::string input) {
    for (;;) {
      for (;;) {
        mqtt::DecodeResult decoded = mqtt::decodePacket(input);
        if (decoded.status == mqtt::DecodeStatus::NeedMore) break;
        if (decoded.status == mqtt::DecodeStatus::Malformed) {
          markLost(connection, "malformed packet");
          return;
        }
        input.erase(0, decoded.consumed);
        dispatch(connection, decoded.packet);
      }
      if (auto error = receiveSome(connection->socket.fd(), input, std::nullopt, &cancel)) {
        if (*error != kCancelledError) markLost(connection, *error);
        return;
      }
    }
  }

  // --- threads ---

  void connectionLoop(std::shared_ptr<Connection> connection, std::string pendingInput) {
    for (;;) {
      readUntilLost(connection, std::move(pendingInput));
      connection.reset();
      int failedAttempts = 0;
      for (;;) {
        {
          std::unique_lock lock(mutex);
          if (changed.wait_for(lock, reconnectDelay(failedAttempts, options.maxReconnectWait),
                               [this] { return stopping; }))
            return;
        }
        mqtt::HandshakeResult attempt = mqtt::handshake(settings, level, &cancel);
        if (attempt.socket.valid()) {
          connection = std::make_shared<Connection>(std::move(attempt.socket));
          pendingInput = std::move(attempt.pendingInput);
          break;
        }
        ++failedAttempts;
      }
      install(connection);
      announceConnected();
    }
  }

  void tickerLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (changed.wait_for(lock, options.keepAliveCheck, [this] { return stopping; })) return;
      std::shared_ptr<Connection> connection = current;
      if (!connection) continue;
      auto now = Clock::now();
      if (connection->pingOutstanding) {
        if (now - connection->pingSentAt >= options.pingAnswerLimit) {
          lock.unlock();
          markLost(connection, kPingTimeoutError);
          lock.lock();
        }
        continue;
      }
      if (now - connection->lastSent >= options.keepAlive ||
          now - connection->lastReceived >= options.keepAlive) {
        connection->pingOutstanding = true;
        connection->pingSentAt = now;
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
      }
      if (options.onMessage) options.onMessage(delivery.message);
      if (delivery.message.qos == 0) continue;
      // A message from a connection lost meanwhile is not acknowledged: the
      // new connection never heard of its packet identifier.
      if (auto connection = delivery.connection.lock()) {
        auto type = delivery.message.qos == 1 ? mqtt::PacketType::Puback : mqtt::PacketType::Pubrec;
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
    if (impl.current) shutdown(impl.current->socket.fd(), SHUT_RDWR);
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

std::optional<std::string> MqttClient::connect() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.connectCalled) return "already connected";
    impl.connectCalled = true;
    impl.connectRunning = true;
  }
  std::optional<std::string> error = firstConnection();
  // Notified under the lock: once it is released the destructor may free
  // `impl`.
  std::lock_guard lock(impl.mutex);
  impl.connectRunning = false;
  impl.changed.notify_all();
  return error;
}

std::optional<std::string> MqttClient::firstConnection() {
  Impl& impl = *impl_;
  int level = mqtt::kLevel311;
  mqtt::HandshakeResult attempt = mqtt::handshake(impl.settings, level, &impl.cancel);
  if (!attempt.socket.valid() && attempt.opened) {
    level = mqtt::kLevel31;
    attempt = mqtt::handshake(impl.settings, level, &impl.cancel);
  }
  if (!attempt.socket.valid()) return attempt.error;

  auto connection = std::make_shared<Connection>(std::move(attempt.socket));
  {
    std::lock_guard lock(impl.mutex);
    // Destroyed meanwhile (a test giving up): start nothing.
    if (impl.stopping) return "network Error : client stopped";
    impl.level = level;
  }
  impl.install(connection);
  impl.connectionThread =
      std::thread([&impl, connection, input = std::move(attempt.pendingInput)]() mutable {
        impl.connectionLoop(std::move(connection), std::move(input));
      });
  impl.tickerThread = std::thread([&impl] { impl.tickerLoop(); });
  impl.handlerThread = std::thread([&impl] { impl.handlerLoop(); });
  impl.announceConnected();
  return std::nullopt;
}

bool MqttClient::subscribe(const std::string& topic, int qos) {
  Impl& impl = *impl_;
  std::shared_ptr<Connection> connection;
  std::uint16_t packetId;
  {
    std::lock_guard lock(impl.mutex);
    connection = impl.current;
    if (!connection || impl.stopping) return false;
    packetId = impl.nextPacketId++;
    if (impl.nextPacketId == 0) impl.nextPacketId = 1;
  }
  mqtt::Subscribe request{.packetId = packetId, .filters = {{.topic = topic, .qos = qos}}};
  if (!impl.send(connection, mqtt::encodeSubscribe(request))) return false;

  std::unique_lock lock(impl.mutex);
  bool answered = impl.changed.wait_for(lock, impl.options.ackLimit, [&] {
    return impl.stopping || connection->lost || impl.subacks.count(packetId) > 0;
  });
  if (impl.subacks.erase(packetId) > 0) return true;
  if (answered) return false;  // stopping or lost meanwhile
  lock.unlock();
  // A broker that lets a SUBACK wait this long is not to be trusted with the
  // session: start over as after any loss.
  impl.markLost(connection, "suback not received, disconnecting");
  return false;
}

int MqttClient::protocolLevel() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->level;
}

}  // namespace nas
