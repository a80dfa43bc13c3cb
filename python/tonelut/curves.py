"""Tone curves, the very doubles that kahost's curves of the same names give.

Each function returns a float64 array of shape ``(n, 1)`` with values in
[0, 1], ready for :func:`tonelut.apply`. They call the C++ code that samples
the command line's curves, with the command line's parameters:
``gamma(2.2, 4096)`` is ``gamma:2.2:4096``. Parameters out of range raise
ValueError with kahost's own reason, parameters of the wrong type TypeError.

The length: ``n=`` when given; else ``like=`` (an image or a dtype) gives
the length the command line gives a curve without ``:N`` for that image,
256 for uint8 (and int8) and 65536 for every other dtype; with neither, 256
(``gamma(0.5, like=image)`` keeps every level of a uint16 image).

Functions
---------
gamma(g, n=None, *, like=None)
linear(lo, hi, n=None, *, like=None)
invert(n=None, *, like=None)
levels(black, white, gamma=1.0, n=None, *, like=None)
points(points, n=None, *, like=None)
    The monotone cubic through control points.
spline(points, n=None, *, like=None)
    The natural cubic spline through control points, as Photoshop draws them.
sigmoid(contrast, mid=0.5, n=None, *, like=None)
tone(shadows, midtones, highlights, n=None, *, like=None)
log(gain, n=None, *, like=None)
posterize(levels, n=None, *, like=None)
threshold(t, n=None, *, like=None)
solarize(t, n=None, *, like=None)
srgb, bt709, pq, hlg, lstar(n=None, *, inverse=False, like=None)
    The transfer functions, linear light to the signal (inverse: back).
from_text(text, *, like=None)
    A curve written as the command line writes it, composites included.
from_file(path, *, like=None)
    The curve of a curve file (.txt, .csv, .cube, .spi1d, .acv, GIMP).
equalize(image, n=None)
stretch(image, low, high, n=None)
    The image's percentiles low and high mapped to 0 and 1.
match(image, reference, n=None)
    The curve that gives the image the reference's histogram.
from_table(table)
    A uint8 or uint16 lookup table as the equivalent curve.
plot(curve, ax=None)
    The curve against the identity, with matplotlib.
kinds()
    Every kind of curve kahost's arguments name, with its help.
"""
import numbers
import operator
import warnings

import numpy as np

from . import _native
from ._lending import Lent

__all__ = ["gamma", "linear", "invert", "levels", "points", "spline", "equalize", "from_table", "sigmoid", "log",
           "posterize", "threshold", "solarize", "srgb", "bt709", "pq", "hlg", "lstar", "from_text", "from_file",
           "plot", "stretch", "match", "tone", "kinds"]

# Past the longest curve the host makes, so that any larger count is refused
# with its own reason, not an overflow.
_LENGTH_CAP = 2**62


def gamma(g, n=None, *, like=None):
    """Power curve: element k is ``(k / (n - 1)) ** g``.

    Parameters
    ----------
    g : float
        The exponent, finite and above 0.
    n : int, optional
        Number of elements, 2 to 2**26 (default: from ``like``, else 256).
    like : array_like or dtype, optional
        The image the curve is for: 256 elements for uint8, 65536 for
        uint16 and floating images, when ``n`` is not given.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)

    Examples
    --------
    >>> tonelut.curves.gamma(2.0, n=3).ravel()
    array([0.  , 0.25, 1.  ])
    """
    return _native.gamma_curve(_real(g, "g"), _length(n, like))


def linear(lo, hi, n=None, *, like=None):
    """Linear stretch: element k is ``clip((k / (n - 1) - lo) / (hi - lo), 0, 1)``.

    Parameters
    ----------
    lo, hi : float
        Finite, with ``lo < hi``; the inputs mapped to 0 and to 1.
    n : int, optional
        Number of elements, 2 to 2**26 (default: from ``like``, else 256).
    like : array_like or dtype, optional
        The image the curve is for: 256 elements for uint8, 65536 for
        uint16 and floating images, when ``n`` is not given.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _native.linear_curve(_real(lo, "lo"), _real(hi, "hi"), _length(n, like))


def invert(n=None, *, like=None):
    """Negative: element k is ``1 - k / (n - 1)``.

    Parameters
    ----------
    n : int, optional
        Number of elements, 2 to 2**26 (default: from ``like``, else 256).
    like : array_like or dtype, optional
        The image the curve is for: 256 elements for uint8, 65536 for
        uint16 and floating images, when ``n`` is not given.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _native.invert_curve(_length(n, like))


