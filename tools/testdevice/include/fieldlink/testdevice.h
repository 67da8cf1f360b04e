// A Modbus field device for tests: a real Modbus server that runs on a
// background thread, answers holding-register requests of unit 1, records
// every request it receives and misbehaves on demand.
//
// The device listens on TCP (normally 127.0.0.1 with a port chosen by the
// system) or, on POSIX systems, serves Modbus RTU on the master side of a
// pseudo-terminal whose slave side the code under test opens like a serial
// port.
//
// What the device does:
// - Holding registers 0..124, whose meaning is the device's model (see
//   Model; by default a plain store, all zero at start). Function code 3
//   reads, 6 writes one register, 16 writes several. A start address or a run
//   beyond register 124 gets exception 2, a quantity out of range (or an
//   FC16 byte count that does not agree with it) exception 3, any other
//   function code exception 1.
// - TCP: every request is answered whatever its unit identifier (over TCP
//   the unit identifier is informational; it is recorded so that a test can
//   check it). RTU: only address byte 1 is answered; frames for any other
//   address, broadcast (0) included, are recorded but neither answered nor
//   acted on, and the policy is not consulted for them.
// - RTU frames with a bad CRC are discarded unrecorded, as a real device
//   would do. TCP frames whose protocol identifier is not 0 (not Modbus)
//   are discarded unrecorded too; the connection stays open. A TCP header
//   whose length cannot be a Modbus frame (under 2, or a frame over 260
//   bytes) closes the connection: the stream is not Modbus.
// - TCP: no client can hold up another. The device never blocks on a
//   socket; replies that a client does not take wait in a bounded queue of
//   its connection, and while that queue is full the device reads no more
//   requests from it. A connection whose queue stays full for a second (a
//   client that sends and never reads) is reset. Every pending connection is
//   taken at each wake-up, from a listen queue of the system's maximum
//   length. A connection beyond set_max_connections(), or one that arrives
//   when the process is out of descriptors, is accepted and closed at once
//   (while descriptors are short the device backs off instead of retrying
//   at once), and the notice sink hears of it.
// - For every request addressed to it the device asks the policy what to do
//   (see Action). The policy runs on the device's thread without any lock of
//   the device held, so it may call set_register(), get_register(),
//   requests() and go_away() (the last takes effect as soon as the policy
//   returns); it must not call stop(). A TCP device served by several
//   threads calls its policy and its monitor from any of them, at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fieldlink::testdevice {

inline constexpr uint8_t kUnit = 1;
inline constexpr uint16_t kRegisterCount = 125;  // holding registers 0..124

// One request as the device received it.
struct Request {
  int connection = 0;           // TCP: 1-based number of the accepted connection; RTU: 0
  uint16_t transaction_id = 0;  // TCP MBAP transaction id; RTU: 0
  uint8_t unit = 0;             // MBAP unit id or RTU address byte
  uint8_t function = 0;
  uint16_t address = 0;          // start address (FC 3, 6, 16); 0 for other functions
  uint16_t quantity = 0;         // FC 3/16: quantity; FC 6: 1; other functions: 0
  std::vector<uint16_t> values;  // FC 6: the value; FC 16: the words written
  std::vector<uint8_t> adu;      // the exact bytes received (MBAP header ... or address ... CRC)
  std::chrono::steady_clock::time_point at;  // when the whole frame had arrived
};

enum class Fault {
  none,        // answer normally
  delay,       // answer normally, after Action::delay
  silence,     // never answer (the connection stays open)
  exception,   // answer with exception Action::exception_code
  drop,        // close the connection without answering (FIN); RTU: like silence
  reset,       // close the connection with RST without answering; RTU: like silence
  garbage,     // send a few random bytes that are no valid reply instead of the reply
  wrong_tid,   // TCP: the correct reply with transaction id + 1; RTU: answer normally
  partial,     // send the first half of the reply and then nothing
  bad_echo,    // FC 6/16: echo a different value/quantity (or address); others: answer normally
  bad_count,   // FC 3: one word more than asked for, with the byte count saying so
  duplicate,   // the correct reply, sent twice in a row
  wrong_unit,  // the correct reply, but from unit Action::reply_unit (MBAP unit or address byte)
};

