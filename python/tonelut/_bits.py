"""tonelut.apply's bits=: a curve over [0, 2**bits - 1] as its full-range
equivalent, the very doubles kahost's --bits hands the module."""
import operator

import numpy as np
from numpy.core.multiarray import normalize_axis_index

from . import _native
from ._channels import curves_for


def full_range_curves(image, curves, bits, channel_axis):
    """`curves` as apply takes them, each replaced by its full-range curve
    for `image` (uint8 or uint16) whose values use the low `bits` bits."""
    dtype = np.asarray(image).dtype if not hasattr(image, "dtype") else np.dtype(image.dtype)
    bits = checked_bits(dtype, bits)
    length = 256 if dtype.itemsize == 1 else 65536
    if channel_axis is None:
        return _full_range(curves, bits, length)
    # The curves split into channels as apply splits them; a curve shared by
    # several channels is made over once and stays shared.
    channels = np.shape(image)[normalize_axis_index(channel_axis, np.ndim(image))]
    per_channel = curves_for(curves, channels)
    made = {id(curve): _full_range(curve, bits, length) for curve in per_channel}
    return [made[id(curve)] for curve in per_channel]


def checked_bits(dtype, bits, caller="tonelut.apply"):
    """`bits` as an int, once it fits images of `dtype` (uint8 or uint16)."""
    dtype = np.dtype(dtype)
    if dtype.newbyteorder("=") not in (np.dtype(np.uint8), np.dtype(np.uint16)):
        raise ValueError(f"{caller}: bits= is for uint8 and uint16 images, not {dtype}")
    bits = operator.index(bits)
    if not 1 <= bits <= 8 * dtype.itemsize:
        raise ValueError(f"{caller}: bits must be from 1 to {8 * dtype.itemsize} for a {dtype} image, not {bits}")
    return bits


def _full_range(curve, bits, length):
    """Element p is element round(min(p, T) (n - 1) / T) of the curve (in the
    host's storage order, column by column), T = 2**bits - 1, halves up:
    kahost's own --bits code makes it."""
    values = np.asarray(curve)
    if values.dtype != np.float64:
        raise TypeError(f"tonelut.apply: with bits= the curve must be float64, not {values.dtype}")
    values = np.ascontiguousarray(values.ravel(order="F"), dtype="=f8")
    if values.size == 0:
        raise ValueError("tonelut.apply: the curve is empty")
    return _native.full_range_curve(values, bits, "uint8" if length == 256 else "uint16")
