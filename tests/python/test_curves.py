"""tonelut.curves gives kahost's curves, double for double, and refuses what
kahost refuses."""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import tonelut
from tonelut import curves
from reference import random_image

KAHOST_PATH = os.path.join(os.path.dirname(os.path.realpath(os.path.join(os.path.dirname(tonelut.__file__), "tonelut.kax"))),
                      "kahost")


def kahost():
    """The kahost beside the module file; the calling test is skipped where
    the build has no command line (TONELUT_BUILD_CLI=OFF)."""
    if not os.access(KAHOST_PATH, os.X_OK):
        pytest.skip("kahost is not built here (TONELUT_BUILD_CLI=OFF)")
    return KAHOST_PATH


def through_kahost(image, spec):
    return through_kahost_with([], image, spec)


# A double image whose k-th element reads curve element k: the results are
# the curve's own doubles.
PROBE = np.linspace(0.0, 1.0, 1000).reshape(20, 50)
SKEWED = (np.linspace(0.0, 1.0, 1000) ** 3).reshape(20, 50)


@pytest.mark.parametrize("curve, spec, image", [
    (lambda: curves.gamma(0.45, 1000), "gamma:0.45:1000", PROBE),
    (lambda: curves.gamma(2.2, 1000), "gamma:2.2:1000", PROBE),
    (lambda: curves.linear(0.1, 0.9, 1000), "linear:0.1,0.9:1000", PROBE),
    (lambda: curves.linear(-1e-3, 1.5, 1000), "linear:-0.001,1.5:1000", PROBE),
    (lambda: curves.invert(1000), "invert:1000", PROBE),
    (lambda: curves.levels(0.2, 0.8, n=1000), "levels:0.2,0.8:1000", PROBE),
    (lambda: curves.levels(0.05, 0.95, 1.7, 1000), "levels:0.05,0.95,1.7:1000", PROBE),
    (lambda: curves.points([(0, 0), (1, 1)], 1000), "points:0,0/1,1:1000", PROBE),
    (lambda: curves.points(np.array([[0, 0.1], [0.3, 0.2], [0.35, 0.9], [1, 1]]), 1000),
     "points:0,0.1/0.3,0.2/0.35,0.9/1,1:1000", PROBE),
    (lambda: curves.points([(0.25, 0.2), (0.5, 0.5), (0.75, 0.6)], 1000), "points:0.25,0.2/0.5,0.5/0.75,0.6:1000",
     PROBE),
    (lambda: curves.spline([(0, 0.1), (0.3, 0.2), (0.35, 0.9), (1, 1)], 1000),
     "spline:0,0.1/0.3,0.2/0.35,0.9/1,1:1000", PROBE),
    (lambda: curves.equalize(SKEWED, 1000), "equalize:1000", SKEWED),
    (lambda: curves.sigmoid(5, 0.3, 1000), "sigmoid:5,0.3:1000", PROBE),
    (lambda: curves.sigmoid(-4, n=1000), "sigmoid:-4:1000", PROBE),
    (lambda: curves.log(1.5, 1000), "log:1.5:1000", PROBE),
    (lambda: curves.tone(0.5, 0, -0.75, 1000), "tone:0.5,0,-0.75:1000", PROBE),
    (lambda: curves.posterize(5, 1000), "posterize:5:1000", PROBE),
    (lambda: curves.threshold(0.4, 1000), "threshold:0.4:1000", PROBE),
    (lambda: curves.solarize(0.6, 1000), "solarize:0.6:1000", PROBE),
    (lambda: curves.srgb(1000), "srgb:1000", PROBE),
    (lambda: curves.bt709(1000, inverse=True), "bt709-inverse:1000", PROBE),
    (lambda: curves.pq(1000), "pq:1000", PROBE),
    (lambda: curves.hlg(1000, inverse=True), "hlg-inverse:1000", PROBE),
    (lambda: curves.lstar(1000), "lstar:1000", PROBE),
    (lambda: curves.from_text("srgb-inverse|gamma:0.8|srgb:1000"), "srgb-inverse|gamma:0.8|srgb:1000", PROBE),
])
def test_curves_are_kahosts_own_doubles(curve, spec, image):
    values = curve()
    assert values.shape == (1000, 1) and values.dtype == np.float64
    mapped = tonelut.apply(image, values)
    np.testing.assert_array_equal(mapped.view(np.uint64), through_kahost(image, spec).view(np.uint64))
    if image is PROBE:
        np.testing.assert_array_equal(mapped.ravel(), values.ravel())


