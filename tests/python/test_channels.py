"""Each channel through its own curve (channel_axis), the warning for a
curve that looks like one per channel, and the hints for curves of the
wrong class."""
import os
import signal
import time
import warnings

import numpy as np
import pytest

import tonelut
from tonelut import curves
from reference import mapped, random_image

CURVES = [curves.invert(), curves.gamma(0.5, 4096), curves.linear(0.1, 0.9, 3), curves.levels(0.2, 0.7, 2.0)]


def per_channel_reference(image, axis, channel_curves):
    planes = [mapped(np.take(image, c, axis=axis), channel_curves[c]) for c in range(image.shape[axis])]
    return np.stack(planes, axis=axis)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("axis", [-1, 0])
def test_each_channel_goes_through_its_own_curve_into_out(dtype, order, channels, axis):
    shape = (13, 9, channels) if axis == -1 else (channels, 13, 9)
    image = np.asarray(random_image(dtype, shape), order=order)
    expected = per_channel_reference(image, axis, CURVES)
    for out_order in "CF":
        out = np.zeros(shape, dtype, order=out_order)
        assert tonelut.apply(image, CURVES[:channels], out=out, channel_axis=axis) is out
        np.testing.assert_array_equal(out, expected)
    result = tonelut.apply(image, CURVES[:channels], channel_axis=axis)
    assert result.flags.f_contiguous == (order == "F")
    np.testing.assert_array_equal(result, expected)


def test_large_interleaved_planes_after_a_fork():
    # Copied in slabs on a few threads; a forked child makes threads of its own.
    image = random_image(np.uint16, (1024, 700, 3))
    expected = per_channel_reference(image, -1, CURVES)
    np.testing.assert_array_equal(tonelut.apply(image, CURVES[:3], channel_axis=-1), expected)
    child = os.fork()
    if child == 0:
        same = np.array_equal(tonelut.apply(image, CURVES[:3], channel_axis=-1), expected)
        os._exit(0 if same else 1)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        finished, status = os.waitpid(child, os.WNOHANG)
        if finished:
            assert status == 0
            return
        time.sleep(0.05)
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    pytest.fail("the forked child hung")


def test_contiguous_planes_are_lent_and_written_in_place(monkeypatch):
    def no_gathering(*args, **kwargs):
        raise AssertionError("a contiguous plane was gathered")

    monkeypatch.setattr(tonelut, "_map_bands", no_gathering)
    image = np.asfortranarray(random_image(np.uint8, (20, 30, 3)))
    out = np.empty_like(image, order="F")
    tonelut.apply(image, CURVES[:3], out=out, channel_axis=2)
    np.testing.assert_array_equal(out, per_channel_reference(image, 2, CURVES))


@pytest.mark.parametrize("curves_given", [
    np.column_stack([c.ravel() for c in (curves.invert(), curves.gamma(2.0), curves.linear(0.2, 0.6))]),
    curves.from_table(np.stack([np.arange(255, -1, -1), np.arange(256), np.full(256, 7)], axis=1).astype(np.uint8)),
])
def test_a_table_with_a_column_per_channel(curves_given):
    image = random_image(np.uint8, (6, 5, 3))
    expected = per_channel_reference(image, -1, [curves_given[:, c] for c in range(3)])
    np.testing.assert_array_equal(tonelut.apply(image, curves_given, channel_axis=-1), expected)


@pytest.mark.parametrize("one", [curves.gamma(0.7), [curves.gamma(0.7)], list(curves.gamma(0.7, 5).ravel())])
def test_one_curve_for_every_channel(one):
    image = random_image(np.uint16, (7, 3, 4))
    expected = mapped(image, np.asarray(one[0] if isinstance(one, list) and np.ndim(one[0]) else one))
    np.testing.assert_array_equal(tonelut.apply(image, one, channel_axis=1), expected)


