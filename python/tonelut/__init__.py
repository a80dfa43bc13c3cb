"""Tone curves for numpy images, mapped in-process by the tonelut module.

The package hosts the very module file that ``kahost`` loads: images are
lent to it without copying, the call runs with the GIL released on TBB's
thread pool, and the result comes back as a numpy array over the host's own
memory.

Functions
---------
apply(image, curves, *, out=None, channel_axis=None)
    Map an image through a tone curve, or each channel through its own.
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
    Tone curves as float64 arrays: the forms (``gamma``, ``levels``,
    ``points``, ``sigmoid``, the transfer functions and the rest), curves
    made from an image (``equalize``, ``stretch``, ``match``), any curve the
    command line takes (``from_text``), and ``from_table`` for integer
    lookup tables.
dask
    ``apply`` and ``equalize`` over Dask arrays, block by block (``import
    tonelut.dask``; needs Dask).
"""
import contextlib
import operator
import warnings

import numpy as np

from . import curves
from ._errors import Error, ToneLutWarning
from ._channels import apply_per_channel
from ._lending import Lent, checked_out, host_class, same_memory, to_numpy
from ._module_file import loaded_module
from ._version import __version__

__all__ = ["apply", "call", "curves", "Error", "ToneLutWarning"]

_INT32_RANGE = range(-2**31, 2**31)
# The host's own failures (the runtime tells them from the module's) to
# find memory for an array, raised as numpy does.
_NO_MEMORY = {"kahost:array:outOfMemory", "kahost:array:tooLarge"}


def apply(image, curves, *, out=None, channel_axis=None, bits=None):
    """Map an image through a gray-level tone curve, or each of its channels
    through a curve of its own.

    Parameters
    ----------
    image : array_like, uint8, uint16, float32 or float64, any shape
        The image. Integer images index the curve by their value scaled to
        its length; floating images, taken to lie in [0, 1], by their
        position along it (values outside are clamped to its ends).
    curves : array_like of float64, or a sequence of them
        Without ``channel_axis``: the tone curve, all of its elements in
        storage order, whatever its shape, each in [0, 1]. With
        ``channel_axis``: one curve for every channel, a sequence of one
        curve per channel, or a 2-D array with one column per channel (a
        ``(256, 3)`` table for an RGB image).
    out : numpy.ndarray, optional
        Where to write the result: writeable, with the image's shape and
        dtype (in native byte order). Without ``channel_axis`` it must also
        have the image's memory order, and nothing else is allocated; with
        it, any layout.
    bits : int, optional
        For a uint8 or uint16 image whose values use only the low ``bits``
        bits (12 for 12-bit data in uint16): each curve is defined on
        [0, 2**bits - 1] and values above read its last element. The module
        is called with the equivalent full-range curve, element p being the
        curve's element ``round(min(p, T) * (n - 1) / T)``, T = 2**bits - 1,
        as ``kahost --bits`` builds it. The output is full-range.
    channel_axis : int, optional
        The axis of the image's channels (negative counts from the end, as
        in ``skimage``), each mapped through its own curve. A channel that
        is contiguous in memory (the planes of a Fortran-order ``(h, w, 3)``
        image or a C-order ``(3, h, w)`` one) is lent to the module as it
        is; any other layout (an interleaved C-order ``(h, w, 3)`` image)
        is mapped in bands of pixels, each channel of a band gathered into
        a small buffer, mapped there and written into ``out``.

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
        For an unsuitable ``out``, a ``channel_axis`` outside the image
        (``numpy.AxisError``) or curves that do not match its channels,
        before the module is called.
    MemoryError
        When the host cannot allocate the result.
    Error
        For any argument the module refuses, for example
        ``pixkit:tonelut:unsupportedInputClass`` for an int32 image; for a
        curve that is not float64 its ``hint`` says what to pass. With
        ``channel_axis`` every curve is checked before any channel is
        mapped.

    Warns
    -----
    ToneLutWarning
        The module's warnings; and, without ``channel_axis``, for a 2-D
        curve with as many columns as an axis of a 3-D or larger image has
        elements: it is mapped as one curve, not a curve per channel.

    Examples
    --------
    >>> import numpy as np, tonelut
    >>> tonelut.apply(np.array([[0, 128, 255]], np.uint8), tonelut.curves.invert())
    array([[255, 127,   0]], dtype=uint8)
    >>> rgb = np.zeros((480, 640, 3), np.uint8)
    >>> c = tonelut.curves
    >>> tonelut.apply(rgb, [c.invert(), c.gamma(0.5), c.linear(0.1, 0.9)], channel_axis=-1).shape
    (480, 640, 3)
    """
    if bits is not None:
        from ._bits import full_range_curves

        curves = full_range_curves(image, curves, bits, channel_axis)
    if channel_axis is not None:
        # Each channel goes through the whole-array path below, as an image
        # of its own, or all of them through the module in bands; warnings
        # name the caller's line, three frames up.
        return apply_per_channel(
            image, curves, out, channel_axis,
            lambda plane, curve, into: _apply_whole(plane, curve, into, stacklevel=6),
            lambda whole, into, axis, lent_curves, band: _map_bands(whole, into, axis, lent_curves, band, stacklevel=5))
    return _apply_whole(image, curves, out, stacklevel=4, warn_of_columns=True)


