// The test device seen from a plain libmodbus client: normal Modbus
// semantics, what it records, its faults, and going away and coming back.
#include "fieldlink/testdevice.h"

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "modbus_client.h"

namespace td = fieldlink::testdevice;
using namespace std::chrono_literals;

namespace {

using fieldlink::testdevice::testing::Client;
using fieldlink::testdevice::testing::tcp_client;

class TcpDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = td::Device::tcp();
    client_ = tcp_client(device_->port(), 300ms);
    ASSERT_TRUE(client_);
    ASSERT_EQ(modbus_connect(client_.get()), 0) << modbus_strerror(errno);
    // The client's connect completes in the kernel, before the device has
    // taken the connection; wait for it so that the counts are settled.
    for (int i = 0; i < 200 && device_->connections_accepted() == 0; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(device_->connections_accepted(), 1);
  }
  std::unique_ptr<td::Device> device_;
  Client client_;
};

TEST_F(TcpDevice, ServesHoldingRegistersAndRecordsRequests) {
  const uint16_t words[3] = {0x1234, 0xBEEF, 7};
  ASSERT_EQ(modbus_write_registers(client_.get(), 5, 3, words), 3);
  ASSERT_EQ(modbus_write_register(client_.get(), 0, 0x0501), 1);
  device_->set_register(124, 99);
  uint16_t read[4] = {};
  ASSERT_EQ(modbus_read_registers(client_.get(), 4, 4, read), 4);
  EXPECT_EQ(std::vector<uint16_t>(read, read + 4), (std::vector<uint16_t>{0, 0x1234, 0xBEEF, 7}));
  ASSERT_EQ(modbus_read_registers(client_.get(), 124, 1, read), 1);
  EXPECT_EQ(read[0], 99);
  EXPECT_EQ(device_->get_register(0), 0x0501);

  const auto log = device_->requests();
  ASSERT_EQ(log.size(), 4u);
  struct Expected {
    uint8_t function;
    uint16_t address, quantity;
    std::vector<uint16_t> values;
  };
  const Expected expected[] = {
      {16, 5, 3, {0x1234, 0xBEEF, 7}}, {6, 0, 1, {0x0501}}, {3, 4, 4, {}}, {3, 124, 1, {}}};
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].connection, 1);
    EXPECT_EQ(log[i].unit, td::kUnit);
    EXPECT_EQ(log[i].function, expected[i].function);
    EXPECT_EQ(log[i].address, expected[i].address);
    EXPECT_EQ(log[i].quantity, expected[i].quantity);
    EXPECT_EQ(log[i].values, expected[i].values);
    // MBAP header as sent: transaction id, protocol 0, length, unit.
    ASSERT_GE(log[i].adu.size(), 8u);
    EXPECT_EQ((log[i].adu[0] << 8) | log[i].adu[1], log[i].transaction_id);
    EXPECT_EQ(log[i].adu[2] | log[i].adu[3], 0);
    EXPECT_EQ((log[i].adu[4] << 8) | log[i].adu[5], static_cast<int>(log[i].adu.size()) - 6);
    EXPECT_EQ(log[i].adu[7], expected[i].function);
  }
  EXPECT_NE(log[0].transaction_id, log[1].transaction_id);
  // The command word travels as 06 00 00 05 01.
  EXPECT_EQ(std::vector<uint8_t>(log[1].adu.begin() + 7, log[1].adu.end()),
            (std::vector<uint8_t>{0x06, 0x00, 0x00, 0x05, 0x01}));
}

