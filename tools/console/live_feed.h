// The pages that follow the console live: each holds a stream of
// server-sent events, and every event goes to all of them. The last event
// of each name is kept for pages that join later, for as long as it is
// still news (a sample no longer than two sample periods: an older one
// would be shown as live by a page that just joined). Followers are bounded
// well below the server's connections, the oldest letting a new one in, so
// that followers never keep a page's own requests out.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_server.h"

namespace fieldlink::console {

inline constexpr std::size_t kMaxFollowers = kMaxConnections / 2;

class LiveFeed {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens `exchange` as a stream and sends it the last event of each name
  // that is still news; at kMaxFollowers the oldest follower is let go.
  void join(const std::shared_ptr<Exchange>& exchange);

  // Sends "event: NAME / data: JSON" to every page; pages gone are dropped.
  // A page that joins later is sent it too while it is younger than
  // `news_for` (always when none is given).
  void publish(const std::string& name, const std::string& json,
               std::optional<Clock::duration> news_for = std::nullopt);

  struct Last {
    std::string json;
    std::chrono::milliseconds age;  // since it was published
  };
  // The last event of that name, however old; nothing when none was sent.
  std::optional<Last> last(const std::string& name) const;

  // Lets every page go (before the server closes).
  void clear();

 private:
  struct Kept {
    std::string event;  // the whole event
    std::string json;
    Clock::time_point at;
    std::optional<Clock::duration> news_for;
  };
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Exchange>> pages_;
  std::map<std::string, Kept> last_;  // by name
};

}  // namespace fieldlink::console
