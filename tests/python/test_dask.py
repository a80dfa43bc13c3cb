"""tonelut.dask and python3 -m tonelut map: block by block results against
tonelut.apply of the whole array, on the local scheduler and on clusters
of two worker processes that each test starts and stops itself."""

import contextlib
import faulthandler
import os
import signal
import subprocess
import sys
import time
import warnings

import numpy
import pytest

import dask
import dask.array as da
import zarr

import tonelut
import tonelut.dask

# Bound of every wait on a cluster; the watchdog below ends a test that
# still hangs past a few of them.
WAIT = 60


def same_bits(a, b):
    a, b = numpy.asarray(a), numpy.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def image_of(dtype, shape, seed=7):
    """Every value the class can hold, or for floats values across [0, 1]
    with both ends, outside values and NaN."""
    rng = numpy.random.default_rng(seed)
    dtype = numpy.dtype(dtype)
    if dtype.kind == "u":
        native = dtype.newbyteorder("=")
        return rng.integers(0, numpy.iinfo(native).max, size=shape, endpoint=True, dtype=native).astype(dtype)
    values = rng.uniform(-0.1, 1.1, size=shape).astype(dtype)
    values.flat[:4] = [0.0, 1.0, numpy.nan, numpy.inf]
    return values


CURVE = tonelut.curves.gamma(0.6, n=4097)

CASES = [
    # dtype, shape, chunks
    ("uint8", (37, 53), (10, 17)),
    ("uint16", (64, 41), (64, 7)),
    ("float32", (29, 31), (8, 31)),
    ("float64", (50, 3), (13, 2)),
    (">u2", (33, 20), (8, 20)),
    ("uint16", (9, 10, 11), (4, 3, 5)),
    ("float32", (7, 6, 5), (2, 4, 3)),
]


@pytest.mark.parametrize("dtype, shape, chunks", CASES)
def test_apply_matches_the_module_on_the_whole_array(dtype, shape, chunks):
    image = image_of(dtype, shape)
    lazy = tonelut.dask.apply(da.from_array(image, chunks=chunks), CURVE)
    assert lazy.chunks == da.from_array(image, chunks=chunks).chunks and lazy.dtype == image.dtype.newbyteorder("=")
    with dask.config.set(scheduler="threads"):
        assert same_bits(lazy.compute(), tonelut.apply(image, CURVE))


def test_the_curve_is_one_key_of_the_graph():
    curve = numpy.linspace(1, 0, 65536)
    lazy = tonelut.dask.apply(da.zeros((40, 40), dtype="uint16", chunks=(10, 10)), curve)
    graph = dict(lazy.__dask_graph__())
    holding_curve = [key for key, value in graph.items() if isinstance(value, numpy.ndarray) and value.size == curve.size]
    assert len(holding_curve) == 1
    # Each block's task names the curve's key instead of carrying a copy.
    assert sum(repr(task).count(holding_curve[0]) for task in graph.values()) == 16


def test_a_complex_curve_warns_once_up_front_and_maps_by_its_real_part():
    image = image_of("uint8", (30, 30))
    curve = numpy.linspace(0, 1, 256) + 0.5j
    with pytest.warns(tonelut.ToneLutWarning, match="imaginaryPartOfTransformArrayIgnored"):
        lazy = tonelut.dask.apply(da.from_array(image, chunks=(7, 9)), curve)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        computed = lazy.compute(scheduler="threads")
    assert same_bits(computed, tonelut.apply(image, curve.real.copy()))


@pytest.mark.parametrize("dtype, n", [("uint8", 256), ("uint16", 4096), ("uint16", 1), ("float64", 1000), ("float32", 256),
                                      ("uint16", None), ("float32", None)])
def test_equalize_matches_the_module_curve_of_the_computed_array(dtype, n):
    image = image_of(dtype, (45, 38), seed=n)
    lazy = tonelut.dask.equalize(da.from_array(image, chunks=(11, 9)), n)
    with dask.config.set(scheduler="threads"):
        assert same_bits(lazy.compute(), tonelut.apply(image, tonelut.curves.equalize(image, n)))


def unreadable(shape, dtype, chunks):
    """A dask array whose every block fails the test if it is ever read."""

    def read(block_info=None):
        raise AssertionError("a block was read")

    return da.map_blocks(read, chunks=da.core.normalize_chunks(chunks, shape), dtype=dtype, meta=numpy.empty((0, 0), dtype))


