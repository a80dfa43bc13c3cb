"""Every memory layout maps to the same values, and keeps its shape, dtype
and order; contiguous inputs are lent, never copied, and never written."""
import numpy as np
import pytest

import tonelut
from tonelut import _lending, _native
from reference import mapped, random_image, sqrt_curve


def c_order(dtype):
    return random_image(dtype, (37, 53))


def fortran_order(dtype):
    return np.asfortranarray(random_image(dtype, (37, 53)))


def strided(dtype):
    return random_image(dtype, (74, 159))[::2, ::3]


def fortran_strided(dtype):
    return np.asfortranarray(random_image(dtype, (74, 159)))[1::2, ::3]


def reversed_axes(dtype):
    return random_image(dtype, (37, 53))[::-1, ::-1]


def transposed_3d(dtype):
    return random_image(dtype, (5, 6, 7)).transpose(1, 0, 2)


def big_endian(dtype):
    return random_image(dtype, (37, 53)).astype(np.dtype(dtype).newbyteorder(">"))


def read_only(dtype):
    image = random_image(dtype, (37, 53))
    image.flags.writeable = False
    return image


def zero_d(dtype):
    return random_image(dtype, ())


def one_d(dtype):
    return random_image(dtype, (101,))


def three_d(dtype):
    return random_image(dtype, (9, 10, 3))


def empty(dtype):
    return np.empty((0, 5), dtype=dtype)


def empty_3d(dtype):
    return np.empty((4, 0, 3), dtype=dtype, order="F")


LAYOUTS = [c_order, fortran_order, strided, fortran_strided, reversed_axes, transposed_3d, big_endian, read_only,
           zero_d, one_d, three_d, empty, empty_3d]
DTYPES = [np.uint8, np.uint16, np.float32, np.float64]
CURVES = [sqrt_curve(256), sqrt_curve(65536), sqrt_curve(3)]


def memory_order(array):
    return "F" if array.flags.f_contiguous and not array.flags.c_contiguous else "C"


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_every_layout_maps_to_the_expected_values(layout, dtype):
    image = layout(dtype)
    before = image.copy()
    for curve in CURVES:
        result = tonelut.apply(image, curve)
        assert result.shape == image.shape
        assert result.dtype == np.dtype(dtype) and result.dtype.isnative
        np.testing.assert_array_equal(result, mapped(image, curve))
        if image.flags.c_contiguous or image.flags.f_contiguous:
            assert memory_order(result) == memory_order(image)
        else:
            assert result.flags.c_contiguous or result.flags.f_contiguous
    np.testing.assert_array_equal(image, before)
    assert image.dtype == before.dtype


@pytest.mark.parametrize("layout, order", [(c_order, "C"), (fortran_order, "F"), (fortran_strided, "F"),
                                           (strided, "C"), (transposed_3d, "C")])
def test_a_copied_view_keeps_the_order_its_strides_show(layout, order):
    result = tonelut.apply(layout(np.uint8), sqrt_curve(256))
    assert memory_order(result) == order


@pytest.mark.parametrize("layout, copied", [(c_order, False), (fortran_order, False), (one_d, False),
                                            (zero_d, False), (read_only, False), (strided, True),
                                            (reversed_axes, True), (big_endian, True)])
def test_only_non_contiguous_or_foreign_arrays_are_copied(layout, copied):
    image = layout(np.uint16)
    plane = _lending.Lent(image, elementwise=True).record[2]
    assert np.shares_memory(plane, image) != copied
    assert plane.flags.c_contiguous or plane.flags.f_contiguous


def test_c_order_images_are_lent_with_their_dimensions_reversed():
    image = np.zeros((2, 3, 4), np.uint8)
    assert _native.host_view(_lending.Lent(image, elementwise=True).record) == ("uint8", [4, 3, 2], False)
    assert _native.host_view(_lending.Lent(np.asfortranarray(image), elementwise=True).record) == ("uint8", [2, 3, 4],
                                                                                                   False)
    assert _native.host_view(_lending.Lent(np.uint8(7), elementwise=True).record) == ("uint8", [1, 1], False)


def test_a_curve_is_read_in_the_hosts_storage_order():
    # A 2 x 3 curve in C order: the module takes its elements column by column.
    curve = np.array([[0.0, 0.2, 0.4], [0.6, 0.8, 1.0]])
    image = np.linspace(0, 1, 6)
    np.testing.assert_array_equal(tonelut.apply(image, curve), tonelut.apply(image, curve.ravel(order="F")))
    np.testing.assert_array_equal(tonelut.apply(image, curve), [0.0, 0.6, 0.2, 0.8, 0.4, 1.0])


def test_the_result_owns_the_hosts_block_until_it_dies():
    image = random_image(np.uint8, (64, 64))
    alive = _native.arrays_alive()
    result = tonelut.apply(image, sqrt_curve(256))
    view = result[::2]
    assert _native.arrays_alive() == alive + 1
    del result
    assert _native.arrays_alive() == alive + 1
    np.testing.assert_array_equal(view, mapped(image, sqrt_curve(256))[::2])
    del view
    assert _native.arrays_alive() == alive
