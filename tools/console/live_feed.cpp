#include "live_feed.h"

#include <algorithm>

namespace fieldlink::console {

void LiveFeed::join(const std::shared_ptr<Exchange>& exchange) {
  exchange->open_stream();
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (const auto& [name, kept] : last_) {
    if (!kept.news_for || now - kept.at <= *kept.news_for) exchange->send(kept.event);
  }
  while (pages_.size() >= kMaxFollowers) {
    pages_.front()->close();
    pages_.erase(pages_.begin());
  }
  pages_.push_back(exchange);
}

void LiveFeed::publish(const std::string& name, const std::string& json,
                       std::optional<Clock::duration> news_for) {
  // One line of data: the JSON carries no line end of its own.
  const std::string event = "event: " + name + "\ndata: " + json + "\n\n";
  std::lock_guard lock(mutex_);
  last_[name] = Kept{event, json, Clock::now(), news_for};
  std::erase_if(pages_, [&](const auto& page) { return !page->send(event); });
}

std::optional<LiveFeed::Last> LiveFeed::last(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = last_.find(name);
  if (it == last_.end()) return std::nullopt;
  return Last{it->second.json,
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second.at)};
}

void LiveFeed::clear() {
  std::lock_guard lock(mutex_);
  pages_.clear();
}

}  // namespace fieldlink::console
