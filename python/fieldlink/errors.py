"""The codes of ``GetLastDeviceError`` (``FIELDLINK_ERROR_...`` of
fieldlink.h), which ``DeviceError.code`` carries."""

from enum import IntEnum


class ErrorCode(IntEnum):
    """Why a call failed. An exception reply is ``EXCEPTION`` plus its
    exception code (``DeviceError.exception`` gives that code)."""

    NONE = 0
    INVALID_ARGUMENT = 1
    TIMEOUT = 2
    CONNECTION_REFUSED = 3
    UNREACHABLE = 4
    NO_SUCH_DEVICE = 5
    PERMISSION_DENIED = 6
    LINK_BROKEN = 7
    BAD_REPLY = 8
    SEND_FAILED = 9
    FIT_FAILED = 10
    SYSTEM = 11
    EXCEPTION = 256
