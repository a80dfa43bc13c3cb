"""Ten thousand calls leave no host array and no memory behind."""
import os

import numpy as np

import tonelut
from tonelut import _native
from reference import random_image, sqrt_curve

IMAGE = random_image(np.uint16, (64, 64))
CURVE = sqrt_curve(256)
OUT = np.empty_like(IMAGE)


def refused(call):
    try:
        call()
    except tonelut.Error:
        return
    raise AssertionError("expected a module error")


# Every path through the bridge: lent, copied, into out, curves, errors.
CALLS = [
    lambda: tonelut.apply(IMAGE, CURVE),
    lambda: tonelut.apply(IMAGE, CURVE, out=OUT),
    lambda: tonelut.apply(IMAGE[::2], CURVE),
    lambda: tonelut.curves.equalize(IMAGE, 16),
    lambda: refused(lambda: tonelut.apply(IMAGE, [0.0, 2.0])),
    lambda: refused(lambda: tonelut.call(IMAGE.view(np.int16), CURVE)),
]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_ten_thousand_calls_free_every_host_array_and_keep_memory_flat():
    for k in range(600):
        CALLS[k % len(CALLS)]()
    alive = _native.arrays_alive()
    resident = resident_bytes()
    for k in range(10_000):
        CALLS[k % len(CALLS)]()
    assert _native.arrays_alive() == alive
    if os.environ.get("TONELUT_SANITIZED"):
        return  # AddressSanitizer holds freed memory in quarantine by design.
    # Keeping even one 8 KiB result in six calls would be 13 MiB here.
    assert resident_bytes() - resident < 4 * 2**20