def test_curves_follow_their_formulas():
    t = np.arange(256) / 255.0
    np.testing.assert_array_equal(curves.invert().ravel(), 1.0 - t)
    np.testing.assert_array_equal(curves.linear(0.25, 0.75).ravel(), np.clip((t - 0.25) / 0.5, 0.0, 1.0))
    np.testing.assert_allclose(curves.gamma(0.5, 256).ravel(), np.sqrt(t), rtol=1e-15, atol=0)
    assert curves.gamma(3.0, 2).ravel().tolist() == [0.0, 1.0]
    # The command line's defaults: 256 elements, a levels gamma of 1.
    np.testing.assert_array_equal(curves.levels(0.25, 0.75), curves.linear(0.25, 0.75))
    assert curves.points([(0, 0), (1, 1)]).shape == (256, 1)


@pytest.mark.parametrize("name", ["gamma", "linear", "invert", "levels", "points", "spline", "equalize", "from_table", "sigmoid",
                                  "log", "posterize", "threshold", "solarize", "srgb", "bt709", "pq", "hlg", "lstar",
                                  "tone", "stretch", "match", "from_text"])
def test_each_curve_documents_itself(name):
    doc = getattr(curves, name).__doc__
    assert "Returns" in doc and "float64" in doc


def test_kinds_list_the_command_lines_curves():
    """Every form listed makes a curve through from_text (or is one of
    the image's, which have functions of their own), and every kind of
    curve file is there."""
    listed = curves.kinds()
    assert {kind for kind, *_ in listed} == {"form", "image", "file"}
    assert {name for kind, name, *_ in listed if kind == "image"} == {"equalize", "stretch", "match"}
    for kind, name, usage, help_text in listed:
        assert help_text and usage.startswith(name if kind != "file" else "FILE")
        if kind == "form":
            text = {"gamma": "gamma:2", "linear": "linear:0,1", "points": "points:0,0/1,1", "spline": "spline:0,0/1,1",
                    "levels": "levels:0,1", "tone": "tone:0,0,0", "sigmoid": "sigmoid:5", "log": "log:1",
                    "posterize": "posterize:4", "threshold": "threshold:0.5", "solarize": "solarize:0.5"}.get(name, name)
            assert curves.from_text(text).shape == (256, 1), name
    assert {".txt", ".npy", ".cube", ".spi1d", ".acv", ".curves", "#N"} <= {
        part.strip().removeprefix("FILE").split("[")[0] for kind, _, usage, _ in listed if kind == "file"
        for part in usage.split(",")}


def _natural_spline(points, x):
    """The natural cubic spline through the points, from its definition: the
    second derivatives m at the knots solve the tridiagonal system that makes
    the first derivative continuous, with m = 0 at both ends."""
    px, py = np.asarray(points, float).T
    h, slope = np.diff(px), np.diff(py) / np.diff(px)
    inner = len(px) - 2
    a = np.zeros((inner, inner))
    for r in range(inner):
        a[r, r] = 2 * (h[r] + h[r + 1])
        if r > 0:
            a[r, r - 1] = h[r]
        if r + 1 < inner:
            a[r, r + 1] = h[r + 1]
    m = np.concatenate([[0.0], np.linalg.solve(a, 6 * np.diff(slope)) if inner else [], [0.0]])
    k = np.clip(np.searchsorted(px, x, side="right") - 1, 0, len(px) - 2)
    d = x - px[k]
    y = (py[k] + (slope[k] - h[k] * (2 * m[k] + m[k + 1]) / 6) * d + m[k] / 2 * d ** 2
         + (m[k + 1] - m[k]) / (6 * h[k]) * d ** 3)
    return np.clip(np.where(x <= px[0], py[0], np.where(x >= px[-1], py[-1], y)), 0.0, 1.0)


