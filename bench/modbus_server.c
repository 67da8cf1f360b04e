/* A Modbus TCP server made of libmodbus alone: the referee of the request
 * benchmark, so that fieldlink and libmodbus's own client are measured
 * against a peer that is neither of them. 125 holding registers, one thread
 * per connection, all connections sharing the registers.
 *
 *   modbus_server            prints "port N" and serves until killed
 */
#include <modbus.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static modbus_mapping_t* registers;

static void* serve(void* arg) {
  modbus_t* ctx = arg;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    const int n = modbus_receive(ctx, query);
    if (n > 0) {
      modbus_reply(ctx, query, n, registers);
    } else if (n == -1) {
      break; /* the client went away */
    }
  }
  close(modbus_get_socket(ctx));
  modbus_free(ctx);
  return NULL;
}

int main(void) {
  modbus_t* listener = modbus_new_tcp("127.0.0.1", 0);
  registers = modbus_mapping_new(0, 0, 125, 0);
  if (listener == NULL || registers == NULL) return 1;
  const int s = modbus_tcp_listen(listener, 8);
  if (s < 0) return 1;
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(s, (struct sockaddr*)&addr, &len) != 0) return 1;
  printf("port %u\n", ntohs(addr.sin_port));
  fflush(stdout);
  for (;;) {
    const int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_set_socket(ctx, c);
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, ctx) != 0) {
      close(c);
      modbus_free(ctx);
      continue;
    }
    pthread_detach(thread);
  }
}
