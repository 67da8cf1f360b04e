"""The two kinds of device, as Python objects over the library's handles."""

from __future__ import annotations

import math
import os
from ctypes import byref, c_ushort
from types import TracebackType
from typing import List, NamedTuple, Optional, Type

from ._library import Library, default_library
from .errors import ErrorCode

WORD_MAX = 0xFFFF
MAX_READ = 125  # the most registers that one Modbus read returns




class DeviceError(Exception):
    """A device operation failed: the library returned -1 (or no handle).

    ``operation`` names what was attempted, ``device`` the device
    (``"PLC device 127.0.0.1:1502"``), ``result`` the library's result;
    ``code`` and ``text`` say why, as the library's ``GetLastDeviceError``
    gives it (``ErrorCode.TIMEOUT`` and ``"no reply within 0.5 s"``, for
    instance), and ``exception`` is the Modbus exception code of an exception
    reply (None for every other failure).
    """

    def __init__(self, operation: str, device: str, result: int = -1, code: int = 0,
                 text: str = "") -> None:
        message = "%s failed on the %s" % (operation, device)
        super().__init__(message + (": " + text if text else ""))
        self.operation = operation
        self.device = device
        self.result = result
        self.code = code
        self.text = text
        self.exception: Optional[int] = (
            code - ErrorCode.EXCEPTION if code >= ErrorCode.EXCEPTION else None)


class State(NamedTuple):
    """What ``read_state`` gives: the state code, in the host's numbering
    (1 error, 2 idle, 3 settled, 4 measuring), and the value word of
    register 2 (a result, an error code or the last response state)."""

    state: int
    value: int


class UploadBlock(NamedTuple):
    """The upload block as the library wrote it: the upload code in the
    device's numbering (register 1) and the two data words, exchanged
    (registers 3 and 4)."""

    device_code: int
    register3: int
    register4: int


def _word(value: int, what: str) -> int:
    """A 16-bit word; ctypes would silently keep only the low 16 bits."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not 0 <= value <= WORD_MAX:
        raise ValueError("%s must be a 16-bit word (0 to 65535), not %d" % (what, value))
    return value


def _integer(value: int, what: str, low: int, high: int) -> int:
    """An int from low to high; ctypes would pass any other cut to its low
    bits."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be from %d to %d, not %d" % (what, low, high, value))
    return value


def _int32(value: int, what: str) -> int:
    """A signed 32-bit int, as the library's int arguments are."""
    return _integer(value, what, -(1 << 31), (1 << 31) - 1)


def _text(value: bytes, what: str) -> bytes:
    """Bytes for a C string: a NUL would end it early."""
    if b"\0" in value:
        raise ValueError("%s must not contain a NUL character" % what)
    return value


def _timeout(seconds: float) -> "tuple[int, int]":
    """(seconds, microseconds) of a time-out given in seconds."""
    if not math.isfinite(seconds) or seconds < 0:
        raise ValueError("the time-out must be a finite number of seconds >= 0, not %r" % seconds)
    whole = math.floor(seconds)
    micros = round((seconds - whole) * 1e6)
    if micros == 1000000:
        whole, micros = whole + 1, 0
    if whole > 0xFFFFFFFF:
        raise ValueError("the time-out is too long: %r s" % seconds)
    return whole, micros