@pytest.mark.parametrize("points", [
    [(0, 0), (0.5, 0.8), (1, 1)],
    [(0, 0), (0.15, 0.95), (0.3, 0.05), (1, 1)],
    [(0.2, 0.3), (0.9, 0.6)],
])
def test_spline_is_the_natural_cubic_through_the_points(points):
    x = np.arange(1001) / 1000.0
    np.testing.assert_allclose(curves.spline(points, 1001).ravel(), _natural_spline(points, x), rtol=0, atol=1e-12)


def _gimp_preset(name, samples):
    return (f'(GimpCurvesConfig "{name}"\n (time 0)\n (channel value)\n'
            f' (curve (curve-type smooth) (n-points 2) (points 4 0 0 1 1) (n-samples 2) (samples 2 {samples})))\n')


def test_from_file_chooses_a_preset_of_a_gimp_store_by_number_or_name(tmp_path):
    store = tmp_path / "GimpCurvesConfig.settings"
    store.write_text("# settings\n\n" + _gimp_preset("", "0 0.5") + _gimp_preset("Warm", "1 0")
                     + _gimp_preset("Cross process", "0.25 1"))
    for choice, ends in [("#2", [1.0, 0.0]), ("#Warm", [1.0, 0.0]), ("#Cross process", [0.25, 1.0])]:
        curve = curves.from_file(f"{store}{choice}", like=np.uint8)
        assert curve.shape == (65536, 1) and curve[[0, -1], 0].tolist() == ends, choice
    with pytest.raises(ValueError, match=r'holds 3 presets: choose one as .*#N or .*#NAME: '
                                         r'1 \(no name\), 2 "Warm", 3 "Cross process"'):
        curves.from_file(store)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, ">u2"])
def test_from_table_maps_every_level_to_its_entry(dtype):
    rng = np.random.default_rng(3)
    native = np.dtype(dtype).newbyteorder("=")
    top = np.iinfo(native).max
    table = rng.integers(0, top, size=top + 1, endpoint=True, dtype=native).astype(dtype)
    levels = np.arange(top + 1, dtype=native)
    curve = curves.from_table(table)
    assert curve.dtype == np.float64 and curve.shape == table.shape
    np.testing.assert_array_equal(tonelut.apply(levels, curve), table)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
def test_equalize_flattens_every_served_class(dtype):
    image = random_image(dtype, (64, 48))
    curve = curves.equalize(image, 4)
    assert curve.shape == (4, 1)
    assert curve[-1, 0] == 1.0 and np.all(np.diff(curve.ravel()) >= 0)
    assert curves.equalize(np.asfortranarray(image)[::-1], 4).tolist() == curve.tolist()
    np.testing.assert_array_equal(curves.equalize(np.empty((0, 3), dtype), 3).ravel(), [0.0, 0.5, 1.0])


@pytest.mark.parametrize("make, message", [
    (lambda: curves.gamma(0), "above 0"),
    (lambda: curves.gamma(-2), "above 0"),
    (lambda: curves.gamma(np.inf), "finite"),
    (lambda: curves.gamma(np.nan), "finite"),
    (lambda: curves.gamma(2, n=1), "at least 2"),
    (lambda: curves.linear(0.5, 0.5), "LO must be below HI"),
    (lambda: curves.linear(1, 0), "LO must be below HI"),
    (lambda: curves.linear(0, np.inf), "finite"),
    (lambda: curves.invert(n=1), "at least 2"),
    (lambda: curves.invert(n=-5), "at least 2"),
    (lambda: curves.invert(n=2**27), "at most"),
    (lambda: curves.equalize(np.zeros(3, np.int32)), "uint8, uint16, double or single"),
    (lambda: curves.equalize(np.zeros(3, np.uint8), n=0), "at least 1"),
    (lambda: curves.levels(0.8, 0.2), "BLACK must be below WHITE"),
    (lambda: curves.levels(0, 1, 0), "gamma must be above 0"),
    (lambda: curves.levels(0, 1, np.inf), "finite"),
    (lambda: curves.levels(0, 1, n=1), "at least 2"),
    (lambda: curves.points([(0, 0)]), "at least two points"),
    (lambda: curves.points([(0, 0), (0, 1)]), "strictly increasing"),
    (lambda: curves.points([(0, 0), (1, 1.5)]), r"the point 1,1.5 is outside \[0, 1\] x \[0, 1\]"),
    (lambda: curves.points([(0, 0), (1, np.nan)]), "finite"),
    (lambda: curves.points([0, 0, 1, 1]), r"shape \(m, 2\)"),
    (lambda: curves.spline([(0, 0)]), "a spline curve needs at least two points"),
    (lambda: curves.spline([(0, 0), (0, 1)]), "strictly increasing"),
    (lambda: curves.from_text("equalize"), "use tonelut.curves.equalize"),
    (lambda: curves.from_text("match:reference.png"), "use tonelut.curves.match"),
])
def test_invalid_arguments_raise_value_error(make, message):
    with pytest.raises(ValueError, match=message):
        make()


