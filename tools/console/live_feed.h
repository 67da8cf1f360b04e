// The pages that follow the console live: each holds a stream of
// server-sent events, and every event goes to all of them. The last event
// of each name is kept for pages that join later. Followers are bounded
// well below the server's connections, the oldest letting a new one in, so
// that followers never keep a page's own requests out.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.h"

namespace fieldlink::console {

inline constexpr std::size_t kMaxFollowers = kMaxConnections / 2;

class LiveFeed {
 public:
  // Opens `exchange` as a stream and sends it the last event of each name;
  // at kMaxFollowers the oldest follower is let go.
  void join(const std::shared_ptr<Exchange>& exchange);

  // Sends "event: NAME / data: JSON" to every page; pages gone are dropped.
  void publish(const std::string& name, const std::string& json);

  // The last event of that name (its JSON), empty when none was sent.
  std::string last(const std::string& name) const;

  // Lets every page go (before the server closes).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Exchange>> pages_;
  std::map<std::string, std::string> last_;  // name -> the whole event
  std::map<std::string, std::string> last_json_;
};

}  // namespace fieldlink::console
