// The conditions' fixed descriptions, the same on every platform.
#include "platform/platform.h"

namespace fieldlink::platform {

const char* describe(IoError error) noexcept {
  switch (error) {
    case IoError::none:
      return "no error";
    case IoError::timed_out:
      return "timed out";
    case IoError::closed:
      return "closed by the peer";
    case IoError::not_socket:
      return "no open link";
    case IoError::network_down:
      return "network down";
    case IoError::network_reset:
      return "network reset";
    case IoError::connection_aborted:
      return "connection aborted";
    case IoError::connection_reset:
      return "connection reset";
    case IoError::not_connected:
      return "not connected";
    case IoError::shut_down:
      return "shut down";
    case IoError::connection_timed_out:
      return "connection timed out";
    case IoError::host_unreachable:
      return "host unreachable";
    case IoError::connection_refused:
      return "connection refused";
    case IoError::self_connected:
      return "connected to itself";
    case IoError::broken_pipe:
      return "broken pipe";
    case IoError::would_block:
      return "would block";
    case IoError::no_such_device:
      return "no such device";
    case IoError::permission_denied:
      return "permission denied";
    case IoError::other:
      break;
  }
  return "other error";
}

}  // namespace fieldlink::platform
