"""Each channel of an image through a curve of its own.

The module maps a whole array through one curve, so every channel goes to
it as an array of its own. A channel plane that is contiguous in memory is
lent as it is, and written straight into ``out`` where ``out``'s plane is
contiguous the same way. An interleaved plane (a channel of a C-order RGB
image, whose elements lie three apart) cannot be lent: it is gathered into
one scratch plane, reused for every channel, mapped there in place and
written back. That costs a read and a write of each plane beside the
mapping, and memory for one plane, never for the whole image. numpy copies
a strided plane on one thread, at a few GB/s; large planes are copied in
slabs on a few threads at once (numpy lets go of the GIL while it copies),
about three times as fast on a 4096 x 4096 RGB image.
"""
import concurrent.futures
import os
import threading

import numpy as np
from numpy.core.multiarray import normalize_axis_index

from ._lending import checked_out, host_class, same_memory


def apply_per_channel(image, curves, out, channel_axis, map_whole):
    """`tonelut.apply` with `channel_axis`; `map_whole(image, curve, out)`
    is the whole-array apply each channel goes through."""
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
    out = checked_out(out, image.shape, dtype) if out is not None else np.empty_like(image, dtype=dtype)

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
    scratch = _Scratch(dtype)
    for c in range(channels):
        index = (slice(None),) * axis + (c,)
        plane, into = image[index], out[index]
        order, into_order = _contiguous_order(plane), _contiguous_order(into)
        if order is not None and into_order == order:
            map_whole(plane, per_channel[c], into)
        elif order is not None:
            copy_plane(into, map_whole(plane, per_channel[c], scratch.plane(plane.shape, order)))
        elif into_order is not None:
            gathered = scratch.holding(plane, into_order)
            map_whole(gathered, per_channel[c], into)
        else:
            gathered = scratch.holding(plane, "C")
            copy_plane(into, map_whole(gathered, per_channel[c], gathered))
    return out


class _Scratch:
    """One plane's memory for gathering interleaved channels, made once per
    memory order and reused for every channel."""

    def __init__(self, dtype):
        self.dtype = dtype
        self.planes = {}

    def plane(self, shape, order):
        buffer = self.planes.get(order)
        if buffer is None:
            buffer = self.planes[order] = np.empty(shape, self.dtype, order=order)
        return buffer

    def holding(self, plane, order):
        buffer = self.plane(plane.shape, order)
        copy_plane(buffer, plane)
        return buffer


# Planes smaller than this are copied on the calling thread: handing out
# the slabs would cost more than it saves.
_SLABS_FROM_BYTES = 1 << 20
_SLAB_THREADS = min(8, len(os.sched_getaffinity(0)))
_pool = None
_pool_lock = threading.Lock()


def _forget_pool():
    # A forked child has the pool but none of its threads: it makes its own.
    global _pool, _pool_lock
    _pool = None
    _pool_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_pool)


def copy_plane(target, source):
    """``target[...] = source``, in slabs along the first axis on a few
    threads when the plane is large."""
    if target.nbytes < _SLABS_FROM_BYTES or target.ndim == 0 or target.shape[0] < 2 or _SLAB_THREADS < 2:
        np.copyto(target, source)
        return
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = concurrent.futures.ThreadPoolExecutor(_SLAB_THREADS, thread_name_prefix="tonelut-copy")
    rows = target.shape[0]
    step = -(-rows // _SLAB_THREADS)
    slabs = [_pool.submit(np.copyto, target[start:start + step], source[start:start + step])
             for start in range(0, rows, step)]
    for slab in slabs:
        slab.result()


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


