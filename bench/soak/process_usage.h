// What this process holds: open descriptors and resident memory, read from
// /proc (Linux).
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstring>

namespace fieldlink::soak {

struct Usage {
  int descriptors = 0;
  long rss_kib = 0;
};

inline Usage process_usage() {
  Usage u;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++u.descriptors;
    }
    closedir(d);
    --u.descriptors;  // the directory stream itself
  }
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmRSS:", 6) == 0) std::sscanf(line + 6, "%ld", &u.rss_kib);
    }
    std::fclose(f);
  }
  return u;
}

}  // namespace fieldlink::soak