// What the device does with one request.
//
// `delay` applies to every fault: whatever the fault does (reply, close,
// garbage...) happens `delay` after the request arrived. Replies on one
// connection keep their order, and a delayed reply does not hold up other
// connections.
//
// A valid write changes the registers when `apply_write` is true, except
// under Fault::exception: a device that answers with an exception has not
// carried the write out.
struct Action {
  Fault fault = Fault::none;
  std::chrono::milliseconds delay{0};
  uint8_t exception_code = 4;     // Fault::exception: the code sent (4: server device failure)
  bool apply_write = true;        // whether a write still changes the registers
  bool bad_echo_address = false;  // Fault::bad_echo: change the echoed address instead
  uint8_t reply_unit = 0;         // Fault::wrong_unit: the unit the reply claims to come from
};

// Chooses the action for each request; runs on the device's thread.
using Policy = std::function<Action(const Request&)>;

// What the holding registers mean. The device checks each request (function
// code, address range, quantity) itself and hands the model only valid
// reads and writes that it is about to answer normally; the model decides
// which words a read returns and what a write does. The default model is a
// plain store of 125 words (RegisterModel), which is what the tests expect.
//
// Every call is made with the device's lock on the model held, from the
// device's threads (read, write) or from the thread that calls
// set_register() or get_register() (store, stored): a model needs no lock of
// its own, and it must not call the Device. A write, store or stored has
// the model to itself; reads have it to themselves too, unless the model
// says that its reads may run at once (concurrent_reads()).
class Model {
 public:
  virtual ~Model() = default;
  // Whether read() may run on several threads at once (never beside a
  // write, a store or a stored): true for a model whose reads change
  // nothing, or only what they guard themselves. The device's workers then
  // read it without waiting for each other, and a worker that loses its
  // core in the middle of a read holds up no other.
  virtual bool concurrent_reads() const { return false; }
  // Function code 3: request.quantity words from request.address, all within
  // 0..124, into words[0..quantity).
  virtual void read(const Request& request, uint16_t* words) = 0;
  // Function code 6 or 16: request.values from request.address, all within
  // 0..124. Returns 0 when the write was carried out, or the Modbus exception
  // code to answer with instead (the model has then changed nothing).
  virtual uint8_t write(const Request& request) = 0;
  // The word kept at an address, as set_register() and get_register() see
  // it: the model's storage, without the meaning that a read may give it.
  virtual void store(uint16_t address, uint16_t value) = 0;
  virtual uint16_t stored(uint16_t address) const = 0;
};

// The plain model: 125 words, all zero at start; a read returns what was
// last written or stored.
class RegisterModel final : public Model {
 public:
  bool concurrent_reads() const override { return true; }
  void read(const Request& request, uint16_t* words) override;
  uint8_t write(const Request& request) override;
  void store(uint16_t address, uint16_t value) override;
  uint16_t stored(uint16_t address) const override;

 private:
  uint16_t words_[kRegisterCount] = {};
};

// What the device did with one request it answered (or chose not to).
struct Reply {
  Fault fault = Fault::none;
  std::vector<uint8_t> adu;                   // the bytes sent; empty when nothing is sent
  bool closes = false;                        // TCP: the connection is closed after (drop, reset)
  std::chrono::steady_clock::time_point due;  // when the bytes go out
};

// Sees every request that reached the policy, with the reply planned for
// it; runs on the device's thread, after the policy and the model, without
// any lock of the device held.
using Monitor = std::function<void(const Request&, const Reply&)>;

// Takes the device's notices (Device::set_notice_sink).
using NoticeSink = std::function<void(const std::string& text)>;

// Line settings of a serial port (Device::rtu_serial).
struct SerialSettings {
  std::string device;  // e.g. /dev/ttyUSB0
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
};

// Short names for common policies.
Policy always(Action action);
// `action` for the requests whose 1-based number (counting the requests that
// reach the policy from now on) is in `which`, normal answers otherwise.
Policy on_requests(std::vector<int> which, Action action);

