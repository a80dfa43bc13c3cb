"""Tone curves, the very doubles that kahost's curves of the same names give.

Each function returns a float64 array of shape ``(n, 1)`` with values in
[0, 1], ready for :func:`tonelut.apply`. Invalid arguments raise ValueError
with kahost's own reason.
"""
import numbers
import operator

from . import _native
from ._lending import Lent, to_numpy

__all__ = ["gamma", "linear", "invert", "equalize"]


def gamma(g, n=256):
    """Power curve: element k is ``(k / (n - 1)) ** g``.

    Parameters
    ----------
    g : float
        The exponent, finite and above 0.
    n : int, optional
        Number of elements, at least 2 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _curve(f"gamma:{_number(g, 'g')}:{_length(n)}")


def linear(lo, hi, n=256):
    """Linear stretch: element k is ``clip((k / (n - 1) - lo) / (hi - lo), 0, 1)``.

    Parameters
    ----------
    lo, hi : float
        Finite, with ``lo < hi``; the inputs mapped to 0 and to 1.
    n : int, optional
        Number of elements, at least 2 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _curve(f"linear:{_number(lo, 'lo')},{_number(hi, 'hi')}:{_length(n)}")


def invert(n=256):
    """Negative: element k is ``1 - k / (n - 1)``.

    Parameters
    ----------
    n : int, optional
        Number of elements, at least 2 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _curve(f"invert:{_length(n)}")


def equalize(image, n=256):
    """Histogram equalization: element k is the share of the image's
    elements at level k or below, with ``n`` levels over the class range
    (over [0, 1] for floating images, values outside clamped, NaN at 0).

    Parameters
    ----------
    image : array_like, uint8, uint16, float32 or float64
        The image whose distribution the curve flattens.
    n : int, optional
        Number of elements, at least 1 (default 256).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
        The identity curve for an empty image.
    """
    return _curve(f"equalize:{_length(n)}", Lent(image, elementwise=True).record)


def _curve(spec, image=None):
    return to_numpy(_native.make_curve(spec, image))


def _number(value, name):
    if not isinstance(value, numbers.Real):
        raise TypeError(f"tonelut.curves: {name} must be a real number, not {type(value).__name__}")
    # repr gives the shortest text that reads back as the same double.
    return repr(float(value))


def _length(n):
    return str(operator.index(n))