def levels(black, white, gamma=1.0, n=None, *, like=None):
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
        Number of elements, 2 to 2**26 (default: from ``like``, else 256).
    like : array_like or dtype, optional
        The image the curve is for: 256 elements for uint8, 65536 for
        uint16 and floating images, when ``n`` is not given.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _native.levels_curve(_real(black, "black"), _real(white, "white"), _real(gamma, "gamma"), _length(n, like))


def points(points, n=None, *, like=None):
    """The monotone piecewise-cubic curve through control points
    (Fritsch-Carlson tangents), sampled at ``x = k / (n - 1)``.

    Parameters
    ----------
    points : array_like of float, shape (m, 2)
        At least two ``(x, y)`` pairs, x strictly increasing, x and y in
        [0, 1]. The curve is constant beyond the first and last point and
        never leaves [0, 1]; two points give a straight line.
    n : int, optional
        Number of elements, 2 to 2**26 (default: from ``like``, else 256).
    like : array_like or dtype, optional
        The image the curve is for: 256 elements for uint8, 65536 for
        uint16 and floating images, when ``n`` is not given.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)

    Examples
    --------
    >>> tonelut.curves.points([(0, 0), (0.5, 0.8), (1, 1)], n=5).ravel()
    array([0.    , 0.4375, 0.8   , 0.9375, 1.    ])
    """
    return _native.points_curve(_control_points(points, "points"), _length(n, like))


def spline(points, n=None, *, like=None):
    """The natural cubic spline through control points (second derivative 0
    at the first and last point), as Photoshop and ffmpeg's ``curves`` draw
    a curve, clamped to [0, 1] and sampled at ``x = k / (n - 1)``: kahost's
    ``spline:X,Y/X,Y/...``.

    Unlike :func:`points`, it may overshoot between points that turn (and
    is then clamped), but bends smoothly through every point.

    Parameters
    ----------
    points : array_like of float, shape (m, 2)
        At least two ``(x, y)`` pairs, x strictly increasing, x and y in
        [0, 1]. The curve is constant beyond the first and last point; two
        points give a straight line.
    n : int, optional
        Number of elements, 2 to 2**26 (default: from ``like``, else 256).
    like : array_like or dtype, optional
        The image the curve is for, as for :func:`points`.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)

    Examples
    --------
    >>> tonelut.curves.spline([(0, 0), (0.5, 0.8), (1, 1)], n=5).ravel()
    array([0.     , 0.45625, 0.8    , 0.95625, 1.     ])
    """
    return _native.spline_curve(_control_points(points, "spline"), _length(n, like))


def _control_points(points, caller):
    """``points`` as the list of (x, y) float pairs the curve code takes;
    TypeError or ValueError, naming ``tonelut.curves.<caller>``, for
    anything else."""
    xy = np.asarray(points)
    if xy.dtype.kind not in "biuf":
        raise TypeError(f"tonelut.curves.{caller}: points must be real numbers, not {xy.dtype}")
    if xy.ndim != 2 or xy.shape[1] != 2:
        raise ValueError(f"tonelut.curves.{caller}: points must have shape (m, 2), (x, y) pairs, not {xy.shape}")
    return xy.astype(np.float64).tolist()


def equalize(image, n=None):
    """Histogram equalization: element k is the share of the image's
    elements at level k or below, with ``n`` levels over the class range
    (over [0, 1] for floating images, values outside clamped, NaN at 0).

    Parameters
    ----------
    image : array_like, uint8, uint16, float32 or float64
        The image whose distribution the curve flattens.
    n : int, optional
        Number of elements, 1 to 2**26 (default: the command line's length
        for the image, 256 for uint8 and 65536 for the others, so that a
        uint16 image keeps a level for each of its levels).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
        The identity curve for an empty image.

    Raises
    ------
    ValueError
        For an image of any other real dtype and for a bad ``n``.
    TypeError
        For a complex image (the module maps none), as ``stretch`` and
        ``match`` refuse one, and for a dtype the host cannot hold at all.
    """
    class_name, _, real, imag = _real_record(image, "equalize", "image")
    return _native.equalize_curve(class_name, real, imag is not None, _length(n, like=real))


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