def test_the_image_itself_and_an_overlapping_out():
    image = random_image(np.uint8, (10, 8, 3))
    expected = per_channel_reference(image, -1, CURVES)
    in_place = image.copy()
    assert tonelut.apply(in_place, CURVES[:3], out=in_place, channel_axis=-1) is in_place
    np.testing.assert_array_equal(in_place, expected)
    # out's channel 0 is the image's channel 1: each channel reads the image as it was.
    buffer = np.concatenate([image, np.zeros((10, 8, 1), np.uint8)], axis=2)
    tonelut.apply(buffer[..., :3], CURVES[:3], out=buffer[..., 1:], channel_axis=-1)
    np.testing.assert_array_equal(buffer[..., 1:], expected)


def through_copies(image, axis, channel_curves):
    """Each channel on its own, as a contiguous copy through tonelut.apply."""
    planes = [tonelut.apply(np.ascontiguousarray(np.take(image, c, axis=axis)), channel_curves[c])
              for c in range(image.shape[axis])]
    return np.stack(planes, axis=axis)


def unaligned(array):
    """A copy of `array` whose elements sit one byte off their alignment."""
    raw = np.frombuffer(bytearray(array.nbytes + 1), np.uint8)[1:]
    copy = raw.view(array.dtype).reshape(array.shape)
    copy[...] = array
    return copy


# How the image is laid out in memory, from a C-order image of its shape.
LAYOUTS = {
    "C": lambda a: a,
    "F": np.asfortranarray,
    "every other element": lambda a: np.repeat(np.repeat(a, 2, axis=0), 2, axis=1)[::2, ::2],
    "reversed": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "unaligned": unaligned,
}


def strided_like(image):
    """Zeros of the image's shape and dtype, every axis stepping backwards
    over every other element."""
    wider = np.zeros(tuple(2 * n for n in image.shape), image.dtype.newbyteorder("="))
    return wider[(slice(None, None, -2),) * image.ndim]


OUTS = {
    "new": lambda image: None,
    "C": lambda image: np.zeros(image.shape, image.dtype.newbyteorder("=")),
    "F": lambda image: np.zeros(image.shape, image.dtype.newbyteorder("="), order="F"),
    "strided": strided_like,
    "the image": lambda image: image if image.dtype.isnative else None,
}


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("axis", [-1, 0, 1])
@pytest.mark.parametrize("pixels", [(13, 9), (1, 40), (40, 1)])
@pytest.mark.parametrize("band", [1, 7, 10**6])
def test_banded_channels_equal_each_channel_mapped_alone(monkeypatch, dtype, layout, axis, pixels, band):
    from tonelut import _channels

    # One pixel a band, bands that no image here divides, an image smaller than a band.
    monkeypatch.setattr(_channels, "band_pixels", lambda *args: band)
    shape = list(pixels)
    shape.insert(axis % 3, 3)
    for out_name, make_out in OUTS.items():
        image = LAYOUTS[layout](random_image(dtype, tuple(shape)))
        expected = through_copies(image, axis, CURVES)
        out = make_out(image)
        result = tonelut.apply(image, CURVES[:3], out=out, channel_axis=axis)
        assert out is None or result is out
        np.testing.assert_array_equal(result, expected, err_msg=f"into {out_name}")


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float64])
@pytest.mark.parametrize("channels", [2, 5, 8, 9])
def test_packed_pixels_of_any_channel_count(monkeypatch, dtype, channels):
    from tonelut import _channels

    monkeypatch.setattr(_channels, "band_pixels", lambda *args: 37)
    image = random_image(dtype, (9, 17, channels))
    given = [CURVES[c % 4] for c in range(channels)]
    expected = through_copies(image, -1, given)
    np.testing.assert_array_equal(tonelut.apply(image, given, channel_axis=-1), expected)
    in_place = image.copy()
    tonelut.apply(in_place, given, channel_axis=-1, out=in_place)
    np.testing.assert_array_equal(in_place, expected)


def test_a_channel_axis_between_others_of_a_four_dimensional_image(monkeypatch):
    from tonelut import _channels

    monkeypatch.setattr(_channels, "band_pixels", lambda *args: 11)
    image = random_image(np.uint16, (4, 5, 3, 6)).transpose(1, 0, 2, 3)[:, ::-1]
    expected = through_copies(image, 2, CURVES)
    np.testing.assert_array_equal(tonelut.apply(image, CURVES[:3], channel_axis=2), expected)
    np.testing.assert_array_equal(tonelut.apply(image, CURVES[:3], channel_axis=-2, out=strided_like(image)),
                                  expected)


