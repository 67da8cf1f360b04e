// docs/trace.md and the trace's writer in step: the exchanges below, over
// both links and with most kinds of fault, leave lines that each match one
// of the event forms that the page documents, and every form is met,
// bar a few named here whose faults these devices cannot make.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "late_slave.h"
#include "link_fixture.h"
#include "owned_handle.h"
#include "trace_file.h"

namespace fieldlink::test {
namespace {

using std::chrono::milliseconds;
using testdevice::Fault;

struct Form {
  std::string text;  // as documented
  std::regex pattern;
  bool trace_itself;  // handle 0
};

// "<n> of <hex>[, got <hex>]" -> a regular expression.
std::string pattern_of(const std::string& form) {
  static const std::vector<std::pair<std::string, std::string>> kPlaceholders = {
      {"hex", "[0-9a-f]{2}(?: [0-9a-f]{2})*"},
      {"n", R"(\d+)"},
      {"name", R"(\S+)"},
      {"reason", "(?!ok$).+"},
      {"text", "[^()]+"},
      {"wall", R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"},
  };
  std::string out;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    if (c == '<') {
      const std::size_t end = form.find('>', i);
      const std::string name = form.substr(i + 1, end - i - 1);
      bool known = false;
      for (const auto& [key, regex] : kPlaceholders) {
        if (key == name) {
          out += regex;
          known = true;
        }
      }
      EXPECT_TRUE(known) << "<" << name << "> in " << form;
      i = end;
    } else if (c == '[') {
      out += "(?:";
    } else if (c == ']') {
      out += ")?";
    } else {
      if (std::string(".()+*?^$|\\{}").find(c) != std::string::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// The forms in the table of events of docs/trace.md.
std::vector<Form> documented_forms() {
  std::ifstream page(FIELDLINK_SOURCE_DIR "/docs/trace.md");
  EXPECT_TRUE(page.good());
  std::vector<Form> forms;
  bool in_events = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("## ")) in_events = line == "## Events";
    if (!in_events || !line.starts_with("| `")) continue;
    const std::size_t end = line.find('`', 3);
    const std::string text = line.substr(3, end - 3);
    const std::string handle = line.substr(line.find('|', end) + 1);
    forms.push_back({text, std::regex(pattern_of(text)), handle.starts_with(" 0 ")});
  }
  return forms;
}

// Forms whose faults these devices cannot make, and where they are met.
const std::set<std::string> kNotMetHere = {
    "trace: dropped <n> line[s]",          // trace_unread_test
    "send partial: <n> of <n> bytes",      // a send cut short by the system
    "receive failed: <reason>",            // a read error that leaves the link
    "bad reply: impossible length <hex>",  // a TCP peer of its own making
    "bad reply: not Modbus <hex>",
    "recovery: discard input",  // a serial write that fails on an open port
};

void on_tcp(const std::function<void(DeviceHandle, testdevice::Device&)>& run) {
  auto device = testdevice::Device::tcp();
  OwnedHandle h(CreatePlcDevice("127.0.0.1", device->port()));
  ASSERT_EQ(ConnectDevice(h), 0);
  run(h, *device);
}

void on_late_slave(const LateSlave::Plan& plan, const std::function<void(DeviceHandle)>& run) {
  LateSlave slave(Slave::overtaking, plan);
  OwnedHandle h(CreateWrDevice(slave.path().c_str(), 115200, 'N', 8, 1));
  ASSERT_EQ(ConnectDevice(h), 0);
  run(h);
}

TEST(TraceDocument, EveryLineHasADocumentedFormAndEveryFormIsWritten) {
  const std::vector<Form> forms = documented_forms();
  ASSERT_GT(forms.size(), 20u);
  TraceFile& trace = TraceFile::of_this_process();
  unsigned short w = 0;

  on_tcp([&](DeviceHandle h, testdevice::Device& d) {
    EXPECT_EQ(ReadVcc(h, &w), 1);
    d.set_policy(testdevice::always({.fault = Fault::exception, .exception_code = 2}));
    EXPECT_EQ(ReadVcc(h, &w), -1);
    d.set_policy(testdevice::always({.fault = Fault::partial}));
    EXPECT_EQ(ReadVcc(h, &w), -1);  // a time-out with half a reply, then a reopening
    d.set_policy(testdevice::on_requests({1}, {.fault = Fault::delay, .delay = milliseconds(700)}));
    EXPECT_EQ(ResponseState(h, 1), -1);
    EXPECT_EQ(ReadVcc(h, &w), 1);  // drops the late reply
    d.set_policy(testdevice::always({.fault = Fault::bad_echo}));
    EXPECT_EQ(ResponseState(h, 1), -1);
    d.set_policy(testdevice::always({.fault = Fault::reset}));
    EXPECT_EQ(ResponseState(h, 1), -1);
    d.set_policy({});
    d.go_away();
    EXPECT_EQ(ReadVcc(h, &w), -1);  // sends fail, reconnections are refused, give-up
  });
  {
    std::unique_ptr<testdevice::Device> device;
    OwnedHandle h(create_handle(Link::rtu, device));
    ASSERT_EQ(ConnectDevice(h), 0);
    device->set_policy(testdevice::on_requests({1}, {.fault = Fault::wrong_unit, .reply_unit = 2}));
    EXPECT_EQ(ReadVcc(h, &w), -1);
  }
  {
    OwnedHandle h(CreateWrDevice("/nonexistent/tty", 9600, 'N', 8, 1));
    EXPECT_EQ(ConnectDevice(h), -1);
  }
  on_late_slave(
      [](int n, std::uint8_t) {
        SlaveReply r;
        r.delay = milliseconds(n == 1 ? 700 : 0);  // drained before request 2
        r.bad_crc = n == 3;
        r.behind = n == 4   ? SlaveReply::Behind::same
                   : n == 5 ? SlaveReply::Behind::previous
                            : SlaveReply::Behind::nothing;
        return r;
      },
      [&](DeviceHandle h) {
        for (int call = 1; call <= 5; ++call) ReadVcc(h, &w);
      });

  std::vector<bool> met(forms.size(), false);
  for (const std::string& text : trace.all_lines()) {
    TraceLine line;
    ASSERT_TRUE(TraceLine::parse(text, line)) << text;
    bool documented = false;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      if ((line.handle == 0) == forms[i].trace_itself &&
          std::regex_match(line.event, forms[i].pattern)) {
        met[i] = documented = true;
      }
    }
    EXPECT_TRUE(documented) << "not in docs/trace.md: " << text;
  }
  for (const std::string& text : kNotMetHere) {
    EXPECT_TRUE(
        std::any_of(forms.begin(), forms.end(), [&](const Form& f) { return f.text == text; }))
        << "no longer in docs/trace.md: " << text;
  }
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (kNotMetHere.contains(forms[i].text)) continue;
    EXPECT_TRUE(met[i]) << "documented, never written: " << forms[i].text;
  }
}

}  // namespace
}  // namespace fieldlink::test
