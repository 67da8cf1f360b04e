/* Calibrates the weighing pan from reference weights, then reads a PLC
 * device's supply voltage, state and weight and prints the weight in grams.
 *
 *   weigh [ADDRESS [PORT]]      (default 127.0.0.1 1502, the simulator's)
 *
 * Exit status 0 when every read succeeded, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>

#include "fieldlink.h"

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : "127.0.0.1";
  const int port = argc > 2 ? atoi(argv[2]) : 1502;

  /* Raw weight words read with reference weights (grams) on the pan. */
  const float raw[] = {1002, 9161, 17643, 26441, 35556, 44999};
  const float grams[] = {0, 200, 400, 600, 800, 1000};
  double c[5] = {0, 0, 0, 0, 0}; /* a degree 2 fit fills c[0..2] */
  if (Linearize(raw, grams, c, 2, 6) != 1) {
    fprintf(stderr, "weigh: the calibration cannot be fitted\n");
    return 1;
  }

  DeviceHandle device = CreatePlcDevice(address, port);
  if (device == NULL) {
    fprintf(stderr, "weigh: no handle for %s:%d\n", address, port);
    return 1;
  }
  int status = 1;
  unsigned short vcc = 0, state = 0, value = 0, weight = 0;
  if (ConnectDevice(device) != 0) {
    fprintf(stderr, "weigh: cannot connect to %s:%d\n", address, port);
  } else if (ReadVcc(device, &vcc) != 1 || ReadState(device, &value, &state) != 3 ||
             ReadWeight(device, &weight) != 1) {
    fprintf(stderr, "weigh: reading the device failed\n");
  } else {
    printf("supply voltage word %u\n", vcc);
    printf("state %u, value %u\n", state, value);
    printf("weight word %u = %.3f g\n", weight, CalcValue(weight, c[0], c[1], c[2], c[3], c[4]));
    status = 0;
  }
  Disconnect(device);
  DestroyDevice(device);
  return status;
}
