"""Tone curves over Dask arrays.

Each block goes through `tonelut.apply` on whichever worker holds it, so an
array of any size and chunking is mapped exactly as the module maps a numpy
image, on any Dask scheduler (threads, processes, a ``distributed`` cluster).

    >>> import dask.array as da, tonelut, tonelut.dask
    >>> image = da.from_zarr("scan.zarr")                  # uint16, chunked
    >>> bright = tonelut.dask.apply(image, tonelut.curves.gamma(0.5, n=65536))
    >>> bright.to_zarr("bright.zarr")
"""

import numpy

import dask
import dask.array as da
from distributed.diagnostics.plugin import WorkerPlugin

import tonelut
from tonelut import _dask_support
from tonelut._bits import checked_bits, full_range_curves
from tonelut._lending import Lent

__all__ = ["apply", "equalize", "level_counts", "equalize_curve", "ShareCores"]

# Counts of this many blocks are summed in one task, so that no task ever
# holds more than a few block counts at once.
_SUM_FANIN = 8


def _map_block(block, curve):
    return tonelut.apply(block, curve)


def _checked_curve(dtype, curve):
    """The curve as it goes into the graph, once every check that needs no
    pixel has passed.

    The module itself runs those checks, on a zero-element image of the
    array's dtype: the class check and the curve checks raise the very
    `tonelut.Error` a block would, before any block is read. A complex
    curve warns here, once, and only its real part (all the module uses)
    goes on, so the blocks do not warn again.
    """
    curve = numpy.asarray(curve)
    tonelut.apply(numpy.empty((0,), dtype=dtype), curve)
    if numpy.iscomplexobj(curve):
        curve = curve.real
    return numpy.ascontiguousarray(curve)


def apply(array, curve, *, bits=None):
    """Map every element of a Dask array through a tone curve, lazily.

    Parameters
    ----------
    array : dask.array.Array or array_like, any shape and chunking
        uint8, uint16, float32 or float64 elements.
    curve : array_like of float64, any shape, values in [0, 1]
        The transform array `tonelut.apply` takes; its elements are read
        in storage order.
    bits : int, optional
        For uint8 or uint16 data whose values use only the low ``bits``
        bits (12 for 12-bit scans in uint16): the curve is defined on
        [0, 2**bits - 1], as ``tonelut.apply(..., bits=)`` and
        ``kahost call --bits`` take it, and the module maps through its
        full-range equivalent, made once here.

    Returns
    -------
    dask.array.Array
        The mapped array: the input's shape, chunks and dtype (in native
        byte order), each block equal bit for bit to ``tonelut.apply`` of
        that block.

    Raises
    ------
    tonelut.Error
        At once, for an unsupported dtype or a curve the module refuses
        (not float64, empty, out of range), before any block is computed.
        When computed, a block the module refuses raises it too.
    TypeError
        At once, for a dtype no host class stands for.

    Notes
    -----
    The curve is one key of the graph, shared by every block's task, so a
    65536-element curve is sent to each worker once, not once per block.
    """
    array = da.asarray(array)
    if bits is not None:
        curve = full_range_curves(array, curve, bits, None)
    curve = _checked_curve(array.dtype, curve)
    curve_key = dask.delayed(curve, pure=True, name="tonelut-curve-" + dask.base.tokenize(curve))
    # tonelut.apply answers in native byte order whatever the input's.
    dtype = array.dtype.newbyteorder("=")
    return da.map_blocks(
        _map_block,
        array,
        curve_key,
        dtype=dtype,
        meta=numpy.empty((0,) * array.ndim, dtype=dtype),
        name="tonelut-apply-" + dask.base.tokenize(array, curve),
    )


# Tasks name functions of this module, which pickle by reference for
# workers, rather than the extension's functions, which do not pickle.
def _count_levels(block, n, input_levels=0):
    class_name, _, real, _ = Lent(block, elementwise=True).record
    return _dask_support.level_counts(class_name, real, n, input_levels)


def _sum_counts(*counts):
    return numpy.sum(counts, axis=0, dtype=numpy.uint64)


def _summed_in_a_tree(counts, sum_of):
    """The one sum left of `counts` (a non-empty list of lazy values or
    futures) when they are summed a few at a time, `sum_of(*group)` making
    the lazy sum of each group."""
    while len(counts) > 1:
        counts = [sum_of(*counts[start : start + _SUM_FANIN]) for start in range(0, len(counts), _SUM_FANIN)]
    return counts[0]


