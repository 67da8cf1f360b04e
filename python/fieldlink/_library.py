"""Finding and loading the fieldlink library."""

from __future__ import annotations

import ctypes
import functools
import os
import struct
import sys
from typing import Any, Callable, List, Optional, Tuple, Union

from ._exports import SIGNATURES

PathLike = Union[str, "os.PathLike[str]"]

ENVIRONMENT_VARIABLE = "FIELDLINK_LIBRARY"

ERROR_TEXT_SIZE = 128
"""FIELDLINK_ERROR_TEXT_SIZE: a buffer that always holds a failure's text."""

if sys.platform == "win32":
    # fieldlink.dll exports stdcall functions: WinDLL calls them that way.
    NAMES: Tuple[str, ...] = ("fieldlink.dll",)
    _open: Callable[[str], ctypes.CDLL] = ctypes.WinDLL
else:
    # The versioned name first (what the run-time package installs), then the
    # plain one of a build tree or a development install.
    NAMES = ("libfieldlink.so.0", "libfieldlink.so")
    _open = ctypes.CDLL

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class LibraryNotFoundError(OSError):
    """The fieldlink library could not be found or loaded."""


def _why(error: OSError) -> str:
    text = str(error)
    if sys.platform == "win32" and struct.calcsize("P") == 8:
        text += " (fieldlink.dll is a 32-bit DLL: it loads only into a 32-bit Python)"
    return text


def _open_file(path: str, source: str) -> Tuple[ctypes.CDLL, str]:
    try:
        return _open(path), path
    except OSError as error:
        raise LibraryNotFoundError("cannot load the fieldlink library %s (%s): %s"
                                   % (path, source, _why(error))) from None


def _load(path: Optional[PathLike]) -> Tuple[ctypes.CDLL, str]:
    """Opens the library: the path given, else the file that FIELDLINK_LIBRARY
    names, else a library beside this package's modules, else the system's
    search. A path that is named but does not load is an error; only the
    system's search falls through from one name to the next."""
    if path is not None:
        return _open_file(os.fspath(path), "the path given")
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return _open_file(named, ENVIRONMENT_VARIABLE)
    for name in NAMES:
        beside = os.path.join(PACKAGE_DIR, name)
        if os.path.exists(beside):
            return _open_file(beside, "beside the package")
    reasons: List[str] = []
    for name in NAMES:
        try:
            return _open(name), name
        except OSError as error:
            reasons.append(_why(error))
    raise LibraryNotFoundError(
        "the fieldlink library was not found: pass its path, set %s, put %s beside the "
        "package's modules (%s) or where the system's loader looks (%s)"
        % (ENVIRONMENT_VARIABLE, NAMES[0], PACKAGE_DIR, "; ".join(reasons)))


class Library:
    """The fieldlink library, loaded, with its exports declared.

    Every export is an attribute under its own name (``lib.ReadWeight``,
    ``lib.CalcValue``, ...), a ctypes function with the result and argument
    types of ``fieldlink.h``; call them as a C host would::

        lib = fieldlink.Library()
        word = ctypes.c_ushort()
        lib.ReadWeight(handle, ctypes.byref(word))

    Without a path the library is looked for in this order: the file named by
    the ``FIELDLINK_LIBRARY`` environment variable, a library beside this
    package's modules, then the system's search (on Linux
    ``libfieldlink.so.0``, then ``libfieldlink.so``; on Windows
    ``fieldlink.dll``, through ``WinDLL``).
    """

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self.dll, self.path = _load(path)
        for name, (restype, argtypes) in SIGNATURES.items():
            function = getattr(self.dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def __repr__(self) -> str:
        return "fieldlink.Library(%r)" % self.path

    def last_error(self) -> Tuple[int, str]:
        """The cause of the calling thread's last failed call into this
        library (``GetLastDeviceError``): its code (``FIELDLINK_ERROR_...``
        of fieldlink.h; ``EXCEPTION`` plus the exception code for an
        exception reply) and its text."""
        text = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
        code = self.GetLastDeviceError(text, ERROR_TEXT_SIZE)
        return int(code), text.value.decode("ascii", "replace")

    def __getattr__(self, name: str) -> Any:
        # Reached only for names that are not exports; it tells type checkers
        # that the exports above are attributes.
        raise AttributeError("the fieldlink library has no export %r" % name)


def loaded_file(library: Library) -> str:
    """The file that the system loaded for ``library``, as a full path
    (``Library.path`` may be a bare name that the loader looked up)."""
    if sys.platform == "win32":
        buffer = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint]
        if kernel32.GetModuleFileNameW(library.dll._handle, buffer, len(buffer)):
            return buffer.value
        return library.path
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split(None, 5)
                if len(fields) == 6 and os.path.basename(fields[5].strip()).startswith(
                        "libfieldlink.so"):
                    return os.path.realpath(fields[5].strip())
    except OSError:
        pass
    return os.path.realpath(library.path)


def file_version(path: str) -> Optional[str]:
    """The version of the library file at ``path``: on Windows its version
    resource, elsewhere what its name says (libfieldlink.so.0.1.0); None
    when neither tells."""
    if sys.platform == "win32":
        version = ctypes.WinDLL("version")
        size = version.GetFileVersionInfoSizeW(path, None)
        data = ctypes.create_string_buffer(size)
        fixed = ctypes.c_void_p()
        length = ctypes.c_uint()
        if not size or not version.GetFileVersionInfoW(path, 0, size, data) or \
                not version.VerQueryValueW(data, "\\", ctypes.byref(fixed), ctypes.byref(length)):
            return None
        words = ctypes.cast(fixed, ctypes.POINTER(ctypes.c_uint32))
        ms, ls = words[2], words[3]  # dwFileVersionMS, dwFileVersionLS
        return "%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16)
    name = os.path.basename(os.path.realpath(path))
    prefix = "libfieldlink.so."
    return name[len(prefix):] if name.startswith(prefix) and name.count(".") >= 4 else None


@functools.lru_cache(maxsize=None)
def default_library() -> Library:
    """The library that the devices and the calibration functions use when
    they are given none: found once, on first use, as ``Library()`` finds it."""
    return Library()