COMPLEX = np.array([[0.25 + 1j, 0.75]], np.complex128)


@pytest.mark.parametrize("make, message", [
    (lambda: curves.equalize(COMPLEX), "equalize needs a real uint8, uint16, double or single image, "
                                       "not a complex one"),
    (lambda: curves.stretch(COMPLEX, 1, 99), "stretch needs a real uint8, uint16, double or single image, "
                                             "not a complex one"),
    (lambda: curves.match(COMPLEX, np.zeros(3)), "match needs a real uint8, uint16, double or single image, "
                                                 "not a complex one"),
    (lambda: curves.match(np.zeros(3), COMPLEX.astype(np.complex64)), "match needs a real uint8, uint16, double or "
                                                                      "single reference, not a complex one"),
])
def test_curves_made_from_images_refuse_a_complex_one_alike(make, message):
    with pytest.raises(TypeError) as raised:
        make()
    assert str(raised.value) == message


@pytest.mark.parametrize("make", [
    lambda: curves.gamma("2"),
    lambda: curves.gamma(None),
    lambda: curves.invert(n=2.5),
    lambda: curves.linear(0, 1, n="256"),
    lambda: curves.equalize(np.array(["a"])),
    lambda: curves.levels(0, "1"),
    lambda: curves.points([("a", "b"), ("c", "d")]),
    lambda: curves.from_table(np.arange(256, dtype=np.int64)),
    lambda: curves.from_table(np.linspace(0, 1, 256)),
])
def test_arguments_of_the_wrong_type_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


def through_kahost_with(options, image, spec):
    with tempfile.TemporaryDirectory() as folder:
        source, result = os.path.join(folder, "image.npy"), os.path.join(folder, "result.npy")
        np.save(source, image)
        subprocess.run([kahost(), "call", *options, "-o", result, "tonelut", source, spec], check=True,
                       capture_output=True, timeout=60)
        return np.load(result)


@pytest.mark.parametrize("like, n", [
    (None, 256), (np.uint8, 256), ("int8", 256), (np.zeros(3, np.uint16), 65536), ("float32", 65536),
    (np.zeros((2, 2)), 65536),
])
def test_length_follows_like_as_kahost_does(like, n):
    for make in (lambda: curves.gamma(0.5, like=like), lambda: curves.srgb(like=like),
                 lambda: curves.sigmoid(3, like=like), lambda: curves.from_text("invert", like=like)):
        assert make().shape == (n, 1)
    assert curves.gamma(0.5, 300, like=like).shape == (300, 1)  # n wins


@pytest.mark.parametrize("dtype, n", [(np.uint8, 256), (np.uint16, 65536), (np.float32, 65536)])
def test_equalize_takes_its_length_from_the_image_as_kahost_does(dtype, n):
    image = random_image(dtype, (16, 16))
    curve = curves.equalize(image)
    assert curve.shape == (n, 1)
    np.testing.assert_array_equal(tonelut.apply(image, curve), through_kahost(image, "equalize"))


def test_uint16_ramp_through_a_curve_like_it_keeps_every_level():
    ramp = np.arange(65536, dtype=np.uint16).reshape(256, 256)
    mapped = tonelut.apply(ramp, curves.gamma(0.5, like=ramp))
    np.testing.assert_array_equal(mapped, through_kahost(ramp, "gamma:0.5"))
    np.testing.assert_array_equal(mapped, np.floor(65535 * np.sqrt(ramp / 65535.0) + 0.5))