TEST_F(TcpDevice, AnswersBadRequestsWithModbusExceptions) {
  uint16_t buffer[125] = {};
  modbus_t* c = client_.get();
  struct Case {
    const char* what;
    int (*call)(modbus_t*, uint16_t*);
    int error;
  };
  const Case cases[] = {
      {"read past 124",
       [](modbus_t* m, uint16_t* b) { return modbus_read_registers(m, 120, 6, b); }, EMBXILADD},
      {"write past 124", [](modbus_t* m, uint16_t*) { return modbus_write_register(m, 125, 1); },
       EMBXILADD},
      {"multiple write past 124",
       [](modbus_t* m, uint16_t* b) { return modbus_write_registers(m, 124, 2, b); }, EMBXILADD},
      {"input registers",
       [](modbus_t* m, uint16_t* b) { return modbus_read_input_registers(m, 0, 1, b); }, EMBXILFUN},
      {"coils", [](modbus_t* m, uint16_t*) { return modbus_write_bit(m, 0, 1); }, EMBXILFUN},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    errno = 0;
    EXPECT_EQ(k.call(c, buffer), -1);
    EXPECT_EQ(errno, k.error) << modbus_strerror(errno);
  }
  // None of them took the connection down or changed a register.
  EXPECT_EQ(modbus_read_registers(c, 0, 125, buffer), 125);
  for (uint16_t word : buffer) EXPECT_EQ(word, 0);
  EXPECT_EQ(device_->requests().size(), 6u);
}

// The exception code that a test asks for is the one on the wire, for each
// function code, in that function's exception reply (function | 0x80), and
// the write is not carried out.
TEST_F(TcpDevice, AnswersWithTheExceptionCodeAsked) {
  // Unit and PDU; libmodbus puts the MBAP header before them.
  const std::vector<std::vector<uint8_t>> requests = {
      {1, 3, 0, 10, 0, 2},            // FC 3: two registers from 10
      {1, 6, 0, 10, 0, 7},            // FC 6: 7 into register 10
      {1, 16, 0, 10, 0, 1, 2, 0, 7},  // FC 16: the same
  };
  for (const uint8_t code :
       {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}, uint8_t{6}, uint8_t{0x0B}, uint8_t{0xFF}}) {
    SCOPED_TRACE("code " + std::to_string(code));
    device_->set_policy(td::always(td::Action{td::Fault::exception, 0ms, code}));
    for (const auto& request : requests) {
      const uint8_t function = request[1];
      SCOPED_TRACE("function " + std::to_string(function));
      ASSERT_GT(
          modbus_send_raw_request(client_.get(), request.data(), static_cast<int>(request.size())),
          0);
      // The whole reply as it came: after the transaction id, protocol 0,
      // length 3, unit 1, the function code with its high bit set, the code.
      uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
      ASSERT_EQ(modbus_receive_confirmation(client_.get(), reply), 9);
      EXPECT_EQ(std::vector<uint8_t>(reply + 2, reply + 9),
                (std::vector<uint8_t>{0, 0, 0, 3, 1, static_cast<uint8_t>(function | 0x80), code}));
    }
    EXPECT_EQ(device_->get_register(10), 0) << "a refused write was carried out";
  }
}

// A model of its own gives the registers their meaning: reads come from it,
// writes go to it (or are refused with its exception code), and the monitor
// sees each request with the bytes of its reply.
class CountingModel final : public td::Model {
 public:
  void read(const td::Request& r, uint16_t* words) override {
    for (uint16_t i = 0; i < r.quantity; ++i) words[i] = static_cast<uint16_t>(1000 + reads_++);
  }
  uint8_t write(const td::Request& r) override {
    if (r.address == 7) return 3;  // read-only in this model
    last_ = r.values.back();
    return 0;
  }
  void store(uint16_t, uint16_t value) override { last_ = value; }
  uint16_t stored(uint16_t) const override { return last_; }

 private:
  uint16_t reads_ = 0;
  uint16_t last_ = 0;
};

