# SPDX-License-Identifier: MIT
"""fieldlink from Python: drive field devices over Modbus and calibrate
their readings through the fieldlink library.

    import fieldlink

    with fieldlink.PlcDevice("127.0.0.1", 1502) as plc:
        print(plc.read_state(), plc.read_weight())
    coefficients = fieldlink.linearize([(1002, 0), (9161, 200), (17643, 400)], 1)
    print(fieldlink.calc_value(5000, coefficients))

The library's exports stay reachable as they are, declared for
ctypes, on ``fieldlink.default_library()`` (or a ``fieldlink.Library(path)``
of your choice).
"""

from ._exports import SIGNATURES
from ._library import Library, LibraryNotFoundError, default_library
from .calibration import CalibrationError, calc_value, linearize
from .device import Device, DeviceError, PlcDevice, State, UploadBlock, WrDevice
from .errors import ErrorCode

__version__ = "0.1.0"

__all__ = [
    "SIGNATURES",
    "CalibrationError",
    "Device",
    "DeviceError",
    "ErrorCode",
    "Library",
    "LibraryNotFoundError",
    "PlcDevice",
    "State",
    "UploadBlock",
    "WrDevice",
    "calc_value",
    "default_library",
    "linearize",
]
