// What a process holds: open descriptors and resident memory, read from
// /proc (Linux). `pid` is "self" or a process number.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fieldlink::bench {

struct Usage {
  int descriptors = 0;
  long rss_kib = 0;
};

inline Usage process_usage(const std::string& pid = "self") {
  Usage u;
  const std::filesystem::path proc = "/proc/" + pid;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc / "fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++u.descriptors;
  // Reading our own /proc/self/fd holds one descriptor for the listing.
  if (pid == "self" && u.descriptors > 0) --u.descriptors;
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  return u;
}

}  // namespace fieldlink::bench