TEST_F(TcpDevice, AModelAndAMonitorSeeEveryRequest) {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> seen;
  std::mutex seen_mutex;
  device_->set_model(std::make_shared<CountingModel>());
  device_->set_monitor([&](const td::Request& r, const td::Reply& reply) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(r.function, reply.adu);
  });
  uint16_t words[2] = {};
  ASSERT_EQ(modbus_read_registers(client_.get(), 3, 2, words), 2);
  EXPECT_EQ(words[0], 1000);
  EXPECT_EQ(words[1], 1001);
  ASSERT_EQ(modbus_write_register(client_.get(), 4, 77), 1);
  EXPECT_EQ(device_->get_register(0), 77);
  errno = 0;
  EXPECT_EQ(modbus_write_register(client_.get(), 7, 1), -1);
  EXPECT_EQ(errno, EMBXILVAL);
  EXPECT_EQ(device_->get_register(0), 77);

  device_->set_monitor({});
  device_->set_model(nullptr);  // a fresh plain store again
  ASSERT_EQ(modbus_read_registers(client_.get(), 3, 1, words), 1);
  EXPECT_EQ(words[0], 0);

  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 3);
  // MBAP header (7 bytes), function, byte count, the two words.
  EXPECT_EQ(std::vector<uint8_t>(seen[0].second.begin() + 7, seen[0].second.end()),
            (std::vector<uint8_t>{3, 4, 0x03, 0xE8, 0x03, 0xE9}));
  EXPECT_EQ(seen[2].second.back(), 3);  // exception 3 ends the refused write's reply
  EXPECT_EQ(seen[2].second.at(7), 6 | 0x80);
}

// Each fault, seen from the client. `error` 0: any error will do (the
// platforms differ in how a closed connection is reported).
TEST_F(TcpDevice, FaultsReachTheClientAsTheyShould) {
  struct Case {
    td::Fault fault;
    bool write;  // FC 16 of two registers, else FC 3 of two registers
    int error;
    bool connection_survives;
  };
  const Case cases[] = {
      {td::Fault::exception, true, EMBXSFAIL, true},
      {td::Fault::silence, false, ETIMEDOUT, true},
      {td::Fault::partial, false, ETIMEDOUT, true},
      {td::Fault::wrong_tid, false, EMBBADDATA, true},
      {td::Fault::bad_count, false, EMBBADDATA, true},
      {td::Fault::bad_echo, true, EMBBADDATA, true},
      {td::Fault::garbage, false, 0, true},
      {td::Fault::drop, false, 0, false},
      {td::Fault::reset, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(td::to_string(c.fault));
    const int before = device_->connections_accepted();
    Client client = tcp_client(device_->port(), 300ms);
    ASSERT_EQ(modbus_connect(client.get()), 0);
    device_->set_register(10, 0);
    device_->set_policy(td::on_requests({1}, td::Action{c.fault}));
    uint16_t words[2] = {1, 2};
    errno = 0;
    const int rc = c.write ? modbus_write_registers(client.get(), 10, 2, words)
                           : modbus_read_registers(client.get(), 10, 2, words);
    EXPECT_EQ(rc, -1);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << modbus_strerror(errno);
    }
    if (c.write) {
      // A write carried out, except when the device answered an exception.
      EXPECT_EQ(device_->get_register(10), c.fault == td::Fault::exception ? 0 : 1);
    }
    // Whatever was left on the line is gone after a flush; the next request
    // on the same connection is answered normally if the connection lives.
    modbus_flush(client.get());
    EXPECT_EQ(modbus_read_registers(client.get(), 10, 2, words) == 2, c.connection_survives);
    EXPECT_EQ(device_->connections_accepted(), before + 1);
  }
}

