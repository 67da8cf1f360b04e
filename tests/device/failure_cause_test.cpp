// GetLastDeviceError: every kind of failure gives its code and text, on the
// thread that failed only; calls that succeed leave the last failure as it
// was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "fieldlink/unanswering_peer.h"
#include "link_fixture.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

using testdevice::Fault;

// Makes library calls fail on purpose and checks what GetLastDeviceError then reports. A test
// usually sets a fault policy on a test device or passes a bad argument, checks the call's failure
// result, and hands the expected code and text pattern to expect_last_error, which reads the
// record through last_error. The record belongs to the calling thread and stays until a later
// failure replaces it. The query must therefore run on the thread that failed, with no other
// failing call in between.
struct LastError {
  int code;
  std::string text;
};

// Code and text come from one call, so they describe the same failure. The text is copied into a
// std::string before the local buffer goes away.
LastError last_error() {
  char text[FIELDLINK_ERROR_TEXT_SIZE];
  const int code = GetLastDeviceError(text, sizeof text);
  return {code, text};
}

// regex_match wants the pattern to cover the whole text, not just a part of it. Literal dots and
// parentheses must be escaped, and a pattern that gives only the beginning has to end in ".*".
void expect_last_error(int code, const std::string& text_pattern, const std::string& what) {
  const LastError e = last_error();
  EXPECT_EQ(e.code, code) << what << ": " << e.text;
  EXPECT_TRUE(std::regex_match(e.text, std::regex(text_pattern)))
      << what << ": \"" << e.text << "\" does not match \"" << text_pattern << "\"";
}

class FailureCause : public LinkTest {};

TEST_P(FailureCause, EachFailureOfAnOperationHasItsCodeAndText) {
  unsigned short w = 0;
  unsigned short block[3] = {1, 2, 3};
  // The calls capture the test's locals by reference, so w and block have to outlive the table.
  struct Case {
    const char* name;
    testdevice::Action action;
    std::function<int()> call;
    int code;
    std::string text;
    bool rtu;  // the case applies to RTU as well
  };
  // All cases of one run share a handle and a device, so each call starts from the link state that
  // the case before it left. The last argument of SendCommands sets the time-out for that call:
  // 200000 shows up in the text as 0.2 s, where the other silent case reports 0.5 s.
  const std::vector<Case> cases = {
      {"silence",
       {.fault = Fault::silence},
       [&] { return ReadVcc(handle_, &w); },
       FIELDLINK_ERROR_TIMEOUT,
       R"(no reply within 0\.5 s)",
       true},
      {"silence under the caller's time-out",
       {.fault = Fault::silence},
       [&] { return SendCommands(handle_, 1, 0, 0, 200000); },
       FIELDLINK_ERROR_TIMEOUT,
       R"(no reply within 0\.2 s)",
       true},
      {"half a reply",
       {.fault = Fault::partial},
       [&] { return ReadVcc(handle_, &w); },
       FIELDLINK_ERROR_TIMEOUT,
       R"(no reply within 0\.5 s \(only part of one came\))",
       true},
      {"exception 2",
       {.fault = Fault::exception, .exception_code = 2},
       [&] { return ReadVcc(handle_, &w); },
       FIELDLINK_ERROR_EXCEPTION + 2,
       R"(exception 2 \(illegal data address\))",
       true},
      {"exception 6",
       {.fault = Fault::exception, .exception_code = 6},
       [&] { return WriteParams(handle_, 1, 2, 3, 4, 5); },
       FIELDLINK_ERROR_EXCEPTION + 6,
       R"(exception 6 \(server device busy\))",
       true},
      {"wrong byte count",
       {.fault = Fault::bad_count},
       [&] { return ReadVcc(handle_, &w); },
       FIELDLINK_ERROR_BAD_REPLY,
       "a reply that does not answer the request",
       true},
      {"wrong echo",
       {.fault = Fault::bad_echo},
       [&] { return ResponseState(handle_, 9); },
       FIELDLINK_ERROR_BAD_REPLY,
       "a reply that does not answer the request",
       true},
      // Wine reports a reset connection as one that the peer closed.
      {"reset",
       {.fault = Fault::reset},
       [&] { return ReadVcc(handle_, &w); },
       FIELDLINK_ERROR_LINK_BROKEN,
       R"(the link broke \((connection reset|closed by the peer)\))",
       false},
      {"null pointer",
       {},
       [&] { return ReadVcc(handle_, nullptr); },
       FIELDLINK_ERROR_INVALID_ARGUMENT,
       R"(invalid argument \(null pointer\))",
       true},
      {"too many registers",
       {},
       [&] { return ReadDatas(handle_, block, 126); },
       FIELDLINK_ERROR_INVALID_ARGUMENT,
       R"(invalid argument \(more than 125 registers\))",
       true},
      {"short upload block",
       {},
       [&] { return UploadData(handle_, block, 2); },
       FIELDLINK_ERROR_INVALID_ARGUMENT,
       R"(invalid argument \(upload block shorter than 3 words\))",
       true},
      // The link breaks and both reconnections are refused.
      {"device gone",
       {},
       [&] {
         // The result is kept in rc so that the device is back before the case returns, whatever
         // the read gave.
         device_->go_away();
         const int rc = ReadVcc(handle_, &w);
         device_->come_back();
         return rc;
       },
       FIELDLINK_ERROR_LINK_BROKEN,
       R"(the link broke and could not be made again \(connection refused\))",
       false},
  };
  for (const auto& c : cases) {
    // Two of the twelve cases, the reset and the vanished device, are for TCP only, so RTU runs
    // ten.
    if (!tcp() && !c.rtu) continue;
    // Set anew for each case, which also removes the fault of the case before. The action applies
    // to every request, so a call that sends its request again meets the same fault.
    device_->set_policy(testdevice::always(c.action));
    EXPECT_EQ(c.call(), -1) << c.name;
    expect_last_error(c.code, c.text, c.name);
  }
}

