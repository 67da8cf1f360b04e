/* A host program built outside the project against an installed fieldlink
 * (or its source tree): the version macros agree with each other, and the
 * library fits and evaluates a known calibration. Prints the version. */
#include <stdio.h>
#include <string.h>

#include "fieldlink.h"

int main(void) {
  char from_numbers[32];
  const float raw[] = {1.0f, 3.0f};
  const float grams[] = {5.0f, 9.0f};
  double c[2] = {0.0, 0.0};
  double value;

  snprintf(from_numbers, sizeof from_numbers, "%d.%d.%d", FIELDLINK_VERSION_MAJOR,
           FIELDLINK_VERSION_MINOR, FIELDLINK_VERSION_PATCH);
  if (strcmp(from_numbers, FIELDLINK_VERSION) != 0) {
    fprintf(stderr, "FIELDLINK_VERSION is %s, the numbers say %s\n", FIELDLINK_VERSION,
            from_numbers);
    return 1;
  }
  /* The line through (1, 5) and (3, 9) is 3 + 2x. */
  if (Linearize(raw, grams, c, 1, 2) != 1 || c[0] != 3.0 || c[1] != 2.0) {
    fprintf(stderr, "Linearize gave %g + %g x\n", c[0], c[1]);
    return 1;
  }
  /* 1 + 2 * 1000 + 0.5 * 1000^2 */
  value = CalcValue(1000, 1.0, 2.0, 0.5, 0.0, 0.0);
  if (value != 502001.0) {
    fprintf(stderr, "CalcValue gave %.17g\n", value);
    return 1;
  }
  printf("fieldlink %s\n", FIELDLINK_VERSION);
  return 0;
}