class Device:
    """One device handle of the library: made by ``PlcDevice`` or
    ``WrDevice``, connected by ``connect()`` (or by entering a ``with``
    block), freed by ``close()`` (or by leaving the block).

    Every operation raises ``DeviceError`` when the library returns -1. A
    handle must not be used by two threads at once.
    """

    def __init__(self, handle: Optional[int], description: str, library: Library) -> None:
        self._handle = handle
        self._lib = library
        self.description = description
        if not handle:
            raise DeviceError("creating the handle", description, 0, *library.last_error())

    @property
    def handle(self) -> Optional[int]:
        """The library's ``DeviceHandle`` (None once closed), for calling the
        exports of ``library`` directly."""
        return self._handle

    @property
    def library(self) -> Library:
        return self._lib

    def _check(self, result: int, operation: str) -> int:
        if result < 0:
            closed = "" if self._handle else " (closed)"
            raise DeviceError(operation, self.description + closed, result,
                              *self._lib.last_error())
        return result

    # The handle and its link.

    def connect(self) -> None:
        """Opens the link (an open one is closed first)."""
        self._check(self._lib.ConnectDevice(self._handle), "connecting")

    def _connect_or_close(self) -> None:
        # A with block whose entry fails never reaches __exit__: the handle
        # is freed here instead.
        try:
            self.connect()
        except BaseException:
            self.close()
            raise

    def disconnect(self) -> None:
        """Closes the link, if open; the handle stays usable for connect()."""
        self._lib.Disconnect(self._handle)

    def close(self) -> None:
        """Closes the link and frees the handle. Safe to call again."""
        handle, self._handle = self._handle, None
        if handle:
            self._lib.Disconnect(handle)
            self._lib.DestroyDevice(handle)

    def __enter__(self) -> "Device":
        self._connect_or_close()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()

    def __repr__(self) -> str:
        return "<fieldlink %s%s>" % (self.description, "" if self._handle else ", closed")

    # Reads.

    def read_vcc(self) -> int:
        """The supply voltage word (register 0), in 10 mV on most devices."""
        word = c_ushort()
        self._check(self._lib.ReadVcc(self._handle, byref(word)),
                    "reading the supply voltage (register 0)")
        return word.value

    def read_weight(self) -> int:
        """The raw weight word (register 1); the device has 10 s to answer."""
        word = c_ushort()
        self._check(self._lib.ReadWeight(self._handle, byref(word)),
                    "reading the weight (register 1)")
        return word.value

    def read_state(self) -> State:
        """The state code (host's numbering) and the value word."""
        value, state = c_ushort(), c_ushort()
        self._check(self._lib.ReadState(self._handle, byref(value), byref(state)),
                    "reading the state (registers 0 to 2)")
        return State(state.value, value.value)

    def read_datas(self, count: int) -> List[int]:
        """``count`` registers from register 0 (at most 125)."""
        _word(count, "the count")
        words = (c_ushort * max(count, 1))()
        self._check(self._lib.ReadDatas(self._handle, words, count),
                    "reading %d registers from register 0" % count)
        return list(words[:count])

    # Writes.

    def respond(self, state: int) -> None:
        """Writes the response state word to register 2 (in the settled state
        1 accepts the result and 2 measures again; 1 acknowledges an error)."""
        self._check(self._lib.ResponseState(self._handle, _word(state, "the response state")),
                    "writing the response state (register 2)")

    def upload(self, code: int, data1: int, data2: int) -> UploadBlock:
        """Writes the upload block: the upload code (host's numbering) goes to
        register 1 in the device's numbering, data2 to register 3 and data1
        to register 4. Returns the block as written."""
        block = (c_ushort * 3)(_word(code, "the upload code"), _word(data1, "data1"),
                               _word(data2, "data2"))
        self._check(self._lib.UploadData(self._handle, block, 3),
                    "writing the upload block (registers 1, 3 and 4)")
        return UploadBlock(*block)

    def write_params(self, p1: int, p2: int, p3: int, p4: int, p5: int) -> None:
        """Writes the five parameters to registers 5 to 9."""
        words = [_word(p, "parameter %d" % (i + 1)) for i, p in enumerate((p1, p2, p3, p4, p5))]
        self._check(self._lib.WriteParams(self._handle, *words),
                    "writing the parameters (registers 5 to 9)")

    # Commands.

    def send_command(self, command: int, parameter: int, timeout: float = 1.0) -> None:
        """Sends a command word (the low bytes of command and parameter) and
        waits up to ``timeout`` seconds for the reply. Command 3 runs as two
        words: command 5 with the last non-zero parameter sent (the grain
        type), then command 2 with this parameter."""
        seconds, micros = _timeout(timeout)
        result = self._lib.SendCommands(self._handle, _word(command, "the command"),
                                        _word(parameter, "the parameter"), seconds, micros)
        self._check(result, "sending command %d with parameter %d" % (command, parameter))


class PlcDevice(Device):
    """A PLC device over Modbus TCP, at a numeric IPv4 address and a port::

        with fieldlink.PlcDevice("127.0.0.1", 1502) as plc:
            print(plc.read_weight())
    """

    def __init__(self, address: str, port: int, *, library: Optional[Library] = None) -> None:
        lib = library or default_library()
        text = _text(address.encode("ascii"), "the address")
        handle = lib.CreatePlcDevice(text, _integer(port, "the port", 0, WORD_MAX))
        super().__init__(handle, "PLC device %s:%d" % (address, port), lib)

    def __enter__(self) -> "PlcDevice":
        self._connect_or_close()
        return self


class WrDevice(Device):
    """A Wr device over Modbus RTU on a serial port (``"COM3"``,
    ``"/dev/ttyUSB0"``), with its line settings: parity ``"N"``, ``"E"`` or
    ``"O"``, 5 to 8 data bits, 1 or 2 stop bits::

        with fieldlink.WrDevice("/dev/ttyUSB0", 19200, "E") as wr:
            print(wr.read_state())
    """

    def __init__(self, port: str, baud: int = 9600, parity: str = "N", data_bits: int = 8,
                 stop_bits: int = 1, *, library: Optional[Library] = None) -> None:
        lib = library or default_library()
        parity_byte = parity.encode("ascii")
        if len(parity_byte) != 1:
            raise ValueError("the parity is one character, 'N', 'E' or 'O', not %r" % parity)
        name = _text(os.fsencode(port), "the port name")
        handle = lib.CreateWrDevice(name, _int32(baud, "the baud rate"), parity_byte,
                                    _int32(data_bits, "the data bits"),
                                    _int32(stop_bits, "the stop bits"))
        super().__init__(handle, "Wr device %s" % port, lib)

    def __enter__(self) -> "WrDevice":
        self._connect_or_close()
        return self

