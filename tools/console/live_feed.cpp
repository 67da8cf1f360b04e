#include "live_feed.h"

#include <algorithm>

namespace fieldlink::console {

void LiveFeed::join(const std::shared_ptr<Exchange>& exchange) {
  exchange->open_stream();
  std::lock_guard lock(mutex_);
  for (const auto& [name, event] : last_) exchange->send(event);
  while (pages_.size() >= kMaxFollowers) {
    pages_.front()->close();
    pages_.erase(pages_.begin());
  }
  pages_.push_back(exchange);
}

void LiveFeed::publish(const std::string& name, const std::string& json) {
  // One line of data: the JSON carries no line end of its own.
  const std::string event = "event: " + name + "\ndata: " + json + "\n\n";
  std::lock_guard lock(mutex_);
  last_[name] = event;
  last_json_[name] = json;
  std::erase_if(pages_, [&](const auto& page) { return !page->send(event); });
}

std::string LiveFeed::last(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = last_json_.find(name);
  return it == last_json_.end() ? std::string() : it->second;
}

void LiveFeed::clear() {
  std::lock_guard lock(mutex_);
  pages_.clear();
}

}  // namespace fieldlink::console