TEST_P(FailureCause, TheFirstFailureOfATwoWriteCallIsItsCause) {
  // The upload code's write meets exception 2, the data words' write
  // exception 3: the block failed because of the first.
  device_->set_policy([](const testdevice::Request& r) {
    // Chosen by address and not by a count of requests: a write to address 1 gets exception 2
    // however often it is sent, and any other address gets 3.
    return testdevice::Action{.fault = Fault::exception,
                              .exception_code = static_cast<uint8_t>(r.address == 1 ? 2 : 3)};
  });
  // Three words is the shortest block that UploadData accepts; two would be refused as an invalid
  // argument before the device saw anything.
  unsigned short block[3] = {1, 2, 3};
  EXPECT_EQ(UploadData(handle_, block, 3), -1);
  // Had the second write's failure replaced the first, the code here would be
  // FIELDLINK_ERROR_EXCEPTION + 3.
  expect_last_error(FIELDLINK_ERROR_EXCEPTION + 2, R"(exception 2 .*)", "upload");
}

TEST_P(FailureCause, CallsThatSucceedKeepTheLastFailure) {
  unsigned short w = 0;
  device_->set_policy(
      testdevice::on_requests({1}, {.fault = Fault::exception, .exception_code = 3}));
  // Only the first request meets the exception. A call that tried again after it would succeed on
  // request 2, so the -1 also shows that an exception reply ends the call.
  EXPECT_EQ(ReadVcc(handle_, &w), -1);
  EXPECT_EQ(ReadVcc(handle_, &w), 1);
  // On TCP a read over a closed link fails to send and then reconnects: a
  // step of recovery inside a call that succeeds is no failure of the call.
  if (tcp()) {
    Disconnect(handle_);
    EXPECT_EQ(ReadVcc(handle_, &w), 1);
  }
  // Takes no handle, so it covers a success that involves no link.
  EXPECT_EQ(CalcValue(2, 1, 1, 0, 0, 0), 3.0);
  expect_last_error(FIELDLINK_ERROR_EXCEPTION + 3, R"(exception 3 \(illegal data value\))",
                    "after successes");
  // Asking does not clear it either.
  expect_last_error(FIELDLINK_ERROR_EXCEPTION + 3, R"(exception 3 .*)", "asked again");
}