def _apply_whole(image, curve, out, *, stacklevel, warn_of_columns=False):
    """`apply` of one curve; `stacklevel` counts from the module's call."""
    lent_image = Lent(image, elementwise=True)
    lent_curve = Lent(curve, elementwise=False)
    if warn_of_columns:
        _warn_of_columns(lent_image, lent_curve)
    with _hinted(lent_curve):
        if out is None:
            return _call([lent_image, lent_curve], 1, stacklevel=stacklevel)
        lent_out = _lend_out(out, lent_image)
        inputs = [_apart_from(out, lent_image, identical_allowed=True), _apart_from(out, lent_curve)]
        return _call(inputs, 1, lent_out, stacklevel=stacklevel)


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
    return _call(lent, nargout, stacklevel=3)


def _call(inputs, nargout, out=None, *, stacklevel):
    """The module's call; `stacklevel` is that of warnings.warn here, so
    that a warning names the caller's own line."""
    output, into_out, messages, error = loaded_module().call(
        [a.record for a in inputs], nargout, None if out is None else out.record)
    _report(messages, error, stacklevel=stacklevel + 1)
    if into_out:
        return out.array
    result = None if output is None else to_numpy(output, inputs[0] if inputs else None)
    if out is not None and result is not None:
        # The module made its output elsewhere; it still belongs in out.
        out.array[...] = result
        return out.array
    return result


def _map_bands(image, out, axis, lent_curves, band, *, stacklevel):
    """Each channel of ``image`` along ``axis`` through its curve (lent)
    into ``out``, ``band`` pixels a module call."""
    messages, error = loaded_module().map_channels(
        host_class(image.dtype), image, out, axis, [curve.record for curve in lent_curves], band)
    _report(messages, error, stacklevel=stacklevel + 1)
    return out


def _report(messages, error, *, stacklevel):
    """Warns of a call's messages and raises its error; `stacklevel` is
    that of warnings.warn here."""
    for identifier, text in messages:
        warnings.warn(ToneLutWarning(identifier, text), stacklevel=stacklevel)
    if error is not None:
        identifier, text, from_host = error
        if from_host and identifier in _NO_MEMORY:
            raise MemoryError(f"{identifier}: {text}")
        raise Error(identifier, text)


def _lend_out(out, image):
    checked_out(out, image.shape, image.dtype)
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
        if identical_allowed and same_memory(plane, out):
            continue
        if np.may_share_memory(plane, out):
            return lent.copied()
    return lent


_COLUMNS_WARNING = "tonelut:apply:curveMappedAsOne"


def _warn_of_columns(image, curve):
    """Warns when a 2-D curve looks like a curve per channel: the module
    takes all of its elements as one curve."""
    columns = curve.shape[1] if len(curve.shape) == 2 else 1
    if columns < 2 or len(image.shape) < 3:
        return
    for axis in (-1, 0):
        if image.shape[axis] == columns:
            warnings.warn(ToneLutWarning(
                _COLUMNS_WARNING,
                f"the curve of shape {curve.shape} is mapped as one curve of its {curve.array.size} elements; "
                f"to map each of the image's {columns} channels through its own column, pass channel_axis={axis}"),
                stacklevel=4)
            return


@contextlib.contextmanager
def _hinted(curve):
    """Adds to the module's refusal of a curve's class what to pass instead."""
    try:
        yield
    except Error as error:
        if error.identifier != "pixkit:tonelut:trasformArrayMustBeDouble" or error.hint is not None:
            raise
        hint = _hint_for(curve.array)
        if hint is None:
            raise
        raise Error(error.identifier, error.text, hint) from None


def _hint_for(curve):
    dtype = curve.dtype
    if dtype.kind == "f":
        return "Pass curve.astype(numpy.float64)."
    if dtype.kind == "c":
        return "Pass curve.real.astype(numpy.float64)."
    if dtype.kind == "u" and dtype.itemsize <= 2:
        return "For a uint8 or uint16 lookup table, pass tonelut.curves.from_table(table)."
    if dtype.kind in "biu":
        return ("Pass float64 values in [0, 1], e.g. numpy.asarray(curve, dtype=numpy.float64) "
                "(a list of whole numbers becomes an integer array).")
    return None