def test_bits_maps_twelve_bit_values_as_kahost_does():
    image = np.concatenate([np.arange(4096), [4096, 40000, 65535]]).astype(np.uint16).reshape(1, -1)
    mapped = tonelut.apply(image, curves.gamma(0.5, n=4096), bits=12)
    np.testing.assert_array_equal(mapped, np.floor(65535 * np.sqrt(np.minimum(image, 4095) / 4095.0) + 0.5))
    np.testing.assert_array_equal(mapped, through_kahost_with(["--bits", "12"], image, "gamma:0.5"))
    # A curve of another length reads its nearest element, as kahost's does.
    np.testing.assert_array_equal(tonelut.apply(image, curves.srgb(1000), bits=12),
                                  through_kahost_with(["--bits", "12"], image, "srgb:1000"))
    rgb = np.stack([image] * 3, axis=-1)
    per_channel = tonelut.apply(rgb, [curves.invert(4096), curves.gamma(0.5, 4096), curves.srgb(4096)],
                                channel_axis=-1, bits=12)
    np.testing.assert_array_equal(per_channel[..., 1], mapped)
    # A list of numbers is one curve for every channel, with bits= as without.
    shared = tonelut.apply(rgb, curves.gamma(0.5, n=4096).ravel().tolist(), channel_axis=-1, bits=12)
    np.testing.assert_array_equal(shared, np.stack([mapped] * 3, axis=-1))


@pytest.mark.parametrize("image, bits, message", [
    (np.zeros(4, np.uint8), 12, "bits must be from 1 to 8"),
    (np.zeros(4, np.uint16), 0, "bits must be from 1 to 16"),
    (np.zeros(4), 8, "bits= is for uint8 and uint16 images"),
])
def test_bits_outside_the_image_class_raise_value_error(image, bits, message):
    with pytest.raises(ValueError, match=message):
        tonelut.apply(image, curves.invert(), bits=bits)


