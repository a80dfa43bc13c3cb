"""Each channel of an image through a curve of its own.

The module maps a whole array through one curve. Where every channel plane
of the image and of ``out`` is contiguous in the same order (the planes of
a Fortran-order ``(h, w, 3)`` image), each plane is lent to the module as
it is and mapped straight into ``out``'s. Any other layout (a channel of a
C-order RGB image, whose elements lie three apart) goes to the native
bridge, which maps the image in bands of pixels on TBB's threads: each
channel of a band is gathered into a small buffer, mapped there by an
ordinary call of the module and scattered into ``out`` while the band is
still in the core's cache, so that the image is read once and ``out``
written once.
"""
import numpy as np
from numpy.core.multiarray import normalize_axis_index

from . import _native
from ._lending import Lent, checked_out, host_class, same_memory


def apply_per_channel(image, curves, out, channel_axis, map_whole, map_bands):
    """`tonelut.apply` with `channel_axis`; `map_whole(image, curve, out)`
    is the whole-array apply a contiguous channel goes through, and
    `map_bands(image, out, axis, lent_curves, band)` maps every channel in
    bands of `band` pixels."""
    image = np.asanyarray(image)
    host_class(image.dtype)
    if image.ndim < 2:
        # Its "channels" would be single elements, each a scalar, not a plane.
        raise ValueError(f"tonelut: channel_axis is for an image of 2 or more dimensions, the channels along one "
                         f"of them; this one is {image.ndim}-D: map it through one curve, without channel_axis")
    axis = normalize_axis_index(channel_axis, image.ndim)
    channels = image.shape[axis]
    per_channel = curves_for(curves, channels)
    dtype = image.dtype.newbyteorder("=")
    out = checked_out(out, image.shape, dtype) if out is not None else new_out(image, dtype)

    # The module checks each curve (and the image's class) on an empty image
    # before any channel is written, so that a refusal leaves out as it was.
    # A complex curve warns here, once; its real part is all the module uses.
    checked = {}
    for curve in per_channel:
        if id(curve) not in checked:
            map_whole(np.empty((0,), dtype), curve, None)
            checked[id(curve)] = curve.real if np.iscomplexobj(curve) else curve
    per_channel = [checked[id(curve)] for curve in per_channel]

    if np.may_share_memory(image, out) and not same_memory(image, out):
        # A channel written early must not change one read later.
        image = image.copy(order="K")
    planes = [(image[(slice(None),) * axis + (c,)], out[(slice(None),) * axis + (c,)]) for c in range(channels)]
    if all(_contiguous_order(plane) is not None and _contiguous_order(plane) == _contiguous_order(into)
           for plane, into in planes):
        for (plane, into), curve in zip(planes, per_channel):
            map_whole(plane, curve, into)
        return out
    if not image.dtype.isnative:
        image = image.astype(dtype)
    lent = {}
    for curve in per_channel:
        if id(curve) not in lent:
            lent[id(curve)] = Lent(curve, elementwise=False)
    map_bands(image, out, axis, [lent[id(curve)] for curve in per_channel],
              band_pixels(dtype.itemsize, channels, per_channel))
    return out


def new_out(image, dtype):
    """An array like ``numpy.empty_like(image, dtype)``. A contiguous
    ndarray's lies in the host's memory, as a module call's output does:
    its freed blocks are reused, where fresh pages from the kernel cost more
    than the mapping itself."""
    order = "C" if image.flags.c_contiguous else "F" if image.flags.f_contiguous else None
    if type(image) is not np.ndarray or order is None or image.size == 0:
        return np.empty_like(image, dtype=dtype)
    _, _, memory, _ = _native.host_array(host_class(dtype), image.size)
    return np.ndarray(image.shape, dtype, buffer=memory, order=order)


# A band's pixels in every channel, in the image and in out, and one channel
# of them in the buffer take about this much memory: small enough to stay
# in a core's caches while the band's channels go through in turn, large
# enough that a call's own cost (2 to 3 us beside its curve's check) is
# small against its work.
_BAND_BYTES = 1 << 20
# And a band holds at least this many pixels per element of its longest
# curve, since every call checks each element of its curve (about 1.4 ns
# an element): 2 Mi pixels over 65536-element curves, where the checks come
# to under 1% of the cores' time on 15 cores (docs/performance.md).
_PIXELS_PER_CURVE_ELEMENT = 32


def band_pixels(itemsize, channels, curves):
    """The pixels of one band, for `channels` channels of `itemsize` bytes
    mapped through `curves`."""
    in_cache = _BAND_BYTES // ((2 * channels + 1) * itemsize)
    return max(1, in_cache, _PIXELS_PER_CURVE_ELEMENT * max(np.size(c) for c in curves))


def curves_for(curves, channels):
    """The curve of each channel, as arrays: a sequence of one curve per
    channel (or one for all), the columns of a 2-D array with one per
    channel, or any other array as one curve for all."""
    if isinstance(curves, (list, tuple)) and any(np.ndim(c) > 0 for c in curves):
        given = [np.asanyarray(c) for c in curves]
        if len(given) == 1:
            return given * channels
        if len(given) != channels:
            raise ValueError(f"tonelut: {len(given)} curves given for an image of {channels} channels")
        return given
    curve = np.asanyarray(curves)
    if curve.ndim == 2 and curve.shape[1] > 1:
        if curve.shape[1] != channels:
            raise ValueError(
                f"tonelut: the curves have {curve.shape[1]} columns, the image {channels} channels; give one "
                "column per channel, a sequence of one curve per channel, or a single curve")
        return [curve[:, c] for c in range(channels)]
    return [curve] * channels


def _contiguous_order(plane):
    """'F' or 'C' for a plane the module can be lent as it is, else None.
    Fortran first, as the lending prefers it when both hold."""
    if not plane.flags.aligned or not plane.dtype.isnative:
        return None
    if plane.flags.f_contiguous:
        return "F"
    if plane.flags.c_contiguous:
        return "C"
    return None