def _real_record(image, curve, what):
    """The host record of an image a curve is made from. A complex one is
    refused by every such curve alike, as numpy refuses complex values
    where only real ones serve: the module maps no complex image, so no
    curve is made from one, whatever its real part holds."""
    record = Lent(image, elementwise=True).record
    if record[3] is not None:
        raise TypeError(f"{curve} needs a real uint8, uint16, double or single {what}, not a complex one")
    return record


def _real(value, name):
    if not isinstance(value, numbers.Real):
        raise TypeError(f"tonelut.curves: {name} must be a real number, not {type(value).__name__}")
    return float(value)


def _length(n, like=None):
    if n is None:
        return 256 if like is None else length_for(like)
    # Below the least length is refused by the curve's own check.
    return min(max(operator.index(n), 0), _LENGTH_CAP)


def length_for(like):
    """The length kahost gives a curve without ``:N`` for an image like
    ``like`` (an array, anything with a ``dtype``, or a dtype): 256 for
    uint8 and int8, 65536 for every other dtype."""
    dtype = getattr(like, "dtype", None)
    if not isinstance(dtype, np.dtype):
        try:
            dtype = np.dtype(like)
        except TypeError:
            dtype = np.asarray(like).dtype
    from ._lending import host_class

    try:
        class_name = host_class(dtype)
    except TypeError:
        class_name = "double"  # a dtype the module never maps: the length of any other class
    # kahost's own rule, so that the two cannot drift apart.
    return _native.default_length(class_name)


def _form(name, parameters, n, like):
    return _native.form_curve(name, [float(p) for p in parameters], _length(n, like))


def sigmoid(contrast, mid=0.5, n=None, *, like=None):
    """Sigmoidal contrast about ``mid``: with ``s(x) = 1 / (1 + exp(contrast
    * (mid - x)))``, element k is ``(s(x) - s(0)) / (s(1) - s(0))`` at
    ``x = k / (n - 1)``; a negative contrast gives the inverse curve of the
    positive one, 0 the identity. As ``sigmoid:CONTRAST,MID[:N]``.

    Parameters
    ----------
    contrast : float
        Finite.
    mid : float, optional
        The midpoint, in [0, 1] (default 0.5).
    n : int, optional
        Number of elements, 2 to 2**26 (default: from ``like``, else 256).
    like : array_like or dtype, optional
        The image the curve is for (see the module's notes on length).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _form("sigmoid", [_real(contrast, "contrast"), _real(mid, "mid")], n, like)


def tone(shadows, midtones, highlights, n=None, *, like=None):
    """Photographic tone curve: the monotone cubic through (0, 0),
    (0.25, 0.25 + 0.12 shadows), (0.5, 0.5 + 0.12 midtones),
    (0.75, 0.75 + 0.12 highlights) and (1, 1), each a lift in [-1, 1]. As
    ``tone:SHADOWS,MIDTONES,HIGHLIGHTS[:N]``; ``n`` and ``like`` as for
    :func:`sigmoid`.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _form("tone", [_real(shadows, "shadows"), _real(midtones, "midtones"), _real(highlights, "highlights")],
                 n, like)


def log(gain, n=None, *, like=None):
    """Logarithmic curve ``clip(gain * log2(1 + x), 0, 1)``; gain above 0.
    As ``log:GAIN[:N]``; ``n`` and ``like`` as for :func:`sigmoid`.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _form("log", [_real(gain, "gain")], n, like)


def posterize(levels, n=None, *, like=None):
    """``levels`` output levels: ``round(x * (levels - 1)) / (levels - 1)``,
    levels a whole number from 2. As ``posterize:LEVELS[:N]``; ``n`` and
    ``like`` as for :func:`sigmoid`.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _form("posterize", [_real(levels, "levels")], n, like)


def threshold(t, n=None, *, like=None):
    """0 below ``t``, 1 from ``t`` (in [0, 1]). As ``threshold:T[:N]``;
    ``n`` and ``like`` as for :func:`sigmoid`.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _form("threshold", [_real(t, "t")], n, like)


def solarize(t, n=None, *, like=None):
    """``x`` below ``t``, ``1 - x`` from ``t`` (in [0, 1]). As
    ``solarize:T[:N]``; ``n`` and ``like`` as for :func:`sigmoid`.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return _form("solarize", [_real(t, "t")], n, like)