TEST_P(FailureCause, EachThreadSeesItsOwnFailure) {
  // Two threads fail differently at the same time, each on its own handle;
  // a third thread that never failed sees none.
  auto run_failing = [&](testdevice::Action action, LastError& seen) {
    // Declared before the handle and so destroyed after it: the device is still there when the
    // handle is freed.
    std::unique_ptr<testdevice::Device> device;
    const OwnedHandle h(create_handle(GetParam(), device));
    // A failed ASSERT leaves only this lambda, not the test; seen then keeps its initial value and
    // the checks after the joins report it.
    ASSERT_EQ(ConnectDevice(h), 0);
    device->set_policy(testdevice::always(action));
    unsigned short w = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadVcc(h, &w), -1);
    // Has to run here, on the failing thread; after the join the main thread could read only its
    // own record.
    seen = last_error();
  };
  LastError exception_seen{};
  LastError timeout_seen{};
  LastError untouched{};
  // std::thread copies its arguments, and a copy cannot bind to the LastError& parameter; std::ref
  // passes the test's own variable.
  std::thread a(run_failing, testdevice::Action{.fault = Fault::exception, .exception_code = 2},
                std::ref(exception_seen));
  std::thread b(run_failing, testdevice::Action{.fault = Fault::silence}, std::ref(timeout_seen));
  // Both joins come before the results are read, since the threads write to locals of this test.
  a.join();
  b.join();
  // Starts after both failures have happened, so a record shared by the whole process would show
  // one of them here.
  std::thread([&] { untouched = last_error(); }).join();
  EXPECT_EQ(exception_seen.code, FIELDLINK_ERROR_EXCEPTION + 2) << exception_seen.text;
  EXPECT_EQ(timeout_seen.code, FIELDLINK_ERROR_TIMEOUT) << timeout_seen.text;
  EXPECT_EQ(untouched.code, FIELDLINK_ERROR_NONE);
  EXPECT_EQ(untouched.text, "no failure");
}

INSTANTIATE_TEST_SUITE_P(Links, FailureCause, testing::ValuesIn(available_links()), link_name);

