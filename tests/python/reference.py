"""The mapping's arithmetic in numpy, written apart from the module: exact
integer index rounding, floor instead of truncating casts."""
import numpy as np


def mapped(image, curve):
    """What the module gives for ``image`` through ``curve``, the curve's
    elements taken in Fortran storage order."""
    image = np.asarray(image)
    lut = np.asarray(curve, dtype=np.float64).ravel(order="F")
    last = lut.size - 1
    dtype = image.dtype.newbyteorder("=")
    if dtype.kind == "u":
        m = np.iinfo(dtype).max
        p = image.astype(np.int64)
        # Nearest integer to p * last / m; m is odd, so there is no tie.
        values = lut[(2 * p * last + m) // (2 * m)]
        scaled = np.floor(np.nan_to_num(values, nan=0.0) * m + 0.5)
        return scaled.astype(dtype)
    x = image.astype(dtype)
    inside = (x >= 0) & (x <= 1)
    if dtype == np.float32:
        product = (np.float32(last) * np.where(inside, x, 0)).astype(np.float64)
    else:
        product = float(last) * np.where(inside, x, 0)
    index = np.where(inside, np.floor(product + 0.5), np.where(x > 1, last, 0))
    return lut[np.minimum(index, last).astype(np.int64)].astype(dtype)


def random_image(dtype, shape, seed=1):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "u":
        return rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True, dtype=dtype)
    return rng.random(shape).astype(dtype)


def sqrt_curve(n):
    return np.sqrt(np.linspace(0.0, 1.0, n)).reshape(n, 1)