@pytest.mark.parametrize(
    "dtype, curve, identifier",
    [
        ("uint16", numpy.linspace(0, 1, 256, dtype=numpy.float32), "trasformArrayMustBeDouble"),
        ("uint16", numpy.empty((0, 1)), "emptyTransformArray"),
        ("float64", numpy.array([0.0, 1.5]), "outOfRangeElementsOfTransformArray"),
        ("uint8", numpy.array([numpy.nan, -0.25]), "outOfRangeElementsOfTransformArray"),
        ("int32", numpy.linspace(0, 1, 256), "unsupportedInputClass"),
        ("int16", numpy.linspace(0, 1, 256), "unsupportedInputClass"),
    ],
)
def test_refused_curves_and_classes_fail_before_any_block_is_read(dtype, curve, identifier):
    with pytest.raises(tonelut.Error) as raised:
        tonelut.dask.apply(unreadable((40, 40), dtype, (10, 10)), curve)
    assert raised.value.identifier == "pixkit:tonelut:" + identifier


@pytest.mark.parametrize("dtype", ["int32", "bool", "complex128", "complex64", "float16"])
def test_equalize_refuses_what_the_module_refuses_as_curves_equalize_does(dtype):
    with pytest.raises(Exception) as in_memory:
        tonelut.curves.equalize(numpy.zeros((4, 4), dtype))
    with pytest.raises(Exception) as lazily:
        tonelut.dask.equalize(unreadable((40, 40), dtype, (10, 10)), 256)
    assert type(lazily.value) is type(in_memory.value) is (TypeError if dtype.startswith("complex") else ValueError)
    assert str(lazily.value) == str(in_memory.value)


def test_equalize_refuses_a_class_without_levels_before_any_block_is_read():
    with pytest.raises((TypeError, ValueError)):
        tonelut.dask.equalize(unreadable((40, 40), "int32", (10, 10)), 256)
    with pytest.raises(ValueError):
        tonelut.dask.equalize(unreadable((40, 40), "uint8", (10, 10)), 0)


