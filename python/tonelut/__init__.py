"""Tone curves for numpy images, mapped in-process by the tonelut module.

The package hosts the very module file that ``kahost`` loads: images are
lent to it without copying, the call runs with the GIL released on TBB's
thread pool, and the result comes back as a numpy array over the host's own
memory.

Functions
---------
apply(image, curve, *, out=None)
    Map an image through a tone curve.
call(*arrays, nargout=1)
    The module's raw entry point, with any arguments.

Exceptions and warnings
-----------------------
Error
    A module error, with ``.identifier`` and ``.text``.
ToneLutWarning
    A module warning.

Submodules
----------
curves
    ``gamma``, ``linear``, ``invert`` and ``equalize`` tone curves.
"""
import operator
import warnings

import numpy as np

from . import curves
from ._errors import Error, ToneLutWarning
from ._lending import Lent, to_numpy
from ._module_file import loaded_module
from ._version import __version__

__all__ = ["apply", "call", "curves", "Error", "ToneLutWarning"]

_INT32_RANGE = range(-2**31, 2**31)
# The host's own failures to find memory for an array, raised as numpy does.
_NO_MEMORY = {"kahost:array:outOfMemory", "kahost:array:tooLarge"}


def apply(image, curve, *, out=None):
    """Map an image through a gray-level tone curve.

    Parameters
    ----------
    image : array_like, uint8, uint16, float32 or float64, any shape
        The image. Integer images index the curve by their value scaled to
        its length; floating images, taken to lie in [0, 1], by their
        position along it (values outside are clamped to its ends).
    curve : array_like, float64, any shape
        The tone curve: its elements, in storage order, in [0, 1].
    out : numpy.ndarray, optional
        Where to write the result: writeable, with the image's shape, dtype
        (in native byte order) and memory order. Nothing else is allocated.

    Returns
    -------
    numpy.ndarray
        The mapped image, with the image's shape, dtype and memory order
        (``out`` itself when given).

    Raises
    ------
    TypeError
        For a dtype the host cannot hold (object, str, datetime, ...).
    ValueError
        For an unsuitable ``out``, before the module is called.
    MemoryError
        When the host cannot allocate the result.
    Error
        For any argument the module refuses, for example
        ``pixkit:tonelut:unsupportedInputClass`` for an int32 image.

    Examples
    --------
    >>> import numpy as np, tonelut
    >>> tonelut.apply(np.array([[0, 128, 255]], np.uint8), tonelut.curves.invert())
    array([[255, 127,   0]], dtype=uint8)
    """
    lent_image = Lent(image, elementwise=True)
    lent_curve = Lent(curve, elementwise=False)
    if out is None:
        return _call([lent_image, lent_curve], 1)
    lent_out = _lend_out(out, lent_image)
    inputs = [_apart_from(out, lent_image, identical_allowed=True), _apart_from(out, lent_curve)]
    return _call(inputs, 1, lent_out)


def call(*arrays, nargout=1):
    """Call the module's entry point with any inputs, as ``kahost call`` does.

    Parameters
    ----------
    *arrays : array_like
        The inputs, in order; each converted with ``numpy.asarray``. Any dtype
        the host can hold goes through, so that every check of the module
        can be reached.
    nargout : int, optional
        The number of outputs asked for (default 1), a signed 32-bit value.

    Returns
    -------
    numpy.ndarray or None
        Output 0 read like the first input (its shape and memory order when
        it has as many elements), or None when the module set none.

    Raises
    ------
    TypeError
        For a dtype the host cannot hold, or a ``nargout`` that is not an
        integer.
    ValueError
        For a ``nargout`` outside the signed 32-bit range.
    Error
        For the error the module (or the host) raised.
    """
    nargout = operator.index(nargout)
    if nargout not in _INT32_RANGE:
        raise ValueError(f"tonelut: nargout must be a signed 32-bit integer, not {nargout}")
    lent = [Lent(a, elementwise=(k == 0)) for k, a in enumerate(arrays)]
    return _call(lent, nargout)


def _call(inputs, nargout, out=None):
    output, into_out, messages, error = loaded_module().call(
        [a.record for a in inputs], nargout, None if out is None else out.record)
    for identifier, text in messages:
        warnings.warn(ToneLutWarning(identifier, text), stacklevel=3)
    if error is not None:
        if error[0] in _NO_MEMORY:
            raise MemoryError(f"{error[0]}: {error[1]}")
        raise Error(*error)
    if into_out:
        return out.array
    result = None if output is None else to_numpy(output, inputs[0] if inputs else None)
    if out is not None and result is not None:
        # The module made its output elsewhere; it still belongs in out.
        out.array[...] = result
        return out.array
    return result


def _lend_out(out, image):
    if not isinstance(out, np.ndarray):
        raise TypeError(f"tonelut: out must be a numpy.ndarray, not {type(out).__name__}")
    if not out.flags.writeable:
        raise ValueError("tonelut: out is read-only")
    if out.shape != image.shape:
        raise ValueError(f"tonelut: out has shape {out.shape}, the image {image.shape}")
    if out.dtype != image.dtype or not out.dtype.isnative:
        raise ValueError(f"tonelut: out has dtype {out.dtype}, the result {image.dtype}")
    in_order = out.flags.f_contiguous if image.order == "F" else out.flags.c_contiguous
    if not in_order:
        order = "Fortran" if image.order == "F" else "C"
        raise ValueError(f"tonelut: out must be {order}-contiguous, like the image")
    # Same shape, dtype and order as the image: lent over its own memory
    # with the image's class and host dimensions.
    return Lent(out, elementwise=True)


def _apart_from(out, lent, identical_allowed=False):
    """``lent``, or a copy of it where it overlaps ``out``: the module maps
    element by element, so only an image that is ``out`` itself may be
    written while it is read."""
    for plane in lent.planes:
        if identical_allowed and _same_memory(plane, out):
            continue
        if np.may_share_memory(plane, out):
            return lent.copied()
    return lent


def _same_memory(a, b):
    return (a.__array_interface__["data"][0] == b.__array_interface__["data"][0] and a.strides == b.strides
            and a.dtype == b.dtype and a.shape == b.shape)