def test_plot_draws_the_curve_against_the_identity(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    ax = curves.plot(np.hstack([curves.invert(), curves.gamma(2), curves.srgb()]))
    assert ax.get_xlabel() == "input" and ax.get_ylabel() == "output"
    assert [line.get_label() for line in ax.get_lines()] == ["identity", "channel 0", "channel 1", "channel 2"]
    np.testing.assert_array_equal(ax.get_lines()[2].get_ydata(), curves.gamma(2).ravel())
    ax.figure.savefig(tmp_path / "curve.png")
    assert (tmp_path / "curve.png").stat().st_size > 1000


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
def test_stretch_maps_numpys_percentiles_to_0_and_1(dtype):
    image = (random_image(dtype, (60, 70), seed=5) // 2 if np.dtype(dtype).kind == "u"
             else random_image(dtype, (60, 70), seed=5) * 0.6 + 0.1)
    scale = float(np.iinfo(dtype).max) if np.dtype(dtype).kind == "u" else 1.0
    # In double precision, whatever the image's dtype.
    lo, hi = np.percentile(image.astype(np.float64), [2, 98.5])
    expected = curves.linear(lo / scale, hi / scale, like=image)
    np.testing.assert_array_equal(curves.stretch(image, 2, 98.5), expected)
    np.testing.assert_array_equal(through_kahost(image, "stretch:2%,98.5%"), tonelut.apply(image, expected))


def test_stretch_leaves_nan_out_and_keeps_a_flat_image():
    image = np.array([0.2, np.nan, 0.4, 0.6, np.nan, 0.8])
    lo, hi = np.nanpercentile(image, [10, 90])
    np.testing.assert_array_equal(curves.stretch(image, 10, 90, n=1000), curves.linear(lo, hi, 1000))
    np.testing.assert_array_equal(curves.stretch(np.full(5, 7, np.uint8), 1, 99), curves.linear(0, 1))
    with pytest.raises(ValueError, match="0 <= LOW < HIGH <= 100"):
        curves.stretch(image, 90, 10)


def test_map_stretches_each_channel_by_its_own_percentiles(tmp_path):
    rgb = random_image(np.uint16, (40, 50, 3), seed=9)
    rgb[..., 1] //= 4
    np.save(tmp_path / "rgb.npy", rgb)
    subprocess.run([kahost(), "map", "-c", "stretch:1%,99%", "-o", str(tmp_path / "out.npy"), str(tmp_path / "rgb.npy")],
                   check=True, capture_output=True, timeout=60)
    mapped = np.load(tmp_path / "out.npy")
    for c in range(3):
        lo, hi = np.percentile(rgb[..., c].astype(np.float64), [1, 99])
        np.testing.assert_array_equal(mapped[..., c], tonelut.apply(rgb[..., c], curves.linear(lo / 65535, hi / 65535,
                                                                                              like=rgb)))


def _cdf(values, levels):
    return np.searchsorted(np.sort(values.ravel()), np.arange(levels), side="right") / values.size


def test_match_gives_the_reference_histogram_within_one_level():
    rng = np.random.default_rng(11)
    image = (rng.beta(2, 5, (120, 100)) * 65535).astype(np.uint16)
    reference = (rng.beta(5, 2, (90, 110)) * 65535).astype(np.uint16)
    curve = curves.match(image, reference)
    assert curve.shape == (65536, 1)
    mapped = tonelut.apply(image, curve)
    # Off by no more than the share of the image's fullest level, which
    # cannot be split.
    share = np.bincount(image.ravel()).max() / image.size
    assert np.abs(_cdf(mapped, 65536) - _cdf(reference, 65536)).max() <= share + 1e-12
    with tempfile.TemporaryDirectory() as folder:
        np.save(os.path.join(folder, "ref.npy"), reference)
        np.testing.assert_array_equal(through_kahost(image, "match:" + os.path.join(folder, "ref.npy")), mapped)


@pytest.mark.parametrize("command", ["call", "map"])
@pytest.mark.parametrize("reference, levels_per_value", [
    # Another class: counted over its own whole range.
    ((np.random.default_rng(14).beta(5, 2, (60, 70)) * 255).astype(np.uint8), 16),
    # The image's class: counted in the same low bits as the image.
    ((np.random.default_rng(15).beta(5, 2, (60, 70)) * 4095).astype(np.uint16), 1),
], ids=["uint8", "uint16"])
def test_match_with_bits_counts_the_reference_in_its_own_range(tmp_path, command, reference, levels_per_value):
    image = (np.random.default_rng(13).beta(2, 5, (80, 90)) * 4095).astype(np.uint16)
    np.save(tmp_path / "image.npy", image)
    np.save(tmp_path / "ref.npy", reference)
    spec, result = "match:" + str(tmp_path / "ref.npy"), str(tmp_path / "out.npy")
    arguments = ["tonelut", str(tmp_path / "image.npy"), spec] if command == "call" else \
        ["-c", spec, str(tmp_path / "image.npy")]
    subprocess.run([kahost(), command, "--bits", "12", "-o", result, *arguments], check=True, capture_output=True,
                   timeout=60)
    # The output is full-range: level j of the 12 bits is written as 65535 j / 4095.
    levels = np.rint(np.load(result) * (4095 / 65535)).astype(np.int64)
    share = np.bincount(image.ravel()).max() / image.size
    assert np.abs(_cdf(levels, 4096) - _cdf(reference.astype(np.int64) * levels_per_value, 4096)).max() <= share + 1e-12


def test_map_matches_each_channel_to_the_references_own(tmp_path):
    rng = np.random.default_rng(12)
    rgb = (rng.random((30, 40, 3)) ** np.array([0.5, 1, 3]) * 65535).astype(np.uint16)
    reference = (rng.random((20, 25, 3)) ** np.array([3, 1, 0.5]) * 255).astype(np.uint8)
    np.save(tmp_path / "rgb.npy", rgb)
    np.save(tmp_path / "ref.npy", reference)
    subprocess.run([kahost(), "map", "-c", "match:" + str(tmp_path / "ref.npy"), "-o", str(tmp_path / "out.npy"),
                    str(tmp_path / "rgb.npy")], check=True, capture_output=True, timeout=60)
    mapped = np.load(tmp_path / "out.npy")
    for c in range(3):
        expected = tonelut.apply(rgb[..., c], curves.match(rgb[..., c], reference[..., c]))
        np.testing.assert_array_equal(mapped[..., c], expected)


def test_curve_numbers_read_the_same_under_a_decimal_comma_locale(tmp_path):
    # A program that sets a locale of its own (Python's setlocale) must not
    # change what "0.5" means. The locale is built here, where glibc's
    # sources for it are installed.
    built = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                           capture_output=True)
    if not (tmp_path / "de_DE.UTF-8").exists():
        pytest.skip("no de_DE locale can be built here: " + built.stderr.decode(errors="replace"))
    (tmp_path / "curve.txt").write_text("0\n0.25\n1\n")
    script = (
        "import locale, sys, tonelut\n"
        "locale.setlocale(locale.LC_ALL, 'de_DE.UTF-8')\n"
        "assert locale.localeconv()['decimal_point'] == ','\n"
        "for text in sys.argv[1:-1]:\n"
        "    print(repr(tonelut.curves.from_text(text).ravel().tolist()))\n"
        "print(repr(tonelut.curves.from_file(sys.argv[-1]).ravel().tolist()))\n")
    env = dict(os.environ, LOCPATH=str(tmp_path))
    forms = ["gamma:0.5:3", "levels:0.1,0.9,1.5:3", "points:0,0/0.5,0.75/1,1:5"]
    done = subprocess.run([sys.executable, "-c", script, *forms, str(tmp_path / "curve.txt")],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    expected = [repr(curves.from_text(form).ravel().tolist()) for form in forms] + [repr([0.0, 0.25, 1.0])]
    assert done.stdout.splitlines() == expected


def test_a_table_outside_the_unit_range_is_interpolated_clamped_and_warned_of(tmp_path, capsys):
    from tonelut.__main__ import _curve_from

    path = tmp_path / "over.cube"
    path.write_text("LUT_1D_SIZE 3\n-0.01 -0.01 -0.01\n0.25 0.25 0.25\n1.01 1.01 1.01\n")
    text = f"{path}: 6 values outside [0, 1] clamped into it, the lowest -0.01 and the highest 1.01"
    with pytest.warns(tonelut.ToneLutWarning) as warned:
        curve = curves.from_file(path, like=np.uint16)
    assert [str(w.message) for w in warned] == [f"kahost:curves:valuesClamped: {text}"]
    assert warned[0].message.text == text and warned[0].filename == __file__
    # Straight lines between the clamped entries, at every uint16 level.
    x = np.arange(65536) / 65535
    np.testing.assert_allclose(curve.ravel(), np.interp(x, [0, 0.5, 1], [0, 0.25, 1]), rtol=0, atol=1e-15)
    # The Zarr command says it as kahost does.
    capsys.readouterr()
    _curve_from(str(path), np.dtype(np.uint8))
    assert capsys.readouterr().err == f"warning: kahost:curves:valuesClamped: {text}\n"


CURVE_FILES = {
    "c.txt": "0\n0.25\n1\n",
    "c.csv": "0,0.25,1\n",
    "c.cube": "LUT_1D_SIZE 3\n0 0 0\n0.25 0.25 0.25\n1 1 1\n",
    "c.spi1d": "Version 1\nFrom 0 1\nLength 3\nComponents 1\n{\n0\n0.25\n1\n}\n",
}


@pytest.mark.parametrize("name", sorted(CURVE_FILES))
def test_from_text_takes_curve_text_only_and_from_file_reads_the_file(tmp_path, name):
    path = tmp_path / name
    path.write_text(CURVE_FILES[name])
    # A program handing user text to from_text reads no file it did not mean to.
    with pytest.raises(ValueError, match="names a curve file; read it with tonelut.curves.from_file"):
        curves.from_text(str(path))
    assert curves.from_file(path).ravel().tolist() == [0.0, 0.25, 1.0]


@pytest.mark.parametrize("path, message", [
    ("gamma:2", "curve text goes to tonelut.curves.from_text"),
    ("no-such-dir/c.txt", "no-such-dir/c.txt: "),
])
def test_from_file_refuses_what_is_not_a_curve_file(path, message):
    with pytest.raises(ValueError, match=message):
        curves.from_file(path)
