#include "mqtt_link.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "fmt/format.h"

namespace fieldlink::gateway {
namespace {

// A link's own thread, or a pushing thread that sends for a link: neither
// sends for another link meanwhile (one link's state at a time).
thread_local bool t_in_link = false;

}  // namespace

std::optional<Clock::duration> acknowledgement_wait(const AcknowledgementPace& pace) {
  if (!pace.sending || pace.want_write || pace.room_wanted || 8 * pace.in_flight >= pace.window ||
      pace.since_sent >= kReadingsFlow || pace.since_read >= kAcknowledgementDelay) {
    return std::nullopt;
  }
  return kAcknowledgementDelay - pace.since_read;
}

MqttLink::MqttLink(const BrokerConfig& broker, const LastWill& will,
                   std::vector<Subscription> subscriptions, Outbox& outbox, OnMessage message,
                   OnConnected connected, LinkSession session)
    : broker_(broker),
      subscriptions_(std::move(subscriptions)),
      session_(std::move(session)),
      outbox_(outbox),
      message_(std::move(message)),
      connected_callback_(std::move(connected)) {
  window_ = static_cast<std::size_t>(broker_.in_flight);
  if (broker_.qos > 0) resend_window_ = std::chrono::milliseconds(broker_.resend_window_ms);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // A persistent session by default: the broker keeps the command
  // subscription and the commands sent while the gateway was away.
  client_ = mosquitto_new(broker_.client_id.c_str(), session_.clean, this);
  if (!client_ || wake_fd_ < 0) {
    setup_error_ = "cannot make the MQTT client";
    return;
  }
  mosquitto_connect_callback_set(client_, &MqttLink::on_connect);
  mosquitto_publish_callback_set(client_, &MqttLink::on_publish);
  mosquitto_subscribe_callback_set(client_, &MqttLink::on_subscribe);
  mosquitto_message_callback_set(client_, &MqttLink::on_message);
  mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(window_));
  // The readings on their way at once, from the poll to the broker's
  // acknowledgement: no more than the window holds.
  outbox_.credit().set_most(window_);
  int rc = set_will(will) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_INVAL;
  if (rc == MOSQ_ERR_SUCCESS && !broker_.username.empty()) {
    rc = mosquitto_username_pw_set(client_, broker_.username.c_str(),
                                   broker_.password.empty() ? nullptr : broker_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && broker_.tls) {
    const auto& tls = *broker_.tls;
    rc = mosquitto_tls_set(client_, tls.ca_file.c_str(), nullptr,
                           tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                           tls.key_file.empty() ? nullptr : tls.key_file.c_str(), nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) setup_error_ = mosquitto_strerror(rc);
  outbox_.on_push([this] { pushed(); });
  outbox_.credit().on_waiting([this] { wake_for_acknowledgements(); });
}

MqttLink::~MqttLink() {
  outbox_.on_push({});
  outbox_.credit().on_waiting({});
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (client_) mosquitto_destroy(client_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MqttLink::start() {
  thread_ = std::thread([this] { run(); });
}

void MqttLink::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

// The pushing threads write the eventfd only while this thread is about to
// sleep or sleeps; it sets `idle_` before it looks at the outbox a last
// time, so a push either is seen then or sees `idle_`.
void MqttLink::wake_if_idle() {
  if (idle_.load() && idle_.exchange(false)) wake();
}

void MqttLink::wake_for_acknowledgements() {
  if (deferring_.load() && deferring_.exchange(false)) wake();
}

// While the link's thread waits in poll() its state is free: the pushing
// thread sends what it can (after the store has it) and wakes the thread
// only when something is left for it: bytes the socket did not take yet,
// or an eighth of the window used (its acknowledgements are wanted now).
void MqttLink::pushed() {
  // With an eighth of the window used the broker side is busy and soon
  // awake: a pushing thread (which may run nicer) that held its state
  // would only keep it waiting (back to back on one core: 0.92x the
  // readings/s with half the window as the bound, at load 13 to 19).
  if (t_in_link || !idle_.load() || 8 * in_flight_ >= window_ || !state_mutex_.try_lock()) {
    wake_if_idle();
    return;
  }
  t_in_link = true;
  drain();
  const bool left_over = mosquitto_want_write(client_) || 8 * in_flight_ >= window_;
  t_in_link = false;
  state_mutex_.unlock();
  if (left_over) {
    deferring_ = false;
    wake_if_idle();
  }
}

void MqttLink::pause(Seconds wait) {
  pollfd fd{wake_fd_, POLLIN, 0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  while (!stop_ && Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    poll(&fd, 1, static_cast<int>(left.count()) + 1);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = read(wake_fd_, &count, sizeof count);
  }
}

void MqttLink::on_connect(mosquitto* client, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  const auto node = node_text(link->broker_.nodes[link->node_]);
  if (rc != 0) {
    fmt::print("fieldlink-gateway: the broker {} refused the connection: {}\n", node,
               mosquitto_connack_string(rc));
    std::fflush(stdout);
    return;
  }
  link->pending_subscriptions_.clear();
  link->refused_ = false;
  for (const auto& subscription : link->subscriptions_) {
    int mid = 0;
    if (mosquitto_subscribe(client, &mid, subscription.pattern.c_str(), subscription.qos) ==
            MOSQ_ERR_SUCCESS &&
        subscription.qos > 0) {
      link->pending_subscriptions_.push_back(mid);
    }
  }
  link->subscribed_ = link->pending_subscriptions_.empty();
  ++link->connections_;
  link->connected_ = true;
  link->connected_since_ = Clock::now();
  fmt::print("fieldlink-gateway: connected to the broker {}\n", node);
  std::fflush(stdout);
  if (link->connected_callback_) link->connected_callback_();
}

// The broker's answer to a QoS 1 subscription: once all are granted the
// connection carries messages; a refused one (0x80) gives it up.
void MqttLink::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* link = static_cast<MqttLink*>(self);
  auto& pending = link->pending_subscriptions_;
  const auto found = std::find(pending.begin(), pending.end(), mid);
  if (found == pending.end()) return;
  pending.erase(found);
  for (int i = 0; i < count; ++i) link->refused_ = link->refused_ || granted[i] == 0x80;
  if (!pending.empty()) return;
  const auto node = node_text(link->broker_.nodes[link->node_]);
  if (!link->refused_) {
    link->refusals_ = 0;
  } else if (++link->refusals_ < kMostRefusals) {
    fmt::print(
        "fieldlink-gateway: the broker {} refused a subscription (it cannot keep QoS 1 "
        "messages yet): trying again later\n",
        node);
    std::fflush(stdout);
    link->give_up_connection_ = true;
    return;
  } else if (link->refusals_ == kMostRefusals) {
    fmt::print(
        "fieldlink-gateway: the broker {} refused a subscription on {} connections in a row: "
        "publishing without it\n",
        node, kMostRefusals);
    std::fflush(stdout);
  }
  link->subscribed_ = true;
  link->failed_attempts_ = 0;
}

void MqttLink::on_publish(mosquitto*, void* self, int mid) {
  static_cast<MqttLink*>(self)->acknowledge(mid);
}

// The broker has the message: it leaves the store, a reading only once
// the re-send window has passed over it.
void MqttLink::acknowledge(int mid) {
  if (in_flight_ > 0) --in_flight_;
  const auto found = sent_.find(mid);
  if (found == sent_.end()) return;
  if (kept_for_resending(found->second)) {
    acknowledged_.push_back({std::move(found->second), Clock::now()});
  } else {
    release_row(found->second.row);
  }
  sent_.erase(found);
}

// The row leaves its store: the session's, when it keeps its own.
void MqttLink::release_row(std::int64_t row) {
  if (session_.acknowledged) {
    session_.acknowledged(row);
  } else {
    outbox_.acknowledged(row);
  }
}

bool MqttLink::kept_for_resending(const Message& message) const {
  return resend_window_ > Clock::duration::zero() && (message.reading || message.keep);
}

void MqttLink::release_acknowledged(bool all) {
  const auto oldest = Clock::now() - resend_window_;
  while (!acknowledged_.empty() && (all || acknowledged_.front().at < oldest)) {
    release_row(acknowledged_.front().message.row);
    acknowledged_.pop_front();
  }
}

void MqttLink::resend_acknowledged() {
  release_acknowledged(false);
  if (acknowledged_.empty()) return;
  fmt::print("fieldlink-gateway: sending again the {} readings acknowledged in the last {} ms\n",
             acknowledged_.size(), broker_.resend_window_ms);
  // A reading sent again reached the broker once: the buffer neither
  // counts it among the readings it bounds nor drops it (the window
  // bounds them), and the link keeps it again for the window.
  for (auto it = acknowledged_.rbegin(); it != acknowledged_.rend(); ++it) {
    it->message.reading = false;
    it->message.keep = true;
    outbox_.put_back(std::move(it->message));
  }
  acknowledged_.clear();
}

// No exception goes back into the client library: the gateway answers the
// failures it can, and what is left here (memory refused) drops the one message.
void MqttLink::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* link = static_cast<MqttLink*>(self);
  if (!link->message_ || !message->topic) return;
  try {
    link->message_(message->topic,
                   std::string_view(static_cast<const char*>(message->payload),
                                    static_cast<std::size_t>(message->payloadlen)),
                   message->retain);
  } catch (const std::exception& e) {
    fmt::print("fieldlink-gateway: a message on {} was dropped: {}\n", message->topic, e.what());
    std::fflush(stdout);
  }
}

// Writes what was pushed to the store (one transaction for all of it),
// takes as many messages as the window has room for under one lock of the
// outbox, writes a batch of several corked (into as few segments as the
// kernel makes of them), then tells their sources they have left.
void MqttLink::drain() {
  if (connected_) outbox_.write_pushed();
  const int socket = mosquitto_socket(client_);
  int cork = 1;
  bool corked = false;
  std::vector<int> mids;
  while (connected_ && subscribed_ && in_flight_ < window_) {
    auto batch = outbox_.take_some(window_ - in_flight_);
    if (batch.empty()) break;
    mids.clear();
    if (!corked && socket >= 0 && batch.size() > 1) {
      corked = setsockopt(socket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork) == 0;
    }
    std::size_t sent = 0;
    for (; sent < batch.size(); ++sent) {
      const auto& message = batch[sent];
      ++in_flight_;
      int mid = 0;
      const int rc = mosquitto_publish(
          client_, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
          message.payload.data(), message.qos >= 0 ? message.qos : broker_.qos, message.retain);
      if (rc != MOSQ_ERR_SUCCESS) {
        --in_flight_;
        break;
      }
      mids.push_back(mid);
    }
    for (auto i = batch.size(); i > sent; --i) outbox_.put_back(std::move(batch[i - 1]));
    batch.resize(sent);
    if (sent > 0) last_sent_ = Clock::now();
    outbox_.credit().set_in_flight(in_flight_);  // before the sources free their part
    tell_sources(batch);
    // What the link keeps of each: a reading within a re-send window
    // whole (its source already told), anything else in the store its row.
    for (std::size_t i = 0; i < sent; ++i) {
      auto& message = batch[i];
      if (kept_for_resending(message)) {
        message.source = nullptr;
        sent_[mids[i]] = std::move(message);
      } else if (message.row != 0) {
        Message row_only;
        row_only.row = message.row;
        sent_[mids[i]] = std::move(row_only);
      }
    }
    if (sent == 0) break;
  }
  if (corked) {
    cork = 0;
    setsockopt(socket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  }
}

bool MqttLink::set_will(const LastWill& will) {
  return mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                            will.payload.data(), 1, will.retain) == MOSQ_ERR_SUCCESS;
}

// One connection attempt at a time, to the node `node_`: the socket is
// opened without blocking, so that a node that does not answer holds the
// gateway no longer than its connect bound (drawn from [t/2, t] with t =
// broker.connect_timeout). After a lost connection or a failed attempt the
// next node of the list is tried, after the backoff with full jitter: a
// fleet that lost its broker at one moment comes back spread over the
// whole of each wait.
void MqttLink::run() {
  std::minstd_rand random(std::random_device{}());
  Backoff backoff(Seconds(broker_.reconnect_initial), Seconds(broker_.reconnect_max), random(),
                  Jitter::full);
  std::uniform_real_distribution<double> draw_bound(broker_.connect_timeout / 2,
                                                    broker_.connect_timeout);
  t_in_link = true;
  std::unique_lock state(state_mutex_);
  bool open = false;
  bool said_none_answers = false;
  auto attempt_start = Clock::now();
  Seconds connect_bound(broker_.connect_timeout);
  while (!stop_) {
    int rc = MOSQ_ERR_SUCCESS;
    if (!open) {
      const auto& node = broker_.nodes[node_];
      fmt::print("fieldlink-gateway: connecting to the broker {}\n", node_text(node));
      std::fflush(stdout);
      if (session_.renew_will) set_will(session_.renew_will());
      rc = mosquitto_connect_async(client_, node.host.c_str(), node.port, broker_.keepalive);
      attempt_start = Clock::now();
      connect_bound = Seconds(draw_bound(random));
      open = rc == MOSQ_ERR_SUCCESS;
    }
    if (open) {
      outbox_.set_draining(connected_ && subscribed_);
      drain();
      const int socket = mosquitto_socket(client_);
      const bool want_write = mosquitto_want_write(client_);
      pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                       {socket, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}};
      const auto now = Clock::now();
      const auto ack_wait = acknowledgement_wait({connected_ && subscribed_, want_write,
                                                  outbox_.credit().waited_for(), in_flight_,
                                                  window_, now - last_sent_, now - last_read_});
      deferring_ = ack_wait.has_value();
      idle_ = true;
      const bool more = connected_ && subscribed_ && in_flight_ < window_ && outbox_.depth() > 0;
      int timeout = more ? 0 : 100;
      if (ack_wait) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*ack_wait).count();
        timeout = std::min(timeout, static_cast<int>(ms));
      }
      state.unlock();
      poll(fds, ack_wait ? 1 : 2, timeout);
      state.lock();
      idle_ = false;
      // Woken for the acknowledgements, or their wait is over: read them now.
      const bool read_now = ack_wait && (!deferring_.exchange(false) ||
                                         Clock::now() - last_read_ >= kAcknowledgementDelay);
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = read(wake_fd_, &count, sizeof count);
      }
      if (read_now || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        rc = mosquitto_loop_read(client_, 1);
        last_read_ = Clock::now();
        outbox_.credit().set_in_flight(in_flight_);  // the acknowledged make room
      }
      if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client_)) {
        rc = mosquitto_loop_write(client_, 1);
      }
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client_);
      release_acknowledged(false);
      if (rc == MOSQ_ERR_SUCCESS && give_up_connection_) {
        // Refused a subscription: the node cannot keep QoS 1 messages now.
        // Only libmosquitto's own re-sends of the last connection's
        // messages went out on it, and what it acknowledged of them goes
        // again; a clean DISCONNECT, so that no last will fires.
        give_up_connection_ = false;
        resend_acknowledged();
        mosquitto_disconnect(client_);
        connected_ = false;
        rc = MOSQ_ERR_CONN_LOST;
      }
      if (rc == MOSQ_ERR_SUCCESS && !connected_ && Clock::now() - attempt_start > connect_bound) {
        // No answer to the connection: the node is given up. The DISCONNECT
        // behind the CONNECT tells a node that was only slow to end the
        // session there without the last will, so that no late "offline"
        // from it overwrites the status published on the next node.
        mosquitto_disconnect(client_);
        fmt::print("fieldlink-gateway: the broker {} did not answer within {:.1f} s\n",
                   node_text(broker_.nodes[node_]), connect_bound.count());
        rc = MOSQ_ERR_CONN_LOST;
      }
      if (connected_ && subscribed_ && rc == MOSQ_ERR_SUCCESS) {
        said_none_answers = false;
        // A connection that held is a fresh start; one that a node drops
        // again and again does not bring the retries down to the first wait.
        if (Clock::now() - connected_since_ >= kSteadyConnection) backoff.reset();
      }
    }
    if (rc == MOSQ_ERR_SUCCESS) continue;
    const auto& node = broker_.nodes[node_];
    if (connected_) {
      fmt::print("fieldlink-gateway: lost the broker {}: {}\n", node_text(node),
                 mosquitto_strerror(rc));
      resend_acknowledged();
    } else if (++failed_attempts_ >= broker_.nodes.size() && !said_none_answers) {
      said_none_answers = true;
      fmt::print(
          "fieldlink-gateway: no broker answers ({}): readings wait in the outbox, retrying\n",
          nodes_text(broker_.nodes));
    }
    std::fflush(stdout);
    connected_ = false;
    subscribed_ = false;
    give_up_connection_ = false;
    outbox_.set_draining(false);
    open = false;
    if (broker_.qos == 0) {  // QoS 0 messages are not sent again
      in_flight_ = 0;
      outbox_.credit().set_in_flight(0);
      if (!session_.acknowledged) {
        for (const auto& [mid, message] : sent_) outbox_.acknowledged(message.row);
      }
      sent_.clear();
    }
    node_ = (node_ + 1) % broker_.nodes.size();
    pause(backoff.next());
  }
  if (open) {
    mosquitto_disconnect(client_);
    mosquitto_loop_write(client_, 1);
  }
  release_acknowledged(true);  // a clean end: the broker had time to store them
  connected_ = false;
}

bool MqttLink::flush_and_close(Seconds bound) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
  while (Clock::now() < end && (outbox_.depth() > 0 || in_flight_ > 0)) {
    wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool all_out = outbox_.depth() == 0 && in_flight_ == 0;
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  return all_out;
}

}  // namespace fieldlink::gateway
