"""The calibration polynomial: a least-squares fit of raw readings against
reference values, and its evaluation on new raw readings."""

from __future__ import annotations

from ctypes import c_double, c_float
from typing import Iterable, List, Optional, Sequence, Tuple

from ._library import Library, default_library
from .device import _int32, _word

MAX_EVALUATED = 5  # CalcValue takes c0 to c4


class CalibrationError(ValueError):
    """The fit cannot be computed: too few distinct raw readings for the
    degree, or coefficients that single precision cannot hold."""


def linearize(points: Iterable[Tuple[float, float]], degree: int, *,
              library: Optional[Library] = None) -> List[float]:
    """Fits a polynomial of ``degree`` (0 is fitted as 1) through the
    (raw, reference) points by least squares, in single precision as the
    library does, and returns its ``max(degree, 1) + 1`` coefficients,
    constant first."""
    lib = library or default_library()
    pairs = list(points)
    n = len(pairs)
    # Refused here as the library refuses them, before the arrays are made.
    _int32(degree, "the degree")
    if degree < 0:
        raise CalibrationError("the degree must be 0 or more, not %d" % degree)
    if max(degree, 1) >= n:
        raise CalibrationError("a fit of the degree %d needs at least %d points, not %d"
                               % (degree, max(degree, 1) + 1, n))
    x = (c_float * max(n, 1))(*[p[0] for p in pairs])
    y = (c_float * max(n, 1))(*[p[1] for p in pairs])
    c = (c_double * (max(degree, 1) + 1))()
    if lib.Linearize(x, y, c, degree, n) != 1:
        raise CalibrationError("no polynomial of degree %d fits these %d points" % (degree, n))
    return list(c)


def calc_value(raw: int, coefficients: Sequence[float], *,
               library: Optional[Library] = None) -> float:
    """The polynomial with the given coefficients (constant first, at most
    five: degree 4) at the raw 16-bit reading, in double precision."""
    lib = library or default_library()
    if len(coefficients) > MAX_EVALUATED:
        raise ValueError("at most %d coefficients (degree 4) are evaluated, not %d"
                         % (MAX_EVALUATED, len(coefficients)))
    c = [float(v) for v in coefficients] + [0.0] * (MAX_EVALUATED - len(coefficients))
    return float(lib.CalcValue(_word(raw, "the raw reading"), *c))
