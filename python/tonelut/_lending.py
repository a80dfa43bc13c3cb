"""How numpy arrays become the host's array records, and back.

A host array is column-major. A Fortran-order array is lent as it is, with
its own dimensions. A C-order image is lent with its dimensions reversed:
its memory read column-major is then the image transposed, and since the
module maps element by element, reading its output back the same way gives
exactly the values of the Fortran-order copy, with no transpose ever made.
Other inputs (the curve) are taken by the module as one list in storage
order, so they always go in Fortran order, as the host itself would store
them. Any other layout is copied once into a contiguous array.
"""
import numpy as np

# numpy (kind, itemsize) to the host's class; complex dtypes are the real
# class with a separate imaginary plane, as the host stores them.
_HOST_CLASSES = {
    ("b", 1): "logical",
    ("i", 1): "int8", ("i", 2): "int16", ("i", 4): "int32", ("i", 8): "int64",
    ("u", 1): "uint8", ("u", 2): "uint16", ("u", 4): "uint32", ("u", 8): "uint64",
    ("f", 2): "half", ("f", 4): "single", ("f", 8): "double",
    ("c", 8): "single", ("c", 16): "double",
}

# The host's class to the dtype of one plane. The host's 16-bit char class
# has no numpy counterpart and reads as its code units.
_PLANE_DTYPES = {
    "logical": np.dtype(np.bool_), "char": np.dtype(np.uint16),
    "int8": np.dtype(np.int8), "int16": np.dtype(np.int16), "int32": np.dtype(np.int32), "int64": np.dtype(np.int64),
    "uint8": np.dtype(np.uint8), "uint16": np.dtype(np.uint16), "uint32": np.dtype(np.uint32),
    "uint64": np.dtype(np.uint64),
    "half": np.dtype(np.float16), "single": np.dtype(np.float32), "double": np.dtype(np.float64),
}


def host_class(dtype):
    """The host class name for a dtype. Raises TypeError naming any dtype
    the host cannot hold (object, str, bytes, datetime, structured, void)."""
    name = _HOST_CLASSES.get((dtype.kind, dtype.itemsize))
    if name is None or dtype.fields is not None or dtype.subdtype is not None:
        raise TypeError(f"tonelut: arrays of dtype {dtype} cannot be passed to the module")
    return name


class Lent:
    """One numpy array as the host will see it.

    Attributes
    ----------
    shape : tuple of int
        The caller's shape, kept for reading an output back.
    dtype : numpy.dtype
        The caller's dtype in native byte order.
    order : {'C', 'F'}
        The memory order of the lent planes.
    record : tuple
        ``(class name, host dimensions, real plane, imaginary plane or None)``.
    array : numpy.ndarray
        The caller's array, as ``numpy.asanyarray`` gave it.
    """

    def __init__(self, value, *, elementwise):
        # A subclass (a memmap, say) is kept, so that an out= comes back as
        # the very object given; the planes are plain arrays over its memory.
        array = np.asanyarray(value)
        self.array = array
        self.elementwise = elementwise
        self.dtype = array.dtype.newbyteorder("=")
        class_name = host_class(array.dtype)
        self.shape = array.shape
        self.order = _order(array) if elementwise else "F"
        parts = (array.real, array.imag) if array.dtype.kind == "c" else (array,)
        # Copies only what is not already contiguous in native byte order,
        # or not aligned.
        planes = [np.asarray(p, dtype=p.dtype.newbyteorder("="), order=self.order) for p in parts]
        # The module reads elements through typed pointers: memory that is
        # not aligned to the element (a buffer unpickled at an odd offset,
        # say) is copied too.
        planes = [p if p.flags.aligned else p.copy(order=self.order) for p in planes]
        self.record = (class_name, self.host_dims, planes[0], planes[1] if len(planes) > 1 else None)

    @property
    def host_dims(self):
        """Host dimensions: the shape, reversed for C order; 0-d is 1 x 1."""
        if not self.shape:
            return [1, 1]
        # Reversed, a C-order image's memory is the column-major array of its
        # transpose: element by element the module maps it to the very values
        # of the Fortran-order copy, and no transpose is made either way.
        return list(self.shape) if self.order == "F" else list(reversed(self.shape))

    @property
    def planes(self):
        return [p for p in self.record[2:] if p is not None]

    def copied(self):
        """The same lending over a fresh copy of the array, in its order."""
        return Lent(self.array.copy(order=self.order), elementwise=self.elementwise)


def _order(array):
    """Fortran when the array is Fortran-contiguous (or both), C when it is
    C-contiguous; for any other layout the order its strides come closest
    to, as numpy's ``order='K'`` copies keep it."""
    if array.flags.f_contiguous:
        return "F"
    if array.flags.c_contiguous:
        return "C"
    strides = [abs(s) for s, n in zip(array.strides, array.shape) if n > 1]
    return "F" if strides == sorted(strides) else "C"


def to_numpy(described, like=None):
    """The numpy array over an output the host hands back. Owns the host's
    data block (no copy) unless the output is complex. With ``like`` (the
    lent image) and as many elements, it has the image's shape and memory
    order; otherwise the host's dimensions in Fortran order."""
    class_name, dims, real, imag = described
    plane_dtype = _PLANE_DTYPES[class_name]
    if imag is None and like is not None and real.nbytes == like.array.size * plane_dtype.itemsize:
        # The output's column-major memory, read the way the image was lent.
        return np.ndarray(like.shape, plane_dtype, buffer=real, order=like.order)
    values = np.ndarray(dims, plane_dtype, buffer=real, order="F")
    if imag is not None:
        complex_values = np.empty(dims, dtype=np.result_type(plane_dtype, np.complex64), order="F")
        complex_values.real = values
        complex_values.imag = np.ndarray(dims, plane_dtype, buffer=imag, order="F")
        values = complex_values
    return values


def checked_out(out, shape, dtype):
    """``out`` when it can take a result of ``shape`` and native ``dtype``.
    Raises TypeError when it is no ndarray, ValueError when it is
    read-only or of another shape or dtype."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"tonelut: out must be a numpy.ndarray, not {type(out).__name__}")
    if not out.flags.writeable:
        raise ValueError("tonelut: out is read-only")
    if out.shape != shape:
        raise ValueError(f"tonelut: out has shape {out.shape}, the image {shape}")
    if out.dtype != dtype or not out.dtype.isnative:
        raise ValueError(f"tonelut: out has dtype {out.dtype}, the result {dtype}")
    return out


def same_memory(a, b):
    """Whether two arrays are the same elements of the same memory."""
    return (a.__array_interface__["data"][0] == b.__array_interface__["data"][0] and a.strides == b.strides
            and a.dtype == b.dtype and a.shape == b.shape)
