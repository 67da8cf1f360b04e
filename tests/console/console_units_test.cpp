// The console's parts below its web page: the URL decoding of its server,
// and the stable mark of its live samples, which follows the session's rule
// of a stable reading (against a test device on loopback whose pan gives a
// script of weight words).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fieldlink/testdevice.h"
#include "http_server.h"
#include "live_feed.h"
#include "output.h"
#include "session.h"
#include "stable_reading.h"
#include "station.h"

namespace fieldlink::console {
namespace {

using namespace std::string_literals;

TEST(UrlDecode, DecodesEscapesAndKeepsWhatIsNotOne) {
  struct Case {
    std::string text;
    bool plus_is_space;
    std::string decoded;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"%41%62%7e%7E", false, "Ab~~"},
      {"..%2F..%2Fetc", false, "../../etc"},
      {"coeffs.txt%00.png", false, "coeffs.txt\0.png"s},
      {"%%41", false, "%A"},  // a % that starts no escape stays
      {"%4", false, "%4"},    // cut short at the end
      {"%", false, "%"},
      {"%zz%4g", false, "%zz%4g"},  // not hexadecimal
      {"a+b", false, "a+b"},        // a path keeps its plus
      {"a+b%2B", true, "a b+"},     // a query's plus is a space, its %2B a plus
      {"%C3%A9", false, "\xc3\xa9"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.text, c.plus_is_space), c.decoded) << c.text;
}

// A pan whose weight word follows a script: each ReadWeight (register 1
// alone) takes the next word, the last one stays.
class ScriptedPan : public testdevice::Model {
 public:
  explicit ScriptedPan(std::vector<uint16_t> script) : script_(std::move(script)) {}
  void read(const testdevice::Request& r, uint16_t* words) override {
    if (r.address == 1 && r.quantity == 1 && next_ + 1 < script_.size() && started_) ++next_;
    if (r.address == 1 && r.quantity == 1) started_ = true;
    for (uint16_t i = 0; i < r.quantity; ++i) {
      const uint16_t at = static_cast<uint16_t>(r.address + i);
      words[i] = at == 1 ? script_[next_] : plain_.stored(at);
    }
  }
  uint8_t write(const testdevice::Request& r) override { return plain_.write(r); }
  void store(uint16_t address, uint16_t value) override { plain_.store(address, value); }
  uint16_t stored(uint16_t address) const override { return plain_.stored(address); }

 private:
  std::vector<uint16_t> script_;
  std::size_t next_ = 0;
  bool started_ = false;
  testdevice::RegisterModel plain_;
};

// A page that follows the live feed: it keeps every sample.
class Follower : public Exchange {
 public:
  void respond(Response) override {}
  void open_stream() override {}
  void close() override {}
  bool send(const std::string& event) override {
    const std::string data = "data: ";
    const auto at = event.find(data);
    if (event.rfind("event: sample", 0) != 0 || at == std::string::npos) return true;
    std::lock_guard lock(mutex_);
    samples_.push_back(nlohmann::json::parse(event.substr(at + data.size())));
    return true;
  }
  std::vector<nlohmann::json> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> samples_;
};

TEST(StableMark, FollowsTheSessionsSpreadRule) {
  // Three readings within 4 counts make a stable one: first the window of
  // the 8th word (108, 104, 104: a spread of 4 exactly).
  const std::vector<uint16_t> script = {100, 104, 109, 105, 101, 108, 104, 104, 104, 0, 0, 0};
  const std::vector<bool> marked = {false, false, false, false, false, false,
                                    false, true,  true,  false, false, false};
  const cli::Settling settling{3, 4, 5.0, 0};
  const auto device_with = [&](const std::vector<uint16_t>& words) {
    auto device = testdevice::Device::tcp();
    device->set_model(std::make_shared<ScriptedPan>(words));
    return device;
  };
  cli::Trace trace(false);

  // The session's wait settles at the 8th reading.
  const auto for_session = device_with(script);
  {
    const cli::Session session(tools::TcpEndpoint{"127.0.0.1", for_session->port()}, trace);
    const cli::StableReading reading = cli::wait_until_stable(
        session, settling, [] { return false; }, [](const std::string&) {});
    EXPECT_EQ(reading.readings, 8u);
    EXPECT_EQ(reading.raw, 105);  // (108 + 104 + 104) / 3, rounded
  }

  // The console's live samples of the same pan are marked from the 8th on,
  // until the pan stands at the end of the word's range.
  const auto for_console = device_with(script);
  const cli::Session session(tools::TcpEndpoint{"127.0.0.1", for_console->port()}, trace);
  LiveFeed feed;
  const auto page = std::make_shared<Follower>();
  feed.join(page);
  {
    Station station(session, StationSettings{5, {}, settling, ""}, feed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (page->samples().size() < script.size() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto samples = page->samples();
  ASSERT_GE(samples.size(), script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    EXPECT_EQ(samples[i]["weight"], script[i]) << "sample " << i + 1;
    EXPECT_EQ(samples[i]["stable"], marked[i]) << "sample " << i + 1;
  }
  feed.clear();
}

}  // namespace
}  // namespace fieldlink::console
