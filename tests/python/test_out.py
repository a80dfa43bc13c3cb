"""Results written into the caller's own array, and every unsuitable out=
refused before the module runs."""
import numpy as np
import pytest

import tonelut
from tonelut import _native
from reference import mapped, random_image, sqrt_curve

CURVE = sqrt_curve(256)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape", [(31, 17), (4, 5, 3), (9,), (), (0, 4)])
def test_the_result_is_written_into_out(dtype, order, shape):
    image = np.asarray(random_image(dtype, shape), order=order)
    out = np.empty(shape, dtype=dtype, order=order)
    alive = _native.arrays_alive()
    result = tonelut.apply(image, CURVE, out=out)
    assert result is out
    assert _native.arrays_alive() == alive
    np.testing.assert_array_equal(out, mapped(image, CURVE))


def test_out_comes_back_as_the_very_object_given(tmp_path):
    image = random_image(np.uint8, (16, 8))
    memory_mapped = np.memmap(tmp_path / "out.bin", dtype=np.uint8, mode="w+", shape=(16, 8))
    assert tonelut.apply(image, CURVE, out=memory_mapped) is memory_mapped
    memory_mapped.flush()
    np.testing.assert_array_equal(np.fromfile(tmp_path / "out.bin", np.uint8).reshape(16, 8), mapped(image, CURVE))


def test_the_image_itself_can_be_out():
    image = random_image(np.uint16, (40, 30))
    expected = mapped(image, CURVE)
    assert tonelut.apply(image, CURVE, out=image) is image
    np.testing.assert_array_equal(image, expected)


def test_an_out_overlapping_its_inputs_gets_the_result_of_the_inputs_as_they_were():
    buffer = random_image(np.uint8, (1001,))
    image, out = buffer[:-1], buffer[1:]
    expected = mapped(image, CURVE)
    tonelut.apply(image, CURVE, out=out)
    np.testing.assert_array_equal(out, expected)

    # A double image whose out is the curve's own memory.
    curve = sqrt_curve(64).ravel()
    image = np.linspace(0, 1, 64)
    expected = mapped(image, curve)
    tonelut.apply(image, curve, out=curve)
    np.testing.assert_array_equal(curve, expected)


def read_only(shape, dtype):
    out = np.zeros(shape, dtype)
    out.flags.writeable = False
    return out


@pytest.mark.parametrize("out, error", [
    (read_only((6, 8), np.uint8), ValueError),
    (np.zeros((8, 6), np.uint8), ValueError),
    (np.zeros((6, 8, 1), np.uint8), ValueError),
    (np.zeros((6, 8), np.uint16), ValueError),
    (np.zeros((6, 8), np.dtype(np.uint8)).astype(">u2"), ValueError),
    (np.zeros((6, 8), np.uint8, order="F"), ValueError),
    (np.zeros((6, 16), np.uint8)[:, ::2], ValueError),
    (np.zeros((6, 8), np.uint8).tolist(), TypeError),
])
def test_an_unsuitable_out_is_refused_before_any_call(out, error, module_not_called):
    image = np.zeros((6, 8), np.uint8)
    before = np.array(out, copy=True)
    with pytest.raises(error, match="out"):
        tonelut.apply(image, CURVE, out=out)
    np.testing.assert_array_equal(out, before)


def test_a_big_endian_image_writes_into_a_native_out():
    image = random_image(np.uint16, (7, 9)).astype(">u2")
    out = np.empty((7, 9), np.uint16)
    tonelut.apply(image, CURVE, out=out)
    np.testing.assert_array_equal(out, mapped(image, CURVE))


def test_out_is_left_alone_when_the_module_refuses():
    out = np.full((2, 2), 7, np.uint8)
    with pytest.raises(tonelut.Error):
        tonelut.apply(np.zeros((2, 2), np.uint8), [1.5], out=out)
    np.testing.assert_array_equal(out, 7)