TEST(FailureCauseWithoutDevice, LinksThatDoNotOpenAndCallsRefusedAtOnce) {
  auto gone = testdevice::Device::tcp();
  // Read while the device is still listening; after go_away a connection to this port is refused.
  const uint16_t gone_port = gone->port();
  gone->go_away();
  testdevice::UnansweringPeer silent;
  // The points (1, 1) and (1, 2) share an abscissa, so no line y = f(x) passes through both and
  // the fit has no solution.
  float x[2] = {1, 1};
  float y[2] = {1, 2};
  double c[2];
  struct Case {
    const char* name;
    // Returns a bool because the calls signal failure differently: the creating functions by a
    // null handle, the others by -1.
    std::function<bool()> fails;
    int code;
    std::string text;
  };
  // A handle that could not be created counts as the wrong failure and gives false. The handle is
  // freed on return, before the record is read, so the cause must also survive its destruction.
  auto connect_fails = [](DeviceHandle made) {
    const OwnedHandle h(made);
    return h != nullptr && ConnectDevice(h) == -1;
  };
  std::vector<Case> cases = {
      {"refused", [&] { return connect_fails(CreatePlcDevice("127.0.0.1", gone_port)); },
       FIELDLINK_ERROR_CONNECTION_REFUSED, "connection refused"},
      {"unanswered", [&] { return connect_fails(CreatePlcDevice("127.0.0.1", silent.port())); },
       FIELDLINK_ERROR_UNREACHABLE, R"(no answer to the connection \(timed out\))"},
      {"null handle", [] { return ReadWeight(nullptr, nullptr) == -1; },
       FIELDLINK_ERROR_INVALID_ARGUMENT, R"(invalid argument \(null handle\))"},
      {"empty address", [] { return CreatePlcDevice("", 502) == nullptr; },
       FIELDLINK_ERROR_INVALID_ARGUMENT,
       R"(invalid argument \(the address is not 1 to 15 characters\))"},
      {"no baud rate", [] { return CreateWrDevice("COM1", 0, 'N', 8, 1) == nullptr; },
       FIELDLINK_ERROR_INVALID_ARGUMENT,
       R"(invalid argument \(serial device name, baud rate or parity\))"},
      {"fit without points", [&] { return Linearize(x, y, c, 1, 0) == -1; },
       FIELDLINK_ERROR_INVALID_ARGUMENT, R"(invalid argument \(fewer than 1 point\))"},
      {"fit through one abscissa", [&] { return Linearize(x, y, c, 1, 2) == -1; },
       FIELDLINK_ERROR_FIT_FAILED, R"(the fit cannot be computed \(.*\))"},
  };
  // Declared outside the block so that the pseudo-terminal still exists when the loop runs the
  // case.
  std::unique_ptr<testdevice::Device> serial;
  if (testdevice::Device::rtu_supported()) {
    // A serial handle never connected: three sends fail, nothing reopens it.
    serial = testdevice::Device::rtu_pty();
    cases.push_back(
        {"serial port not opened",
         [&] {
           const OwnedHandle h(CreateWrDevice(serial->pty_path().c_str(), 9600, 'N', 8, 1));
           unsigned short w = 0;
           return h != nullptr && ReadVcc(h, &w) == -1;
         },
         FIELDLINK_ERROR_SEND_FAILED, R"(the request could not be sent \(no open link\))"});
  }
#ifndef _WIN32
  cases.push_back(
      {"no such serial device",
       [&] { return connect_fails(CreateWrDevice("/nonexistent/tty", 9600, 'N', 8, 1)); },
       FIELDLINK_ERROR_NO_SUCH_DEVICE, "no such serial device"});
  // Read-only for everyone, the superuser included.
  const char* kReadOnly = "/sys/kernel/notes";
  // Where this file is absent the case is left out, as opening it would give the cause for a
  // missing device instead.
  if (std::filesystem::exists(kReadOnly)) {
    cases.push_back({"permission denied",
                     [&] { return connect_fails(CreateWrDevice(kReadOnly, 9600, 'N', 8, 1)); },
                     FIELDLINK_ERROR_PERMISSION_DENIED, "permission denied"});
  }
#endif
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();  // the creating functions' refusals
    // Held in a variable so that the capture ends before anything is checked; googletest allows
    // only one stderr capture at a time.
    const bool failed = c.fails();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed) << c.name;
    expect_last_error(c.code, c.text, c.name);
  }
}

TEST(FailureCauseText, IsCutToTheBufferAndTerminated) {
  EXPECT_EQ(ReadVcc(nullptr, nullptr), -1);
  char text[8];
  // The filler makes any write past the given size visible.
  std::fill(std::begin(text), std::end(text), 'x');
  // Size 5 leaves room for four characters and the terminator: "inva" in text[0] to text[3], zero
  // in text[4], and text[5] untouched.
  EXPECT_EQ(GetLastDeviceError(text, 5), FIELDLINK_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(text), "inva");
  EXPECT_EQ(text[5], 'x');
  // No buffer: the code alone, nothing written.
  EXPECT_EQ(GetLastDeviceError(text, 0), FIELDLINK_ERROR_INVALID_ARGUMENT);
  // Still the letter from the call with size 5; a terminator written despite size 0 would have
  // replaced it.
  EXPECT_EQ(text[0], 'i');
  // A null buffer counts as no buffer even when the size says 100.
  EXPECT_EQ(GetLastDeviceError(nullptr, 100), FIELDLINK_ERROR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace fieldlink::test
