"""Every dtype reaches the host as its class, or is refused before any call."""
import re

import numpy as np
import pytest

import tonelut
from tonelut import _lending, _native
from reference import mapped, random_image, sqrt_curve

HOST_CLASSES = [
    (np.bool_, "logical", False),
    (np.int8, "int8", False), (np.int16, "int16", False), (np.int32, "int32", False), (np.int64, "int64", False),
    (np.uint8, "uint8", False), (np.uint16, "uint16", False), (np.uint32, "uint32", False),
    (np.uint64, "uint64", False),
    (np.float16, "half", False), (np.float32, "single", False), (np.float64, "double", False),
    (np.complex64, "single", True), (np.complex128, "double", True),
]
SERVED = {"uint8", "uint16", "single", "double"}


@pytest.mark.parametrize("dtype, host_class, is_complex", HOST_CLASSES)
def test_dtype_reaches_the_host_as_its_class(dtype, host_class, is_complex):
    image = np.ones((2, 3), dtype=dtype)
    view = _native.host_view(_lending.Lent(image, elementwise=True).record)
    assert view == (host_class, [3, 2], is_complex)

    curve = sqrt_curve(256)
    if is_complex:
        with pytest.raises(tonelut.Error) as raised:
            tonelut.apply(image, curve)
        assert raised.value.identifier == "pixkit:tonelut:inputImageMustBeReal"
    elif host_class in SERVED:
        image = random_image(dtype, (5, 7))
        result = tonelut.apply(image, curve)
        assert result.dtype == dtype and result.shape == (5, 7)
        np.testing.assert_array_equal(result, mapped(image, curve))
    else:
        with pytest.raises(tonelut.Error) as raised:
            tonelut.apply(image, curve)
        assert raised.value.identifier == "pixkit:tonelut:unsupportedInputClass"


def test_complex_parts_are_stored_as_separate_planes():
    values = np.array([[1 + 2j, 3 - 4j]], dtype=np.complex128)
    record = _lending.Lent(values, elementwise=True).record
    np.testing.assert_array_equal(record[2], values.real)
    np.testing.assert_array_equal(record[3], values.imag)


@pytest.mark.parametrize("value", [
    np.array([object()]),
    np.array(["text"]),
    np.array([b"bytes"]),
    np.array(["2024-01-01"], dtype="datetime64[D]"),
    np.array([1], dtype="timedelta64[s]"),
    np.zeros(2, dtype=[("x", np.uint8), ("y", np.float64)]),
    np.zeros(2, dtype="V4"),
    np.zeros(2, dtype=np.longdouble),
])
def test_dtypes_the_host_cannot_hold_are_refused_by_name(value, module_not_called):
    for arguments in ((value, sqrt_curve(2)), (np.zeros(2, np.uint8), value)):
        with pytest.raises(TypeError, match=re.escape(str(value.dtype))):
            tonelut.apply(*arguments)
    with pytest.raises(TypeError):
        tonelut.call(np.zeros(1), value)


@pytest.mark.parametrize("image, curve, expected", [
    (0.25, [0.0, 1.0], 0.0),
    (0.75, [0.0, 1.0], 1.0),
    ([0.0, 1.0], [[0.0], [0.5], [1.0]], [0.0, 1.0]),
    ([[0.5]], (0.0, 0.25, 1.0), [[0.25]]),
])
def test_scalars_and_lists_go_through_asarray(image, curve, expected):
    result = tonelut.apply(image, curve)
    np.testing.assert_array_equal(result, expected)
    assert result.shape == np.shape(expected) and result.dtype == np.float64