RGB = random_image(np.uint8, (4, 4, 3))


@pytest.mark.parametrize("image, given, axis, out, error, match", [
    (RGB, CURVES[:2], -1, None, ValueError, "2 curves given for an image of 3 channels"),
    (RGB, np.zeros((256, 4)), -1, None, ValueError, "4 columns, the image 3 channels"),
    (RGB[..., 0], CURVES[:1], 2, None, np.AxisError, "axis 2 is out of bounds"),
    (RGB[0, :, 0], [CURVES[0]] * 4, 0, None, ValueError, "channel_axis is for an image of 2 or more dimensions"),
    (RGB, CURVES[:3], -1, np.empty((4, 4, 3), np.uint16), ValueError, "dtype"),
    (RGB, CURVES[:3], -1, np.empty((4, 4, 2), np.uint8), ValueError, "shape"),
    (RGB.astype(np.int32), CURVES[:3], -1, None, tonelut.Error, "unsupportedInputClass"),
    (RGB, [CURVES[0], CURVES[1], [0.0, 2.0]], -1, None, tonelut.Error, "outOfRange"),
])
def test_refusals_come_before_any_channel_is_written(image, given, axis, out, error, match):
    target = np.full(image.shape, 99, image.dtype) if out is None else out
    with pytest.raises(error, match=match):
        tonelut.apply(image, given, channel_axis=axis, out=target)
    if out is None:
        assert (target == 99).all()


@pytest.mark.parametrize("shape, curve_shape, axis", [((8, 8, 3), (256, 3), -1), ((4, 8, 8), (16, 4), 0)])
def test_a_curve_per_channel_without_channel_axis_warns_and_maps_as_one(shape, curve_shape, axis):
    image = random_image(np.uint8, shape)
    curve = np.linspace(0, 1, np.prod(curve_shape)).reshape(curve_shape)
    with pytest.warns(tonelut.ToneLutWarning, match=f"channel_axis={axis}") as caught:
        result = tonelut.apply(image, curve)
    assert caught[0].message.identifier == "tonelut:apply:curveMappedAsOne" and caught[0].filename == __file__
    np.testing.assert_array_equal(result, mapped(image, curve))


@pytest.mark.parametrize("shape, curve_shape", [((8, 8), (256, 8)), ((8, 8, 3), (256, 1)), ((8, 8, 3), (256, 5))])
def test_no_warning_where_no_axis_matches(shape, curve_shape):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tonelut.apply(random_image(np.uint8, shape), np.zeros(curve_shape))


@pytest.mark.parametrize("curve, hint", [
    (np.linspace(0, 1, 256, dtype=np.float32), "Pass curve.astype(numpy.float64)."),
    (np.arange(256, dtype=np.uint8), "pass tonelut.curves.from_table(table)"),
    (np.arange(65536, dtype=np.uint16), "pass tonelut.curves.from_table(table)"),
    ([0, 1], "numpy.asarray(curve, dtype=numpy.float64)"),
])
@pytest.mark.parametrize("channel_axis", [None, -1])
def test_a_curve_of_the_wrong_class_gets_a_hint(curve, hint, channel_axis):
    with pytest.raises(tonelut.Error) as raised:
        tonelut.apply(random_image(np.uint8, (4, 4, 3)), curve, channel_axis=channel_axis)
    error = raised.value
    assert error.identifier == "pixkit:tonelut:trasformArrayMustBeDouble"
    assert error.text == "The transform array must be of class double."
    assert hint in error.hint and str(error) == f"{error.identifier}: {error.text} {error.hint}"


def test_the_hinted_fix_works():
    image = random_image(np.uint8, (5, 5))
    table = np.arange(255, -1, -1, dtype=np.uint8)
    np.testing.assert_array_equal(tonelut.apply(image, curves.from_table(table)), table[image])
    assert tonelut.apply(image, np.linspace(0, 1, 256, dtype=np.float32).astype(np.float64)).dtype == np.uint8
