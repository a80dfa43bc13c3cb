"""Tone curves, the very doubles that kahost's curves of the same names give.

Each function returns a float64 array of shape ``(n, 1)`` with values in
[0, 1], ready for :func:`tonelut.apply`. They call the C++ code that samples
the command line's curves, with the command line's parameters and defaults:
``gamma(2.2, 4096)`` is ``gamma:2.2:4096``. Parameters out of range raise
ValueError with kahost's own reason, parameters of the wrong type TypeError.

Functions
---------
gamma(g, n=256)
linear(lo, hi, n=256)
invert(n=256)
levels(black, white, gamma=1.0, n=256)
points(points, n=256)
equalize(image, n=256)
from_table(table)
    A uint8 or uint16 lookup table as the equivalent curve.
"""
import numbers
import operator

import numpy as np

from . import _native
from ._lending import Lent

__all__ = ["gamma", "linear", "invert", "levels", "points", "equalize", "from_table"]

# Past the longest curve the host makes, so that any larger count is refused
# with its own reason, not an overflow.
_LENGTH_CAP = 2**62


def gamma(g, n=256):
    """Power curve: element k is ``(k / (n - 1)) ** g``.

    Parameters
    ----------
    g : float
        The exponent, finite and above 0.
    n : int, optional
        Number of elements, 2 to 2**26 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)

    Examples
    --------
    >>> tonelut.curves.gamma(2.0, n=3).ravel()
    array([0.  , 0.25, 1.  ])
    """
    return _native.gamma_curve(_real(g, "g"), _length(n))


def linear(lo, hi, n=256):
    """Linear stretch: element k is ``clip((k / (n - 1) - lo) / (hi - lo), 0, 1)``.

    Parameters
    ----------
    lo, hi : float
        Finite, with ``lo < hi``; the inputs mapped to 0 and to 1.
    n : int, optional
        Number of elements, 2 to 2**26 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _native.linear_curve(_real(lo, "lo"), _real(hi, "hi"), _length(n))


def invert(n=256):
    """Negative: element k is ``1 - k / (n - 1)``.

    Parameters
    ----------
    n : int, optional
        Number of elements, 2 to 2**26 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _native.invert_curve(_length(n))


def levels(black, white, gamma=1.0, n=256):
    """Levels: element k is ``clip((x - black) / (white - black), 0, 1) ** (1 / gamma)``
    at ``x = k / (n - 1)``, as an editor's levels dialog sets them.

    Parameters
    ----------
    black, white : float
        Finite, with ``black < white``: the inputs mapped to 0 and to 1.
    gamma : float, optional
        The midtone exponent's reciprocal, finite and above 0 (default 1:
        a straight stretch, equal to ``linear(black, white, n)``).
    n : int, optional
        Number of elements, 2 to 2**26 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _native.levels_curve(_real(black, "black"), _real(white, "white"), _real(gamma, "gamma"), _length(n))


def points(points, n=256):
    """The monotone piecewise-cubic curve through control points
    (Fritsch-Carlson tangents), sampled at ``x = k / (n - 1)``.

    Parameters
    ----------
    points : array_like of float, shape (m, 2)
        At least two ``(x, y)`` pairs, x strictly increasing, x and y in
        [0, 1]. The curve is constant beyond the first and last point and
        never leaves [0, 1]; two points give a straight line.
    n : int, optional
        Number of elements, 2 to 2**26 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)

    Examples
    --------
    >>> tonelut.curves.points([(0, 0), (0.5, 0.8), (1, 1)], n=5).ravel()
    array([0.    , 0.4375, 0.8   , 0.9375, 1.    ])
    """
    xy = np.asarray(points)
    if xy.dtype.kind not in "biuf":
        raise TypeError(f"tonelut.curves.points: points must be real numbers, not {xy.dtype}")
    if xy.ndim != 2 or xy.shape[1] != 2:
        raise ValueError(f"tonelut.curves.points: points must have shape (m, 2), (x, y) pairs, not {xy.shape}")
    return _native.points_curve(xy.astype(np.float64).tolist(), _length(n))


def equalize(image, n=256):
    """Histogram equalization: element k is the share of the image's
    elements at level k or below, with ``n`` levels over the class range
    (over [0, 1] for floating images, values outside clamped, NaN at 0).

    Parameters
    ----------
    image : array_like, uint8, uint16, float32 or float64
        The image whose distribution the curve flattens.
    n : int, optional
        Number of elements, 1 to 2**26 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
        The identity curve for an empty image.

    Raises
    ------
    ValueError
        For an image of any other dtype (complex ones included: the module
        maps none of them) and for a bad ``n``.
    TypeError
        For a dtype the host cannot hold at all.
    """
    class_name, _, real, imag = Lent(image, elementwise=True).record
    return _native.equalize_curve(class_name, real, imag is not None, _length(n))


def from_table(table):
    """The curve that maps an image as an integer lookup table would.

    Parameters
    ----------
    table : array_like, uint8 or uint16, any shape
        A table of output levels, such as ``cv2.LUT`` takes: 256 entries
        for uint8 images, 65536 for uint16.

    Returns
    -------
    numpy.ndarray, float64, the table's shape
        ``table / 255`` for uint8, ``table / 65535`` for uint16: mapped
        through it, a uint8 (uint16) image of the table's length gives
        exactly the table's entries.

    Examples
    --------
    >>> table = numpy.arange(255, -1, -1, dtype=numpy.uint8)
    >>> tonelut.apply(image, tonelut.curves.from_table(table))   # image: uint8
    """
    table = np.asarray(table)
    if table.dtype.newbyteorder("=") not in (np.dtype(np.uint8), np.dtype(np.uint16)):
        raise TypeError(f"tonelut.curves.from_table: the table must be uint8 or uint16, not {table.dtype}")
    return table / float(np.iinfo(table.dtype).max)


def _real(value, name):
    if not isinstance(value, numbers.Real):
        raise TypeError(f"tonelut.curves: {name} must be a real number, not {type(value).__name__}")
    return float(value)


def _length(n):
    # Below the least length is refused by the curve's own check.
    return min(max(operator.index(n), 0), _LENGTH_CAP)
