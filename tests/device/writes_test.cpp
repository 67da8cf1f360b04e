// Register writes on both kinds of link: the exact requests, the results and
// the host's upload block.
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace fieldlink::test {
namespace {

using testdevice::Fault;

class Writes : public LinkTest {};

TEST_P(Writes, ResponseStateIsFunctionSixteenWithCountOne) {
  EXPECT_EQ(ResponseState(handle_, 65535), 1);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(pdu(sent[0]), (std::vector<uint8_t>{16, 0, 2, 0, 1, 2, 0xFF, 0xFF}));
  EXPECT_EQ(device_->get_register(2), 65535);
}

TEST_P(Writes, WriteParamsIsOneRequestOfFive) {
  EXPECT_EQ(WriteParams(handle_, 10, 20, 30, 40, 50), 5);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(pdu(sent[0]),
            (std::vector<uint8_t>{16, 0, 5, 0, 5, 10, 0, 10, 0, 20, 0, 30, 0, 40, 0, 50}));
  for (uint16_t r = 5; r <= 9; ++r) EXPECT_EQ(device_->get_register(r), (r - 4) * 10);
}

TEST_P(Writes, UploadTranslatesExchangesAndWritesCodeFirst) {
  unsigned short block[3] = {1, 100, 200};
  EXPECT_EQ(UploadData(handle_, block, 3), 2);
  EXPECT_EQ(block[0], 4);
  EXPECT_EQ(block[1], 200);
  EXPECT_EQ(block[2], 100);
  // The same block again: translated and exchanged from its new contents.
  EXPECT_EQ(UploadData(handle_, block, 3), 2);
  EXPECT_EQ(block[0], 2);
  EXPECT_EQ(block[1], 100);
  EXPECT_EQ(block[2], 200);

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(pdu(sent[0]), (std::vector<uint8_t>{16, 0, 1, 0, 1, 2, 0, 4}));
  EXPECT_EQ(pdu(sent[1]), (std::vector<uint8_t>{16, 0, 3, 0, 2, 4, 0, 200, 0, 100}));
  EXPECT_EQ(pdu(sent[2]), (std::vector<uint8_t>{16, 0, 1, 0, 1, 2, 0, 2}));
  EXPECT_EQ(pdu(sent[3]), (std::vector<uint8_t>{16, 0, 3, 0, 2, 4, 0, 100, 0, 200}));
  EXPECT_EQ(device_->get_register(1), 2);
  EXPECT_EQ(device_->get_register(3), 100);
  EXPECT_EQ(device_->get_register(4), 200);
}

TEST_P(Writes, UploadCodeTable) {
  const uint16_t table[][2] = {{1, 4}, {2, 1}, {3, 3}, {4, 2},
                               {0, 0}, {5, 5}, {9, 9}, {65535, 65535}};
  for (const auto& row : table) {
    unsigned short block[3] = {row[0], 1, 2};
    EXPECT_EQ(UploadData(handle_, block, 3), 2);
    EXPECT_EQ(block[0], row[1]);
    EXPECT_EQ(device_->get_register(1), row[1]) << "host code " << row[0];
    // What the state read gives back for that device code is the host code.
    unsigned short value = 0, state = 0;
    device_->set_register(0, device_->get_register(1));
    EXPECT_EQ(ReadState(handle_, &value, &state), 3);
    EXPECT_EQ(state, row[0]);
  }
}

TEST_P(Writes, UploadTouchesOnlyTheFirstThreeWords) {
  unsigned short block[10] = {2, 11, 22, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(UploadData(handle_, block, 10), 2);
  const unsigned short expected[10] = {1, 22, 11, 3, 4, 5, 6, 7, 8, 9};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], expected[i]) << i;
}

TEST_P(Writes, UploadRefusesShortBlocks) {
  for (unsigned short count : {0, 1, 2}) {
    unsigned short block[3] = {1, 100, 200};
    EXPECT_EQ(UploadData(handle_, block, count), -1);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[1], 100);
    EXPECT_EQ(block[2], 200);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_P(Writes, UploadSendsBothWritesAndFailsIfEitherFailed) {
  // A failed code write does not stop the data words, and a block whose
  // code did not reach the device is no upload: -1, though the data words
  // went out (not the 2 of the data write alone).
  struct Case {
    int failing;  // which request fails
    Fault fault;
    bool code_written, data_written;
  } const cases[] = {
      {1, Fault::exception, false, true}, {2, Fault::exception, true, false},
      {1, Fault::silence, true, true},    {2, Fault::silence, true, true},
      {1, Fault::bad_echo, true, true},
  };
  for (const auto& c : cases) {
    const auto label = testing::Message() << "request " << c.failing << " fault " << int(c.fault);
    for (uint16_t r : {1, 3, 4}) device_->set_register(r, 7);
    device_->clear_requests();
    device_->set_policy(testdevice::on_requests({c.failing}, {.fault = c.fault}));
    unsigned short block[3] = {1, 100, 200};
    EXPECT_EQ(UploadData(handle_, block, 3), -1) << label;
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u) << label;
    EXPECT_EQ(pdu(sent[0]), (std::vector<uint8_t>{16, 0, 1, 0, 1, 2, 0, 4})) << label;
    EXPECT_EQ(pdu(sent[1]), (std::vector<uint8_t>{16, 0, 3, 0, 2, 4, 0, 200, 0, 100})) << label;
    EXPECT_EQ(device_->get_register(1), c.code_written ? 4 : 7) << label;
    EXPECT_EQ(device_->get_register(3), c.data_written ? 200 : 7) << label;
    EXPECT_EQ(device_->get_register(4), c.data_written ? 100 : 7) << label;
    EXPECT_EQ(block[0], 4) << label;
    EXPECT_EQ(block[1], 200) << label;
    EXPECT_EQ(block[2], 100) << label;
    device_->set_policy({});
    // A serial link lets a failed request's reply time run out first.
    if (c.fault == Fault::silence) std::this_thread::sleep_for(std::chrono::milliseconds(550));
  }
}

TEST_P(Writes, RepliesThatDoNotEchoTheRequestAreRefused) {
  for (bool address : {false, true}) {
    device_->set_policy(
        testdevice::on_requests({1}, {.fault = Fault::bad_echo, .bad_echo_address = address}));
    EXPECT_EQ(WriteParams(handle_, 1, 2, 3, 4, 5), -1);
    device_->set_policy(
        testdevice::on_requests({1}, {.fault = Fault::bad_echo, .bad_echo_address = address}));
    EXPECT_EQ(SendCommands(handle_, 4, 1, 0, 500000), -1);
  }
  device_->set_policy({});
  EXPECT_EQ(WriteParams(handle_, 1, 2, 3, 4, 5), 5);
}

TEST_P(Writes, ReplyTimeoutFailsWithoutResendOrReopen) {
  device_->set_policy(testdevice::on_requests({1}, {.fault = Fault::silence}));
  const auto start = Clock::now();
  EXPECT_EQ(ResponseState(handle_, 7), -1);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(requests().size(), 1u);
  if (tcp()) {
    EXPECT_EQ(device_->connections_accepted(), 1);
  }
  EXPECT_EQ(ResponseState(handle_, 8), 1);
}

INSTANTIATE_TEST_SUITE_P(Links, Writes, testing::ValuesIn(available_links()), link_name);

}  // namespace
}  // namespace fieldlink::test
