/* The public header compiled as C: every declaration is usable from C, and
 * the library answers the calls that need no device. */
#include <stdio.h>

#include "fieldlink.h"

int main(void) {
  DeviceHandle none = 0;
  int failures = 0;
  if (ConnectDevice(none) != -1) ++failures;
  if (Disconnect(none) != 1) ++failures;
  if (DestroyDevice(none) != 1) ++failures;
  {
    unsigned short w = 7;
    if (ReadVcc(none, &w) != -1 || w != 7) ++failures;
    if (SendCommands(none, 3, 9, 1, 0) != -1) ++failures;
  }
  {
    const float x[] = {1.0f, 3.0f};
    const float y[] = {5.0f, 9.0f};
    double c[2];
    if (Linearize(x, y, c, 1, 2) != 1 || c[0] != 3.0 || c[1] != 2.0) ++failures;
    if (CalcValue(10, 3.0, 2.0, 0.0, 0.0, 0.0) != 23.0) ++failures;
  }
  if (failures) fprintf(stderr, "%d C header checks failed\n", failures);
  return failures ? 1 : 0;
}