def _store_block(block, target, block_info=None):
    """Writes one block into its place in `target` (a Zarr array); a token
    of one element per block, so that each block's write is a future of
    its own and nothing of the data travels back."""
    location = block_info[0]["array-location"]
    target[tuple(slice(start, stop) for start, stop in location)] = block
    return numpy.ones((1,) * block.ndim, numpy.int8)


def level_counts(array, n=None, *, bits=None):
    """Elements of a Dask array per equalize level, as a lazy value.

    Returns a `dask.delayed` value of a uint64 numpy array of shape (n,):
    each block's levels are counted where it lies, and the counts are
    summed in a tree, a few blocks' counts per task. `equalize_curve` makes
    the curve of the computed counts. Without `n`, the levels are
    ``tonelut.curves.length_for(array.dtype)``, as ``equalize``'s, or
    ``2**bits`` with `bits`: then the values are taken to use the low
    `bits` bits, those above counted at the top level, as
    ``kahost call --bits`` counts them.

    Raises ValueError or TypeError as ``tonelut.curves.equalize`` does, for
    a bad `n` or dtype, at once; ValueError for `bits` that do not fit the
    dtype.
    """
    array = da.asarray(array)
    input_levels = 0
    if bits is not None:
        input_levels = 1 << checked_bits(array.dtype, bits, "tonelut.dask")
    if n is None:
        n = input_levels or tonelut.curves.length_for(array.dtype)
    tonelut.curves.equalize(numpy.empty((0,), dtype=array.dtype), n)
    counts = [dask.delayed(_count_levels, pure=True)(block, n, input_levels) for block in array.to_delayed().ravel()]
    if not counts:
        return dask.delayed(numpy.zeros, pure=True)(n, dtype=numpy.uint64)
    return _summed_in_a_tree(counts, dask.delayed(_sum_counts, pure=True))


def equalize_curve(counts):
    """The equalize curve, float64 of shape (n, 1), of computed level counts
    of shape (n,): that of ``tonelut.curves.equalize`` of the whole array."""
    return _dask_support.equalize_curve_from_counts(counts)


def equalize(array, n=None, *, bits=None):
    """Histogram-equalize a Dask array: the curve from the whole array's
    levels, then the mapping.

    Parameters
    ----------
    array : dask.array.Array or array_like
        uint8, uint16, float32 or float64 elements, any shape and chunking.
    n : int, optional
        Number of levels, the length of the curve (default: 256 for uint8,
        65536 for the other dtypes, as ``tonelut.curves.equalize``).
    bits : int, optional
        For uint8 or uint16 data in the low ``bits`` bits: the levels of
        [0, 2**bits - 1] are counted (values above at the top), ``n``
        defaults to 2**bits, and the curve maps as ``apply(..., bits=)``:
        what ``kahost call --bits B IMAGE equalize[:N]`` gives.

    Returns
    -------
    dask.array.Array
        ``apply(array, curve)``, where ``curve`` is, bit for bit,
        ``tonelut.curves.equalize(array.compute(), n)``.

    Notes
    -----
    Two passes over the data. The first runs when this is called, on the
    current scheduler: each block's levels are counted where it lies and
    only the counts travel. The second, the mapping, runs when the result is
    computed. No worker ever holds more than its blocks at once. Computing
    the counts first, rather than in the same graph as the mapping, is what
    lets the scheduler drop each block after counting it instead of keeping
    the whole array until the curve is known.

    Raises
    ------
    ValueError, TypeError
        As ``tonelut.curves.equalize`` raises them, for a bad `n` or dtype,
        before any block is read.
    """
    (counts,) = dask.compute(level_counts(array, n, bits=bits))
    return apply(array, equalize_curve(counts), bits=bits)


class ShareCores(WorkerPlugin):
    """Worker plugin: TBB in each worker process runs at most `threads`
    threads (default: as many as the worker has task threads).

    Without it every worker's TBB sizes itself to the whole machine, so N
    workers on one machine would run N times as many threads as it has
    cores. Register it with ``client.register_worker_plugin(ShareCores())``;
    it applies to the workers there are and to those that join later.
    """

    name = "tonelut-share-cores"

    def __init__(self, threads=None):
        self.threads = threads

    def setup(self, worker):
        _dask_support.limit_threads(self.threads or worker.state.nthreads)
