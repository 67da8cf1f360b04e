"""The exports of the fieldlink library, declared once for ctypes.

Each entry gives the result type and the argument types of one function of
``fieldlink.h``, in the header's order. The 16-bit words are ``c_ushort``
(``unsigned short``) and the parity character is ``c_char``: ctypes widens
them to their 32-bit slots. Getting one of these wrong does not fail loudly:
with stdcall the called function removes the arguments it expects, so a wrong
argument size corrupts the caller's stack.
"""

from ctypes import (
    POINTER,
    c_char,
    c_char_p,
    c_double,
    c_float,
    c_int,
    c_uint,
    c_ushort,
    c_void_p,
)

Handle = c_void_p
"""``DeviceHandle``: an opaque pointer; ``None`` (null) stands for no device."""

Words = POINTER(c_ushort)
"""``unsigned short*``: one register word, or an array of them."""

SIGNATURES = {
    "CalcValue": (c_double, [c_ushort, c_double, c_double, c_double, c_double, c_double]),
    "ConnectDevice": (c_int, [Handle]),
    "CreatePlcDevice": (Handle, [c_char_p, c_int]),
    "CreateWrDevice": (Handle, [c_char_p, c_int, c_char, c_int, c_int]),
    "DestroyDevice": (c_int, [Handle]),
    "Disconnect": (c_int, [Handle]),
    "Linearize": (c_int, [POINTER(c_float), POINTER(c_float), POINTER(c_double), c_int, c_int]),
    "ReadDatas": (c_int, [Handle, Words, c_ushort]),
    "ReadState": (c_int, [Handle, Words, Words]),
    "ReadVcc": (c_int, [Handle, Words]),
    "ReadWeight": (c_int, [Handle, Words]),
    "ResponseState": (c_int, [Handle, c_ushort]),
    "SendCommands": (c_int, [Handle, c_ushort, c_ushort, c_uint, c_uint]),
    "UploadData": (c_int, [Handle, Words, c_ushort]),
    "WriteParams": (c_int, [Handle, c_ushort, c_ushort, c_ushort, c_ushort, c_ushort]),
    "GetLastDeviceError": (c_int, [c_char_p, c_int]),
}
"""Export name -> (result type, [argument types]), in ordinal order (1 to 16)."""
