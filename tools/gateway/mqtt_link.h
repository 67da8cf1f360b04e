// The broker side: one libmosquitto client run by a thread of its own. It
// connects to one node of the broker, moves to the next node with jittered
// exponential backoff after any loss (one client id, one persistent
// session, the unacknowledged messages sent again on the new node),
// takes messages from the outbox in order while the broker is there (with
// a bounded number in flight), and hands received messages on. The
// readings the broker acknowledged within broker.resend_window_ms before
// an abrupt loss are sent again after it (at least once: their
// subscribers may see them twice). Nothing is published on a connection
// before the broker has granted its QoS 1 subscriptions: a clustered broker
// that cannot store QoS 1 messages yet (its streams have no leader) refuses
// them, and would acknowledge what it then drops; the gateway gives such a
// node up and tries again after its backoff.
//
// The hand-over from the threads that push: while the link's thread waits
// for the broker, a thread that pushed takes the link's state and sends
// what it pushed itself (the store written first, as the thread would),
// so that a reading costs no wake-up of another thread. While readings
// flow and the broker's window is mostly free, the link's thread reads the
// broker's acknowledgements every few milliseconds rather than on each
// one (commands sent to the gateway meanwhile wait as long); a poll that
// waits for room, or an eighth of the window used, has them read at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "outbox.h"
#include "timing.h"

struct mosquitto;
struct mosquitto_message;

namespace fieldlink::gateway {

struct LastWill {
  std::string topic;
  std::string payload;
  bool retain = true;
};

// How the client keeps its session: persistent (the broker keeps its
// subscriptions and the commands sent while it was away) or clean, and, for
// a last will that names the connection it belongs to, the will made again
// before each connection.
// `acknowledged`, when given, is told the row of each message the broker
// acknowledged instead of the outbox (whose rows they are not), and
// nothing of a lost connection's messages.
struct LinkSession {
  bool clean = false;
  std::function<LastWill()> renew_will;
  std::function<void(std::int64_t row)> acknowledged;
};

struct Subscription {
  std::string pattern;
  int qos = 1;
};

class MqttLink {
 public:
  // `retained`: the broker delivers a retained message (not one just published).
  using OnMessage =
      std::function<void(const std::string& topic, std::string_view payload, bool retained)>;
  using OnConnected = std::function<void()>;

  // Subscribes to each of `subscriptions` on every connection; `connected`
  // runs on the link's thread after each connection is accepted, before
  // anything else is sent on it.
  MqttLink(const BrokerConfig& broker, const LastWill& will,
           std::vector<Subscription> subscriptions, Outbox& outbox, OnMessage message,
           OnConnected connected, LinkSession session = {});
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  std::string setup_error() const { return setup_error_; }  // empty when the client is made
  void start();

  // Waits up to `bound` for the outbox to empty and every message to be
  // acknowledged, then disconnects cleanly (the last will is not sent).
  // True when everything went out.
  bool flush_and_close(Seconds bound);

  bool connected() const { return connected_; }
  std::size_t in_flight() const { return in_flight_; }
  std::uint64_t connections() const { return connections_; }

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  void run();
  bool set_will(const LastWill& will);
  void drain();
  void acknowledge(int mid);
  void release_row(std::int64_t row);
  bool kept_for_resending(const Message& message) const;
  // The acknowledged readings older than the window leave the store (all
  // of them when `all`).
  void release_acknowledged(bool all);
  // After an abrupt loss: the readings acknowledged within the window go
  // back to the front of the outbox, in their order.
  void resend_acknowledged();
  void wake();
  void wake_if_idle();  // only when the thread waits for one
  // After a push: sends it from the pushing thread while the link's
  // thread waits, else wakes that thread if it waits.
  void pushed();
  void wake_for_acknowledgements();  // they are read at once, not in a while
  void pause(Seconds wait);          // ends early on stop

  BrokerConfig broker_;
  std::vector<Subscription> subscriptions_;
  LinkSession session_;
  Outbox& outbox_;
  OnMessage message_;
  OnConnected connected_callback_;
  mosquitto* client_ = nullptr;
  std::string setup_error_;
  int wake_fd_ = -1;
  std::atomic<bool> idle_{false};  // the thread waits in poll() for a push
  // The link's state below (and the client): held by the link's thread but
  // while it waits in poll(), or by a pushing thread that sends meanwhile.
  std::mutex state_mutex_;
  // The thread waits without reading the broker's acknowledgements.
  std::atomic<bool> deferring_{false};
  Clock::time_point last_read_{};  // the socket was last read
  Clock::time_point last_sent_{};  // a message was last sent
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::size_t window_ = 0;  // broker.in_flight
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::uint64_t> connections_{0};
  // The link's thread only: each message in flight by its message id (its
  // payload kept only for a reading within a re-send window), then each
  // reading acknowledged within the window, oldest first.
  std::unordered_map<int, Message> sent_;
  struct Acknowledged {
    Message message;
    Clock::time_point at;
  };
  std::deque<Acknowledged> acknowledged_;
  Clock::duration resend_window_{};
  // The link's thread only: the node tried or connected now, and the
  // attempts that failed since the last connection.
  std::size_t node_ = 0;
  std::size_t failed_attempts_ = 0;
  // The subscriptions of this connection not yet answered; whether the
  // broker granted them all (only then does anything go out), or refused
  // one (the connection is given up), and on how many connections in a row.
  std::vector<int> pending_subscriptions_;
  bool subscribed_ = false;
  bool refused_ = false;
  bool give_up_connection_ = false;
  unsigned refusals_ = 0;
  Clock::time_point connected_since_{};
  std::thread thread_;
};

// How long a connection must hold before the reconnection backoff starts
// over from its first wait.
inline constexpr Seconds kSteadyConnection{5.0};

// Connections in a row on which the broker refused a subscription before
// the gateway publishes regardless (a broker that refuses it for good, as
// by its access rules, still gets the readings).
inline constexpr unsigned kMostRefusals = 5;

// The longest the broker's acknowledgements wait in the socket while
// readings flow, and how recent a send makes them flow.
inline constexpr auto kAcknowledgementDelay = std::chrono::milliseconds(5);
inline constexpr auto kReadingsFlow = std::chrono::milliseconds(100);

struct AcknowledgementPace {
  bool sending = false;      // connected, subscriptions granted
  bool want_write = false;   // the client has bytes left to send
  bool room_wanted = false;  // a poll waits for room among the readings on their way
  std::size_t in_flight = 0;
  std::size_t window = 0;
  Clock::duration since_sent{};
  Clock::duration since_read{};
};

// How much longer the link's thread may wait without reading the broker's
// acknowledgements; nothing: it waits on the broker's socket too.
std::optional<Clock::duration> acknowledgement_wait(const AcknowledgementPace& pace);

}  // namespace fieldlink::gateway
