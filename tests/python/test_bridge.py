"""What the native bridge promises its callers: other Python threads run
while the module maps, an out= is the very output the module writes, and a
lent plane that cannot be read as its record claims is refused."""
import os
import sys
import threading

import numpy as np
import pytest

import tonelut
from tonelut import _native
from tonelut._lending import Lent
from reference import mapped, random_image, sqrt_curve

CURVE = sqrt_curve(65536)


def spins_of_another_thread_during(work, times=1):
    """How often a second Python thread goes round a loop while this one
    runs ``work``, up to ``times`` times until the loop has moved. A thread
    waiting for the GIL asks for it only once the switch interval has
    passed: with a second, work that holds the GIL for less lets the loop
    run not at all, and work that releases it lets the loop run until this
    thread has the GIL back. (A loaded machine may wake the loop's thread
    only after one call has ended, hence the repeats.)"""
    count, stop, started = [0], [False], threading.Event()

    def spin():
        started.set()
        while not stop[0]:
            count[0] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    thread = threading.Thread(target=spin)
    try:
        thread.start()
        started.wait()
        before = count[0]
        for _ in range(times):
            work()
            if count[0] != before:
                break
        return count[0] - before
    finally:
        stop[0] = True
        thread.join()
        sys.setswitchinterval(interval)


def test_other_threads_run_while_the_module_maps():
    image = random_image(np.uint16, (4096, 2048))
    released = spins_of_another_thread_during(lambda: tonelut.apply(image, CURVE), times=20)
    # The control: a copy of the same bytes that holds the GIL throughout.
    held = spins_of_another_thread_during(lambda: bytes(memoryview(image)))
    assert released > 10 * held + 1000, f"{released} spins during the call, {held} during a copy holding the GIL"


def test_out_is_the_output_the_module_writes():
    image = random_image(np.uint16, (300, 200))
    out = np.zeros_like(image)
    inputs = [Lent(image, elementwise=True).record, Lent(CURVE, elementwise=False).record]
    output, into_out, warnings, error = tonelut.loaded_module().call(inputs, 1, Lent(out, elementwise=True).record)
    # No array of the host's own comes back: the module wrote into out.
    assert (output, into_out, warnings, error) == (None, True, [], None)
    np.testing.assert_array_equal(out, mapped(image, CURVE))


def memory_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


@pytest.mark.skipif(bool(os.environ.get("TONELUT_SANITIZED")), reason="the sanitizers hold freed memory back")
def test_a_call_into_out_holds_no_second_image():
    image = random_image(np.uint16, (4096, 4096))
    out = np.zeros_like(image)
    tonelut.apply(image, CURVE, out=out)  # TBB's workers and this thread's tables set up
    resident = memory_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak starts again from what is resident now
    assert tonelut.apply(image, CURVE, out=out) is out
    grown = memory_kib("VmHWM") - resident
    # A second image would be 32 MiB; half of it is far above the noise.
    assert grown < image.nbytes // 2 // 1024, f"peak grew by {grown} KiB for a {image.nbytes // 1024} KiB image"
    np.testing.assert_array_equal(out, mapped(image, CURVE))


GOOD = ("uint8", [4, 4], np.zeros(16, np.uint8), None)
STRIDED = np.zeros((4, 8), np.uint8)[:, ::2]
SHORT = np.zeros(15, np.uint8)


@pytest.mark.parametrize("record, message", [
    pytest.param(("uint8", [4, 4], STRIDED, None), "contiguous", id="strided"),
    pytest.param(("uint8", [4, 4], SHORT, None), "element count", id="short"),
    pytest.param(("uint8", [4, 4], np.zeros(16, np.uint8), SHORT), "element count", id="shortImaginary"),
])
@pytest.mark.parametrize("entry", ["host_view", "input", "out"])
def test_a_lent_plane_unlike_its_record_is_refused(record, message, entry):
    module = tonelut.loaded_module()
    curve = Lent(CURVE, elementwise=False).record
    lend = {
        "host_view": lambda: _native.host_view(record),
        "input": lambda: module.call([record, curve], 1, None),
        "out": lambda: module.call([GOOD, curve], 1, record),
    }[entry]
    with pytest.raises(ValueError, match=message):
        lend()
