// The tools' one dialect of writes: what it takes, what it refuses and why.
#include "write_request.h"

#include <gtest/gtest.h>

#include <string>

#include "device_writes.h"

namespace fieldlink::writes {
namespace {

using namespace std::string_literals;

TEST(WriteRequest, TakesEachWriteWithItsDefaults) {
  auto c = parse_write(Kind::command, R"({"id":"n1","command":3,"parameter":9})", Id::required);
  ASSERT_TRUE(c.write) << c.error;
  EXPECT_EQ(c.id, "n1");
  EXPECT_EQ(c.write->timeout, std::chrono::milliseconds(kDefaultTimeoutMs));
  EXPECT_EQ(describe(*c.write), "command 3 (grain type, then command 2 with parameter 9)");
  c = parse_write(Kind::command, R"({"command":4,"timeout_ms":1500})", Id::optional);
  ASSERT_TRUE(c.write) << c.error;
  EXPECT_EQ(c.write->timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c.write->parameter, 0);
  const auto u = parse_write(Kind::upload, R"({"code":2,"words":[10,20]})", Id::optional);
  ASSERT_TRUE(u.write) << u.error;
  EXPECT_EQ(describe(*u.write), "upload block 2 10 20");
  const auto p = parse_write(Kind::params, R"({"params":[1,2,3,4,65535]})", Id::optional);
  ASSERT_TRUE(p.write) << p.error;
  EXPECT_EQ(describe(*p.write), "parameters 1 2 3 4 65535");
  // An id of 128 characters, each of them two bytes in UTF-8.
  std::string id;
  for (int i = 0; i < 128; ++i) id += "\xc3\xa9";
  const auto r = parse_write(Kind::response, R"({"state":7,"id":")" + id + "\"}", Id::required);
  ASSERT_TRUE(r.write) << r.error;
  EXPECT_EQ(r.id, id);
}

TEST(WriteRequest, RefusesWholePayloadsThatAreNotExactlyOneWrite) {
  const std::string long_id(129, 'x');
  struct Case {
    Kind kind;
    std::string payload;
    Id id;
    std::string error;
  };
  const Case cases[] = {
      {Kind::response, "{\"id\":\"n1\",\"state\":1}\0junk"s, Id::required, "not a JSON object"},
      {Kind::response, R"({"id":"n1","state":1} {})", Id::required, "not a JSON object"},
      {Kind::response, R"({"id":"n1","state":1},)", Id::required, "not a JSON object"},
      {Kind::response, "{\"id\":\"\xff\",\"state\":1}", Id::required, "not a JSON object"},
      {Kind::response, R"([1])", Id::optional, "not a JSON object"},
      {Kind::response, R"({"state":1})", Id::required, "'id' must be a text of 1 to 128"},
      {Kind::response, R"({"id":"","state":1})", Id::optional, "'id' must be a text"},
      {Kind::response, R"({"id":7,"state":1})", Id::optional, "'id' must be a text"},
      {Kind::response, R"({"id":")" + long_id + R"(","state":1})", Id::required, "'id' must"},
      {Kind::response, R"({"word":1})", Id::optional, "unknown key 'word'"},
      {Kind::upload, R"({"code":1,"d1":1,"d2":2})", Id::optional, "unknown key 'd1'"},
      {Kind::command, R"({"command":1,"timeout":1})", Id::optional, "unknown key 'timeout'"},
      {Kind::command, R"({"parameter":1})", Id::optional, "'command' is missing"},
      {Kind::command, R"({"command":65536})", Id::optional, "'command' must be a whole number"},
      {Kind::command, R"({"command":1.5})", Id::optional, "'command' must be a whole number"},
      {Kind::command, R"({"command":1,"timeout_ms":0})", Id::optional, "from 1 to 60000"},
      {Kind::command, R"({"command":1,"timeout_ms":60001})", Id::optional, "0 to 60000"},
      {Kind::params, R"({"params":[1,2,3,4]})", Id::optional, "a list of 5 words"},
      {Kind::upload, R"({"code":1,"words":[1,-1]})", Id::optional, "words from 0 to 65535"},
      {Kind::response, "{\"state\":1,\"pad\":\"" + std::string(kMostPayloadBytes, ' ') + "\"}",
       Id::optional, "over 4096 bytes"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_write(c.kind, c.payload, c.id);
    EXPECT_FALSE(parsed.write) << c.payload;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.payload << ": " << parsed.error;
  }
}

TEST(WriteRequest, TimeOutsSplitIntoSecondsAndMicroseconds) {
  struct Case {
    long long us;
    unsigned seconds, micros;
  };
  for (const auto& c : {Case{0, 0, 0}, Case{999999, 0, 999999}, Case{1000000, 1, 0},
                        Case{60000000, 60, 0}, Case{1500000, 1, 500000}}) {
    const Timeout t = split(std::chrono::microseconds(c.us));
    EXPECT_EQ(t.seconds, c.seconds) << c.us;
    EXPECT_EQ(t.microseconds, c.micros) << c.us;
  }
}

}  // namespace
}  // namespace fieldlink::writes