// One running device. Created by tcp() or rtu_pty(); serves until stop() or
// destruction. All member functions are thread-safe. Failures to set the
// device up are reported with std::runtime_error.
class Device {
 public:
  // Listens on address:port; port 0 lets the system choose, port() tells.
  // Served by `threads` workers (each connection by one of them, in turn);
  // where there is no epoll (Windows), by one whatever is asked.
  static std::unique_ptr<Device> tcp(const std::string& address = "127.0.0.1", uint16_t port = 0,
                                     unsigned threads = 1);
  // `count` independent devices (each its own registers, policy and record)
  // on the ports first_port, first_port + 1, ... (first_port 0: each on a
  // free port), served by one pool of `threads` workers. Throws as tcp()
  // does when a port cannot be bound.
  static std::vector<std::unique_ptr<Device>> tcp_many(const std::string& address,
                                                       uint16_t first_port, std::size_t count,
                                                       unsigned threads);
  // Serves Modbus RTU on a new pseudo-terminal; pty_path() is the slave
  // device to open. Line settings (baud rate, parity...) made on the slave
  // make no difference to the device. Throws where rtu_supported() is false.
  static std::unique_ptr<Device> rtu_pty();
  // Serves Modbus RTU on a serial port that exists already (a real port, or
  // one side of a pseudo-terminal pair). POSIX only, like rtu_pty().
  static std::unique_ptr<Device> rtu_serial(const SerialSettings& settings);
  static bool rtu_supported();

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  uint16_t port() const;         // TCP: the listening port; RTU: 0
  std::string pty_path() const;  // RTU: the slave device's path; TCP: empty

  void set_register(uint16_t address, uint16_t value);  // address 0..124
  uint16_t get_register(uint16_t address) const;

  void set_policy(Policy policy);  // an empty policy answers everything normally
  // Replaces the register model (a null model stands for a fresh
  // RegisterModel). The new model starts from its own contents.
  void set_model(std::shared_ptr<Model> model);
  void set_monitor(Monitor monitor);  // an empty monitor sees nothing

  std::vector<Request> requests() const;  // in order of arrival, since the last clear
  void clear_requests();
  // Waits until at least n requests have been recorded since the last clear,
  // or until timeout; true if they were.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // How many requests requests() keeps: the newest `limit`, the older ones
  // are forgotten (wait_for_requests() still counts them); 0 keeps none.
  // Unlimited by default, which is what tests want; a device left serving
  // for days keeps a few or none.
  void set_request_limit(std::size_t limit);

  // TCP: at most `limit` connections open at once (0, the default: as many
  // as the platform can watch); RTU: no effect.
  void set_max_connections(std::size_t limit);
  // Hears, on the device's thread and without any lock of the device held,
  // one line of text for each event of the service worth a log line:
  // refusing connections at the limit or for want of descriptors, accepting
  // again, closing a connection that does not read its replies.
  void set_notice_sink(NoticeSink sink);

  int connections_accepted() const;  // TCP connections ever accepted; RTU: 0
  int open_connections() const;      // TCP connections open now; RTU: 0

  // TCP: closes the listening socket and resets (RST) every connection;
  // when go_away() returns, connecting is refused. RTU: the device falls
  // silent, ignoring and not recording what arrives; the line stays up.
  void go_away();
  // TCP: listens again on the same port; connections keep their numbering.
  // RTU: answers again. Throws std::runtime_error if the port cannot be bound.
  void come_back();

  // RTU: closes the master side of the pseudo-terminal (and the device's own
  // hold on the slave side): the line is dead for good, the slave side reads
  // end of file or fails. TCP: no effect.
  void close_pty_master();

  // Stops serving and joins the device's thread; idempotent. Done by the
  // destructor too.
  void stop();

  class Backend;  // the transport behind the device

 private:
  explicit Device(std::unique_ptr<Backend> backend);
  std::unique_ptr<Backend> backend_;
};

// The name of a fault, as in the enumeration ("wrong_tid"); and back
// (false if the name is unknown).
const char* to_string(Fault fault);
bool parse_fault(const std::string& name, Fault& fault);

// Every fault's name, in the order of the enumeration ("none" first): the
// one table that to_string() and parse_fault() read and that the programs'
// fault options offer.
const std::vector<std::string>& fault_names();

}  // namespace fieldlink::testdevice
