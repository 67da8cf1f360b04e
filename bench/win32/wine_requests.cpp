// ReadVcc through fieldlink.dll under Wine, beside libmodbus's own client
// (the same library, built for Windows as the DLL is) doing the identical
// request, against one native peer on loopback.
//
//   wine_requests PORT COUNT fieldlink|libmodbus
//       COUNT requests of one client alone, for counting system calls
//       (bench/count_wine_requests.sh runs it under strace).
//   wine_requests PORT BLOCKS PER_BLOCK
//       blocks of PER_BLOCK requests, alternating between the two clients
//       (each goes first in turn); prints the medians of the blocks' mean
//       times and their ratio.
#include <fmt/core.h>
#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "fieldlink.h"
#include "modbus.h"
#include "numbers.h"
#include "program.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Fieldlink {
  explicit Fieldlink(int port) : h(CreatePlcDevice("127.0.0.1", port)) {
    ok = h != nullptr && ConnectDevice(h) == 0;
  }
  ~Fieldlink() {
    Disconnect(h);
    DestroyDevice(h);
  }
  int requests(int n) {
    int failures = 0;
    unsigned short w = 0;
    for (int i = 0; i < n; ++i) failures += ReadVcc(h, &w) != 1;
    return failures;
  }
  DeviceHandle h;
  bool ok = false;
};

struct Libmodbus {
  explicit Libmodbus(int port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
    if (ctx == nullptr) return;
    modbus_set_slave(ctx, 1);
    modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_LINK);
    modbus_set_response_timeout(ctx, 0, 500000);
    ok = modbus_connect(ctx) == 0;
  }
  ~Libmodbus() {
    if (ctx == nullptr) return;
    modbus_close(ctx);
    modbus_free(ctx);
  }
  int requests(int n) {
    int failures = 0;
    std::uint16_t w = 0;
    for (int i = 0; i < n; ++i) failures += modbus_read_registers(ctx, 0, 1, &w) != 1;
    return failures;
  }
  modbus_t* ctx;
  bool ok = false;
};

template <typename Client>
double mean_us(Client& c, int n) {
  const auto start = Clock::now();
  if (c.requests(n) != 0) {
    fmt::print(stderr, "wine_requests: a request failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"wine_requests: ReadVcc through fieldlink.dll beside libmodbus's Windows client",
               "wine_requests"};
  fieldlink::tools::set_up(app);
  int port = 0;
  int count = 0;
  std::string mode;
  app.add_option("PORT", port, "the peer's port on 127.0.0.1")
      ->required()
      ->check(fieldlink::tools::whole_number(1, 65535));
  app.add_option("COUNT", count, "requests of one client alone, or blocks of both")
      ->required()
      ->check(fieldlink::tools::whole_number(0, 2147483647));
  app.add_option("CLIENT", mode,
                 "fieldlink or libmodbus: COUNT requests of that client alone; a number: the "
                 "requests of each block, the two clients in turn")
      ->required()
      ->check(CLI::IsMember({"fieldlink", "libmodbus"}) | CLI::PositiveNumber);
  if (const auto status = fieldlink::tools::parse(app, argc, argv)) return *status;
  // libmodbus's client leaves the socket layer to its host.
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  if (mode == "fieldlink") {
    Fieldlink c(port);
    return c.ok && c.requests(count) == 0 ? 0 : 1;
  }
  if (mode == "libmodbus") {
    Libmodbus c(port);
    return c.ok && c.requests(count) == 0 ? 0 : 1;
  }
  const int per_block = std::stoi(mode);
  Fieldlink ours(port);
  Libmodbus theirs(port);
  if (!ours.ok || !theirs.ok) return 1;
  mean_us(ours, per_block);  // warm-up
  mean_us(theirs, per_block);
  std::vector<double> f, l;
  for (int k = 0; k < count; ++k) {
    if (k % 2 == 0) {
      f.push_back(mean_us(ours, per_block));
      l.push_back(mean_us(theirs, per_block));
    } else {
      l.push_back(mean_us(theirs, per_block));
      f.push_back(mean_us(ours, per_block));
    }
  }
  const double mf = median(f), ml = median(l);
  fmt::print("| ReadVcc | {:.1f} | {:.1f} | {:.2f}x |\n", mf, ml, mf / ml);
  WSACleanup();
  return 0;
}