TEST_F(TcpDevice, DelayedReplyArrivesAfterTheDelay) {
  modbus_set_response_timeout(client_.get(), 2, 0);
  device_->set_policy(td::always(td::Action{td::Fault::delay, 300ms}));
  uint16_t word = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(modbus_read_registers(client_.get(), 0, 1, &word), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(TcpDevice, GoesAwayAndComesBackOnTheSamePort) {
  uint16_t word = 0;
  ASSERT_EQ(modbus_read_registers(client_.get(), 0, 1, &word), 1);
  device_->go_away();
  EXPECT_EQ(device_->open_connections(), 0);
  EXPECT_EQ(modbus_read_registers(client_.get(), 0, 1, &word), -1);  // reset under its feet
  modbus_close(client_.get());
  EXPECT_EQ(modbus_connect(client_.get()), -1);  // refused

  device_->come_back();
  ASSERT_EQ(modbus_connect(client_.get()), 0) << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_registers(client_.get(), 0, 1, &word), 1);
  EXPECT_EQ(device_->connections_accepted(), 2);
  EXPECT_EQ(device_->open_connections(), 1);
  EXPECT_EQ(device_->requests().back().connection, 2);
}

// A device left serving for days keeps only the newest requests, or none;
// waiting for requests counts them all the same.
TEST_F(TcpDevice, BoundedRecordKeepsTheNewestRequests) {
  uint16_t word = 0;
  device_->set_request_limit(3);
  for (uint16_t address = 0; address < 5; ++address)
    ASSERT_EQ(modbus_read_registers(client_.get(), address, 1, &word), 1);
  EXPECT_TRUE(device_->wait_for_requests(5, 0ms));
  auto log = device_->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.front().address, 2);
  EXPECT_EQ(log.back().address, 4);

  device_->set_request_limit(1);  // a lower limit forgets at once
  ASSERT_EQ(device_->requests().size(), 1u);
  EXPECT_EQ(device_->requests().front().address, 4);

  device_->set_request_limit(0);
  device_->clear_requests();
  ASSERT_EQ(modbus_read_registers(client_.get(), 0, 1, &word), 1);
  EXPECT_TRUE(device_->wait_for_requests(1, 0ms));
  EXPECT_FALSE(device_->wait_for_requests(2, 0ms));
  EXPECT_TRUE(device_->requests().empty());
}

class RtuDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!td::Device::rtu_supported()) GTEST_SKIP() << "no pseudo-terminals here";
    device_ = td::Device::rtu_pty();
    // Line settings are the client's business; the device does not care.
    client_.reset(modbus_new_rtu(device_->pty_path().c_str(), 9600, 'E', 8, 1));
    ASSERT_TRUE(client_);
    modbus_set_slave(client_.get(), td::kUnit);
    modbus_set_response_timeout(client_.get(), 0, 300000);
    ASSERT_EQ(modbus_connect(client_.get()), 0) << modbus_strerror(errno);
  }
  std::unique_ptr<td::Device> device_;
  Client client_;
};

TEST_F(RtuDevice, ServesUnitOneAndIgnoresOtherAddresses) {
  const uint16_t words[2] = {10, 20};
  ASSERT_EQ(modbus_write_registers(client_.get(), 3, 2, words), 2);
  uint16_t read[2] = {};
  ASSERT_EQ(modbus_read_registers(client_.get(), 3, 2, read), 2);
  EXPECT_EQ(read[1], 20);
  // A function the device does not know ends with the quiet line.
  EXPECT_EQ(modbus_read_input_registers(client_.get(), 0, 1, read), -1);
  EXPECT_EQ(errno, EMBXILFUN);

  modbus_set_slave(client_.get(), 2);
  EXPECT_EQ(modbus_write_register(client_.get(), 0, 5), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(device_->get_register(0), 0);

  const auto log = device_->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].unit, 1);
  EXPECT_EQ(log[0].connection, 0);
  EXPECT_EQ(log[0].values, (std::vector<uint16_t>{10, 20}));
  EXPECT_EQ(log[2].function, 4);
  EXPECT_EQ(log[3].unit, 2);
  // Address, PDU, CRC low byte first.
  EXPECT_EQ(log[1].adu.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(log[1].adu.begin(), log[1].adu.begin() + 6),
            (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x03, 0x00, 0x02}));
}

TEST_F(RtuDevice, FaultsAndADeadLine) {
  uint16_t word = 0;
  device_->set_policy(td::on_requests({1}, td::Action{td::Fault::exception, 0ms, 6}));
  EXPECT_EQ(modbus_read_registers(client_.get(), 0, 1, &word), -1);
  EXPECT_EQ(errno, EMBXSBUSY);
  EXPECT_EQ(modbus_read_registers(client_.get(), 0, 1, &word), 1);

  device_->close_pty_master();
  EXPECT_EQ(modbus_read_registers(client_.get(), 0, 1, &word), -1);
  EXPECT_EQ(device_->requests().size(), 2u);
}

}  // namespace
