"""Calls from a thread with a 64 KiB stack, each class with the curves that
fill its longest tables, exact."""
import threading

import numpy as np
import pytest

import tonelut
from reference import mapped, random_image, sqrt_curve


# uint16 fills its table of every pixel value's result from 2^23 elements
# on; single rounds a curve of up to 65536 elements to floats.
@pytest.mark.parametrize("dtype, length, shape", [
    (np.uint8, 65536, (1024, 1024)),
    (np.uint16, 65536, (4096, 2048)),
    (np.uint16, 100001, (4096, 2048)),
    (np.float64, 2**20, (1024, 1024)),
    (np.float32, 65536, (1024, 1024)),
    (np.float32, 2**20, (1024, 1024)),
])
def test_a_call_on_a_small_stack_is_exact(dtype, length, shape):
    image = random_image(dtype, shape)
    curve = sqrt_curve(length) ** 1.5
    results = []
    previous = threading.stack_size(65536)
    try:
        thread = threading.Thread(target=lambda: results.append(tonelut.apply(image, curve)))
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join(timeout=60)
    assert len(results) == 1
    np.testing.assert_array_equal(results[0], mapped(image, curve))
