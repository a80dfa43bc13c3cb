"""Every check of the module, its warning, and the host's refusals, as
Python sees them."""
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tonelut
from reference import mapped, sqrt_curve

IMAGE = np.arange(12, dtype=np.uint8).reshape(3, 4)
CURVE = sqrt_curve(256)


def module_error(*arrays, nargout=1):
    with pytest.raises(tonelut.Error) as raised:
        tonelut.call(*arrays, nargout=nargout)
    return raised.value.identifier


@pytest.mark.parametrize("arrays, nargout, name", [
    ((), 1, "invalidInputArgs"),
    ((IMAGE,), 5, "invalidInputArgs"),
    ((IMAGE, CURVE, CURVE), 1, "invalidInputArgs"),
    ((IMAGE, CURVE), 2, "tooManyOutputArgs"),
    ((IMAGE.astype(np.complex64), CURVE.astype(np.float32)), 1, "inputImageMustBeReal"),
    ((IMAGE, CURVE.astype(np.float32)), 1, "trasformArrayMustBeDouble"),
    ((IMAGE, np.empty(0, np.float32)), 1, "trasformArrayMustBeDouble"),
    ((IMAGE, np.empty((0, 0))), 1, "emptyTransformArray"),
    ((IMAGE, [0.0, 1.5]), 1, "outOfRangeElementsOfTransformArray"),
    ((IMAGE, [-1e-300, 1.0]), 1, "outOfRangeElementsOfTransformArray"),
    ((IMAGE, [0.0, np.inf]), 1, "outOfRangeElementsOfTransformArray"),
    ((IMAGE, [-np.inf, 0.0]), 1, "outOfRangeElementsOfTransformArray"),
    ((IMAGE, [0.0, np.nextafter(1.0, 2.0)]), 1, "outOfRangeElementsOfTransformArray"),
    ((IMAGE.astype(np.int32), CURVE), 1, "unsupportedInputClass"),
])
def test_every_module_error_is_raised_as_tonelut_error(arrays, nargout, name):
    assert module_error(*arrays, nargout=nargout) == f"pixkit:tonelut:{name}"


def test_error_carries_identifier_and_text():
    with pytest.raises(tonelut.Error) as raised:
        tonelut.apply(IMAGE, [2.0])
    error = raised.value
    assert error.identifier == "pixkit:tonelut:outOfRangeElementsOfTransformArray"
    assert error.text and str(error) == f"{error.identifier}: {error.text}"
    assert isinstance(error, Exception)


@pytest.mark.parametrize("curve", [[0.0, 1.0], [-0.0, 1.0], [0.0, np.nan, 1.0], [0.5]])
@pytest.mark.parametrize("nargout", [1, 0, -3])
def test_edge_values_and_output_counts_are_accepted(curve, nargout):
    np.testing.assert_array_equal(tonelut.call(IMAGE, curve, nargout=nargout), mapped(IMAGE, curve))


def test_imaginary_part_of_the_curve_is_ignored_with_one_warning():
    curve = (CURVE + 0.5j).astype(np.complex128)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = tonelut.apply(IMAGE, curve)
    assert [w.category for w in caught] == [tonelut.ToneLutWarning]
    warning = caught[0].message
    assert warning.identifier == "pixkit:tonelut:imaginaryPartOfTransformArrayIgnored"
    assert str(warning) == f"{warning.identifier}: {warning.text}"
    assert caught[0].filename == __file__
    np.testing.assert_array_equal(result, mapped(IMAGE, CURVE))


def test_the_warning_comes_before_a_later_error():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(tonelut.Error) as raised:
            tonelut.apply(IMAGE, np.array([0.0, 2.0 + 1j]))
    assert [w.message.identifier for w in caught] == ["pixkit:tonelut:imaginaryPartOfTransformArrayIgnored"]
    assert raised.value.identifier == "pixkit:tonelut:outOfRangeElementsOfTransformArray"


def test_warnings_can_be_turned_into_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error", tonelut.ToneLutWarning)
        with pytest.raises(tonelut.ToneLutWarning):
            tonelut.apply(IMAGE, CURVE + 0j)


@pytest.mark.parametrize("nargout, error", [(1.0, TypeError), ("1", TypeError), (2**31, ValueError),
                                            (-2**31 - 1, ValueError)])
def test_output_counts_that_are_not_32_bit_integers_are_refused(nargout, error, module_not_called):
    with pytest.raises(error):
        tonelut.call(IMAGE, CURVE, nargout=nargout)


def test_the_hosts_own_refusal_is_an_error_too():
    assert module_error(IMAGE, CURVE, nargout=2**31 - 1) == "kahost:loader:tooManyOutputs"


@pytest.mark.skipif(bool(os.environ.get("TONELUT_SANITIZED")), reason="the sanitizers reserve the address space")
def test_no_memory_for_the_result_is_a_memory_error_and_leaks_nothing():
    script = """if True:
        import resource, numpy as np, tonelut
        from tonelut import _native
        import time
        tonelut.apply(np.zeros((1000, 1000), np.uint8), [0.5])
        # TBB starts its workers one after another, after the call that asked
        # for them has returned; one still being started once the limit is
        # lowered would fail inside TBB, where nothing can catch it. Wait
        # until the thread count has settled.
        def threads():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
        steady, last, deadline = 0, threads(), time.monotonic() + 10
        while steady < 5 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = threads()
            steady, last = (steady + 1 if now == last else 0), now
        image = np.zeros((16384, 16384), np.uint8)
        alive = _native.arrays_alive()
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            tonelut.apply(image, [0.5])
        except MemoryError as error:
            print(error)
        print(_native.arrays_alive() == alive)
    """
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "kahost:array:outOfMemory: Out of memory: cannot allocate 268435456 bytes.", "True"]


def test_the_module_file_can_be_chosen_and_a_bad_one_is_named():
    missing = "/nonexistent/elsewhere.kax"
    script = "import tonelut; tonelut.apply([0.5], [0.5])"
    env = dict(os.environ, TONELUT_MODULE=missing)
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    assert "OSError" in run.stderr and missing in run.stderr

    beside = os.path.realpath(os.path.join(os.path.dirname(tonelut.__file__), "tonelut.kax"))
    script = "import tonelut; print(tonelut.apply([0.25], [0.0, 0.5, 1.0])[0])"
    run = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, TONELUT_MODULE=beside),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "0.5"


@pytest.mark.parametrize("dtype, on_nan", [(np.uint8, 0), (np.uint16, 0), (np.float32, np.nan), (np.float64, np.nan)])
def test_apply_hands_a_nan_element_to_the_module_as_it_is(dtype, on_nan):
    # Pixels 0, middle and top of each class read elements 0, 1 and 2.
    top = np.iinfo(dtype).max if np.dtype(dtype).kind == "u" else 1.0
    image = np.array([0, top // 2 if np.dtype(dtype).kind == "u" else 0.5, top], dtype)
    result = tonelut.apply(image, np.array([0.0, np.nan, 1.0]))
    np.testing.assert_array_equal(result, np.array([0, on_nan, top], dtype))
