/*
 * Returns the device library's last error text as an owned string.
 */
#include "cause.h"

#include "fieldlink.h"

namespace fieldlink::gateway {

std::string failure_cause() {
  char text[FIELDLINK_ERROR_TEXT_SIZE] = {};
  GetLastDeviceError(text, sizeof text);
  return text;
}

}  // namespace fieldlink::gateway