@contextlib.contextmanager
def bounded(seconds):
    """Ends the whole test process, with every thread's stack printed, if
    the block runs past `seconds`: a hung cluster must not hang the suite."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


@contextlib.contextmanager
def two_worker_cluster():
    from distributed import Client, LocalCluster

    with bounded(4 * WAIT), LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", memory_limit="1GiB"
    ) as cluster, Client(cluster, timeout=WAIT) as client:
        client.register_worker_plugin(tonelut.dask.ShareCores())
        yield client


def zarr_on_disk(path, image, chunks):
    target = zarr.open_array(str(path), mode="w", shape=image.shape, chunks=chunks, dtype=image.dtype)
    target[...] = image
    return str(path)


def old_array(path):
    """An existing Zarr array at `path`, for a run given --overwrite."""
    zarr_on_disk(path, numpy.full((3, 3), 5, numpy.uint8), (3, 3))
    zarr.open_array(str(path), mode="r+").attrs["old"] = True
    return path


def is_old_array(path):
    old = zarr.open_array(str(path), mode="r")
    return old.attrs.asdict() == {"old": True} and same_bits(old[...], numpy.full((3, 3), 5, numpy.uint8))


def run_map(*arguments):
    # An unreachable scheduler is given up on after a second, not Dask's 30.
    environment = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
    return subprocess.run(
        [sys.executable, "-m", "tonelut", "map", *arguments], capture_output=True, text=True, timeout=2 * WAIT,
        env=environment,
    )


def test_cluster_maps_and_equalizes_a_zarr_array_on_disk(tmp_path):
    image = image_of("uint16", (300, 200))
    source = zarr_on_disk(tmp_path / "in.zarr", image, (64, 50))
    with two_worker_cluster() as client:
        # Each worker lets TBB run only its own single thread.
        assert set(client.run(lambda: tonelut._dask_support.thread_limit()).values()) == {1}
        array = da.from_zarr(source)
        mapped = client.compute(tonelut.dask.apply(array, CURVE)).result(timeout=WAIT)
        assert same_bits(mapped, tonelut.apply(image, CURVE))
        equalized = client.compute(tonelut.dask.equalize(array, 4096)).result(timeout=WAIT)
        assert same_bits(equalized, tonelut.apply(image, tonelut.curves.equalize(image, 4096)))

        done = run_map("--scheduler", client.scheduler.address, source, "equalize:1024", str(tmp_path / "out.zarr"))
        assert done.returncode == 0, done.stderr
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert written.chunks == (64, 50) and written.dtype == image.dtype
    assert same_bits(written[...], tonelut.apply(image, tonelut.curves.equalize(image, 1024)))
    assert sorted(os.listdir(tmp_path)) == ["in.zarr", "out.zarr"]


def test_a_killed_worker_costs_no_exactness():
    from distributed import as_completed, futures_of

    image = image_of("uint8", (600, 600))
    with two_worker_cluster() as client:
        # Many small blocks, so that the run is still going when a quarter
        # of them is done.
        mapped = client.persist(tonelut.dask.apply(da.from_array(image, chunks=(15, 15)), CURVE))
        futures = futures_of(mapped)
        for done, _ in enumerate(as_completed(futures)):
            if done == len(futures) // 4:
                break
        # Kill the worker process holding the most results, without
        # warning; its nanny starts a new one, and the scheduler computes
        # the lost blocks and the rest again on the workers it has.
        holdings = client.has_what()
        victim = max(holdings, key=lambda address: len(holdings[address]))
        pid = client.run(os.getpid, workers=[victim])[victim]
        os.kill(pid, signal.SIGKILL)
        assert same_bits(client.compute(mapped).result(timeout=WAIT), tonelut.apply(image, CURVE))


@pytest.mark.parametrize("chunk_bytes, most_tasks", [(numpy.int64(32 * 2**20), 4), (2**30, 1), (1000, None)])
def test_local_workers_run_only_as_many_chunks_as_fit_half_their_memory(chunk_bytes, most_tasks):
    from tonelut.__main__ import local_cluster_options

    options, share = local_cluster_options(2, "1GiB", chunk_bytes)
    assert share == max(1, len(os.sched_getaffinity(0)) // 2)
    # Plain ints: Dask's messages cannot carry numpy integers.
    assert type(options["threads_per_worker"]) is int and type(options["memory_limit"]) is int
    assert options["threads_per_worker"] == min(share, most_tasks or share)


def test_map_command_on_a_local_cluster(tmp_path):
    image = image_of("float32", (120, 90))
    source = zarr_on_disk(tmp_path / "in.zarr", image, (50, 40))
    output = old_array(tmp_path / "out.zarr")

    with bounded(4 * WAIT):
        done = run_map("--overwrite", "--workers", "2", "--memory-limit", "512MiB", source, "gamma:2:65536", str(output))
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"tonelut: wrote {output}: float32 120x90 in 9 chunks of 50x40, 42.19 kiB in " + \
        done.stderr.split(" in ")[-1] and done.stderr.endswith("/s)\n"), done.stderr
    written = zarr.open_array(str(output), mode="r")
    assert written.chunks == (50, 40) and written.dtype == image.dtype and not written.attrs.asdict()
    expected = tonelut.apply(image, tonelut.curves.gamma(2, n=65536))
    assert same_bits(written[...], expected)
    assert sorted(os.listdir(tmp_path)) == ["in.zarr", "out.zarr"]


@pytest.mark.parametrize(
    "dtype, arguments, status, message",
    [
        ("uint8", ["gamma:-1"], 2, "tonelut: gamma:-1: "),
        ("uint8", ["sharpen:2"], 2, "tonelut: sharpen:2: not a curve"),
        ("uint8", ["missing.npy"], 2, "tonelut: missing.npy: cannot read the curve"),
        ("uint8", ["missing.txt"], 2, "tonelut: missing.txt: "),
        ("uint8", ["--workers", "0", "invert"], 2, "tonelut: --workers: "),
        ("uint8", ["--memory-limit", "lots", "invert"], 2, "tonelut: --memory-limit: "),
        ("uint8", ["--scheduler", "tcp://127.0.0.1:1", "--workers", "2", "invert"], 2, "tonelut: --scheduler: "),
        ("uint8", ["--scheduler", "tcp://127.0.0.1:1", "invert"], 2, "tonelut: --scheduler: cannot reach"),
        ("int32", ["invert"], 1, "error: pixkit:tonelut:unsupportedInputClass: "),
        ("int32", ["equalize"], 2, "tonelut: "),
    ],
)
def test_map_command_refusals_leave_output_as_it_was(tmp_path, dtype, arguments, status, message):
    source = zarr_on_disk(tmp_path / "in.zarr", numpy.zeros((8, 8), dtype=dtype), (4, 4))
    output = old_array(tmp_path / "out.zarr")
    *options, curve = arguments
    with bounded(4 * WAIT):
        done = run_map("--overwrite", *options, source, curve, str(output))
    assert done.returncode == status and done.stderr.startswith(message), done.stderr
    assert is_old_array(output) and sorted(os.listdir(tmp_path)) == ["in.zarr", "out.zarr"]


def test_a_terminated_map_command_leaves_output_as_it_was(tmp_path):
    # Many chunks, so that the run is still writing when it is stopped.
    source = zarr_on_disk(tmp_path / "in.zarr", numpy.full((3000, 3000), 7, dtype=numpy.uint16), (75, 75))
    output = old_array(tmp_path / "out.zarr")
    environment = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
    with bounded(4 * WAIT):
        run = subprocess.Popen([sys.executable, "-m", "tonelut", "map", "--overwrite", "--workers", "2", source, "invert",
                                str(output)],
                               env=environment, stderr=subprocess.PIPE, text=True)
        while not any(".partial-" in name for name in os.listdir(tmp_path)):
            assert run.poll() is None, run.stderr.read()
            time.sleep(0.01)
        run.send_signal(signal.SIGTERM)
        assert run.wait(timeout=WAIT) == 128 + signal.SIGTERM, run.stderr.read()
    assert is_old_array(output) and sorted(os.listdir(tmp_path)) == ["in.zarr", "out.zarr"]


def test_a_map_command_failing_mid_job_names_its_input_and_leaves_output_as_it_was(tmp_path):
    source = zarr_on_disk(tmp_path / "in.zarr", numpy.arange(64 * 64, dtype=numpy.uint16).reshape(64, 64), (16, 16))
    (tmp_path / "in.zarr" / "2.1").write_bytes(b"not a compressed chunk")
    output = old_array(tmp_path / "out.zarr")
    with bounded(4 * WAIT):
        done = run_map("--overwrite", "--workers", "1", source, "invert:65536", str(output))
    assert done.returncode == 2 and done.stderr.splitlines()[-1].startswith(f"tonelut: {source}: the job failed"), done.stderr
    assert is_old_array(output) and sorted(os.listdir(tmp_path)) == ["in.zarr", "out.zarr"]


def test_map_command_names_a_missing_input(tmp_path):
    done = run_map(str(tmp_path / "none.zarr"), "invert", str(tmp_path / "out.zarr"))
    assert done.returncode == 2 and "none.zarr: no such file or directory" in done.stderr
    assert not (tmp_path / "out.zarr").exists()


def test_map_command_help_lists_every_curve_form_kahost_takes():
    # One table makes both helps: a kind added to kahost is listed here too.
    # (argparse wraps lines at hyphens too: compared without white space.)
    shown = "".join(run_map("--help").stdout.split())
    for kind, name, usage, _ in tonelut.curves.kinds():
        if kind != "image" or name == "equalize":
            assert "".join(usage.split()) in shown, name


def test_map_command_takes_a_text_curve_file_as_kahost_does(tmp_path):
    from tonelut.__main__ import CommandFailure, _curve_from

    (tmp_path / "curve.csv").write_text("0,\n0.25\n0.5\n1\n")
    curve, levels = _curve_from(str(tmp_path / "curve.csv"))
    assert levels is None and curve.ravel().tolist() == [0, 0.25, 0.5, 1]
    (tmp_path / "bad.txt").write_text("0 nan")
    with pytest.raises(CommandFailure, match=r"bad.txt.*value 2 must be a finite number, not 'nan'"):
        _curve_from(str(tmp_path / "bad.txt"))


KAHOST = os.path.join(os.path.dirname(os.path.realpath(os.path.join(os.path.dirname(tonelut.__file__), "tonelut.kax"))),
                      "kahost")


def kahost_call(folder, image, curve, options=()):
    """kahost call's output for `image` through `curve`; the calling test is
    skipped where the build has no command line (TONELUT_BUILD_CLI=OFF)."""
    if not os.access(KAHOST, os.X_OK):
        pytest.skip("kahost is not built here (TONELUT_BUILD_CLI=OFF)")
    numpy.save(os.path.join(folder, "kahost-in.npy"), image)
    result = os.path.join(folder, "kahost-out.npy")
    subprocess.run([KAHOST, "call", *options, "-o", result, "tonelut", os.path.join(folder, "kahost-in.npy"), curve],
                   check=True, capture_output=True, timeout=WAIT)
    return numpy.load(result)


def twelve_bit_scan(shape=(60, 70)):
    """A 12-bit scan in uint16: most values in [0, 4095], a few above, which
    read the curve's last element."""
    scan = numpy.random.default_rng(21).integers(0, 4096, shape, dtype=numpy.uint16)
    scan.flat[:3] = [4095, 4096, 65535]
    return scan


@pytest.mark.parametrize("lazy, spec", [
    # A curve of 2**12 elements, defined on [0, 4095].
    (lambda array: tonelut.dask.apply(array, tonelut.curves.gamma(0.5, n=4096), bits=12), "gamma:0.5"),
    (lambda array: tonelut.dask.apply(array, tonelut.curves.levels(0.1, 0.9, n=1000), bits=12), "levels:0.1,0.9:1000"),
    (lambda array: tonelut.dask.equalize(array, bits=12), "equalize"),
    (lambda array: tonelut.dask.equalize(array, 300, bits=12), "equalize:300"),
], ids=["gamma", "levels-1000", "equalize", "equalize-300"])
def test_bits_map_as_kahost_call_bits_does(tmp_path, lazy, spec):
    scan = twelve_bit_scan()
    with dask.config.set(scheduler="threads"):
        mapped = lazy(da.from_array(scan, chunks=(16, 20))).compute()
    assert same_bits(mapped, kahost_call(str(tmp_path), scan, spec, ["--bits", "12"]))