def _transfer(name, doc):
    def transfer(n=None, *, inverse=False, like=None):
        return _form(name + ("-inverse" if inverse else ""), [], n, like)

    transfer.__name__ = transfer.__qualname__ = name
    transfer.__doc__ = doc + """

    Parameters
    ----------
    n : int, optional
        Number of elements, 2 to 2**26 (default: from ``like``, else 256).
    inverse : bool, optional
        Decode the signal back to linear light instead (``NAME-inverse``).
    like : array_like or dtype, optional
        The image the curve is for (see the module's notes on length).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    return transfer


srgb = _transfer("srgb", "IEC 61966-2-1 (sRGB) encoding of linear light, as ``srgb[:N]``.")
bt709 = _transfer("bt709", "The ITU-R BT.709 OETF, as ``bt709[:N]``.")
pq = _transfer("pq", "SMPTE ST 2084 (PQ) inverse EOTF, linear light in units of 10,000 cd/m2, as ``pq[:N]``.")
hlg = _transfer("hlg", "The ITU-R BT.2100 hybrid log-gamma OETF, as ``hlg[:N]``.")
lstar = _transfer("lstar", "CIE 1976 lightness L*/100 of relative luminance, as ``lstar[:N]``.")


def stretch(image, low, high, n=None):
    """Contrast stretch: the image's ``low`` and ``high`` percentiles mapped
    to 0 and 1, ``clip((x - lo) / (hi - lo), 0, 1)``, as
    ``stretch:LOW%,HIGH%[:N]``. The percentiles are ``numpy.percentile``'s
    default (linear), NaNs left out, integer values over their dtype's
    maximum; equal ones give the identity.

    Parameters
    ----------
    image : array_like, uint8, uint16, float32 or float64
    low, high : float
        Percentiles, ``0 <= low < high <= 100``.
    n : int, optional
        Number of elements, 2 to 2**26 (default: the command line's length
        for the image, 256 for uint8 and 65536 for the others).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    text = f"stretch:{_real(low, 'low')!r},{_real(high, 'high')!r}"
    if n is not None:
        text += f":{_length(n)}"
    return _made(_native.make_curve(text, _real_record(image, "stretch", "image")))


