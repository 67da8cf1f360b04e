/* libmodbus's other way to serve many clients: one thread, select() over the
 * listening socket and every connection, one request at a time. A peer of
 * the simulator in bench/sim_load beside the one-thread-per-connection
 * server (modbus_server.c). 125 holding registers shared by all.
 *
 *   modbus_select_server     prints "port N" and serves until killed
 */
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* registers = modbus_mapping_new(0, 0, 125, 0);
  if (ctx == NULL || registers == NULL) return 1;
  const int listener = modbus_tcp_listen(ctx, 64);
  if (listener < 0) return 1;
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(listener, (struct sockaddr*)&addr, &len) != 0) return 1;
  printf("port %u\n", ntohs(addr.sin_port));
  fflush(stdout);

  fd_set all;
  FD_ZERO(&all);
  FD_SET(listener, &all);
  int top = listener;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    fd_set ready = all;
    if (select(top + 1, &ready, NULL, NULL, NULL) < 0) continue;
    for (int fd = 0; fd <= top; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == listener) {
        const int c = accept(listener, NULL, NULL);
        if (c >= 0 && c < FD_SETSIZE) {
          FD_SET(c, &all);
          if (c > top) top = c;
        } else if (c >= 0) {
          close(c);
        }
        continue;
      }
      modbus_set_socket(ctx, fd);
      const int n = modbus_receive(ctx, query);
      if (n > 0) {
        modbus_reply(ctx, query, n, registers);
      } else if (n == -1) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}