def match(image, reference, n=None):
    """Histogram matching: the curve that gives ``image`` the histogram of
    ``reference``, as ``match:REFERENCE``. Both are counted over ``n``
    levels on [0, 1] (integer values over their dtype's maximum); level k
    goes to the lowest reference level whose cumulative share reaches the
    image's at k.

    Parameters
    ----------
    image, reference : array_like, uint8, uint16, float32 or float64
        Of any shapes and of either dtype each.
    n : int, optional
        Levels and elements, 2 to 2**26 (default: the command line's
        length for the image, 256 for uint8 and 65536 for the others).

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    class_name, _, real, imag = _real_record(image, "match", "image")
    ref_class, _, ref_real, ref_imag = _real_record(reference, "match", "reference")
    length = length_for(np.asarray(image)) if n is None else _length(n)
    return _native.match_curve(class_name, real, imag is not None, ref_class, ref_real, ref_imag is not None, length)


def from_text(text, *, like=None):
    """The curve that curve text writes, by kahost's own code: any form, or
    a composite such as ``"srgb-inverse|gamma:0.8|srgb"`` (the ``"form"``
    kinds :func:`kinds` lists). Text only: no file is ever opened, so text
    from a user is safe to pass; a name of a curve file is refused
    (ValueError), :func:`from_file` reads those.

    Parameters
    ----------
    text : str
    like : array_like or dtype, optional
        The image the curve is for: the length of a curve without ``:N``
        (256 for uint8, 65536 for uint16 and floating dtypes; 256 without).
        ``equalize`` and ``match`` are refused here: use :func:`equalize`
        and :func:`match`.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)
    """
    if not isinstance(text, str):
        raise TypeError(f"tonelut.curves.from_text: text must be a str, not {type(text).__name__}")
    if text.split(":", 1)[0] == "equalize":
        raise ValueError("tonelut.curves.from_text: equalize is counted from an image: use tonelut.curves.equalize")
    if text.split(":", 1)[0] == "match":
        raise ValueError("tonelut.curves.from_text: match is made from an image and its reference: "
                         "use tonelut.curves.match")
    dtype = np.dtype(np.uint8) if like is None or length_for(like) == 256 else np.dtype(np.uint16)
    record = Lent(np.empty((0,), dtype), elementwise=True).record
    return _made(_native.curve_from_text(text, record))


def from_file(path, *, like=None):
    """The curve of a curve file of one curve, read as kahost reads it: a
    text file of values (.txt, .csv), a 1-D lookup table (.cube, .spi1d),
    a Photoshop (.acv) or GIMP curves file; one preset of a GIMP preset
    store as ``"FILE#N"`` (its number, from 1) or ``"FILE#NAME"`` (a store
    of several without a choice raises ValueError listing them). A .cube or
    .spi1d table is interpolated at the length ``like`` gives (read alone,
    without ``like``, a table over [0, 1] keeps its own entries); values
    outside [0, 1] are clamped into it with a :class:`tonelut.ToneLutWarning`
    naming the file.

    Parameters
    ----------
    path : str or os.PathLike
    like : array_like or dtype, optional
        The image the curve is for, as for :func:`from_text`.

    Returns
    -------
    numpy.ndarray, float64, shape (n, 1)

    Raises
    ------
    ValueError
        For a file that does not read as a curve (naming the place), a
        file of several curves, and anything that is not a curve file,
        curve text included (:func:`from_text` takes that). A ``.npy`` curve
        is ``numpy.load(path)``.
    """
    import os

    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"tonelut.curves.from_file: path must be a str or os.PathLike, not {type(path).__name__}")
    path = os.fspath(path)
    record = None
    if like is not None:
        dtype = np.dtype(np.uint8) if length_for(like) == 256 else np.dtype(np.uint16)
        record = Lent(np.empty((0,), dtype), elementwise=True).record
    try:
        return _made(_native.curve_from_file(path, record))
    except ValueError as e:
        # The reader's reasons say what is wrong, not always with which file.
        raise ValueError(str(e) if path in str(e) else f"{path}: {e}") from None


def kinds():
    """The kinds of curve a command-line curve argument names, from the
    table kahost's help is made of: a list of ``(kind, name, usage, help)``
    tuples in the help's order. ``kind`` is ``"form"`` for a function of x
    (:func:`from_text` takes it, alone or composed), ``"image"`` for a
    curve made from the image it maps (:func:`equalize`, :func:`stretch`,
    :func:`match`), ``"file"`` for a kind of curve file."""
    return list(_native.curve_kinds())


def _made(made, stacklevel=3):
    """The curve of ``made``, a ``(curve, warnings)`` pair from the curve
    reader; what it warned of reading a curve file (values clamped into
    [0, 1]) is warned of here, as a ToneLutWarning at the caller's line."""
    from ._errors import ToneLutWarning
    from ._lending import to_numpy

    curve, warned = made
    for identifier, message in warned:
        warnings.warn(ToneLutWarning(identifier, message), stacklevel=stacklevel)
    return to_numpy(curve)


def plot(curve, ax=None):
    """Draw a curve (or the columns of an ``(n, C)`` table, one line each)
    against the identity, input on x and output on y, both over [0, 1].

    Parameters
    ----------
    curve : array_like of float, shape (n,), (n, 1) or (n, C)
    ax : matplotlib.axes.Axes, optional
        Where to draw (default: a new figure's axes).

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    ImportError
        When matplotlib is not installed (Debian: python3-matplotlib).
    """
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ImportError("tonelut.curves.plot needs matplotlib (Debian: apt-get install python3-matplotlib)") from e
    values = np.asarray(curve, dtype=np.float64)
    if values.ndim == 1:
        values = values[:, None]
    if values.ndim != 2 or values.shape[0] < 1:
        raise ValueError(f"tonelut.curves.plot: curve must have shape (n,), (n, 1) or (n, C), not {values.shape}")
    if ax is None:
        ax = plt.figure().add_subplot()
    x = np.linspace(0, 1, values.shape[0]) if values.shape[0] > 1 else np.zeros(1)
    ax.plot([0, 1], [0, 1], color="0.6", linestyle="--", linewidth=1, label="identity")
    channels = values.shape[1]
    for c in range(channels):
        colour = "black" if channels == 1 else ("tab:red", "tab:green", "tab:blue")[c] if channels == 3 else None
        ax.plot(x, values[:, c], color=colour, label="curve" if channels == 1 else f"channel {c}")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.set_xlabel("input")
    ax.set_ylabel("output")
    ax.set_aspect("equal")
    ax.legend(loc="upper left")
    return ax
