"""python3 -m tonelut map: what OUTPUT may be, options refused before
anything starts, and a cluster whose workers die. Cluster tests start
their own scheduler and worker processes and end them, bounded in time."""

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import numpy
import pytest
import zarr

import tonelut
from test_dask import (bounded, image_of, is_old_array, kahost_call, old_array, same_bits, twelve_bit_scan,
                       zarr_on_disk)

# Bound of each run; every cluster wait inside is far shorter.
RUN = 90


def run_map(*arguments, timeout=RUN):
    return subprocess.run([sys.executable, "-m", "tonelut", "map", *arguments], capture_output=True, text=True,
                          timeout=timeout)


def group_with_array(path):
    group = zarr.open_group(str(path), mode="w")
    group.create_dataset("a", data=numpy.arange(16, dtype=numpy.uint8).reshape(4, 4), chunks=(2, 2))
    group.create_dataset("b", data=numpy.ones((2, 2), numpy.uint8))
    return path


def tree_of(path):
    """Every file under `path` with its bytes, to show nothing changed."""
    found = {}
    for folder, _, files in os.walk(path):
        for name in files:
            file = os.path.join(folder, name)
            with open(file, "rb") as f:
                found[os.path.relpath(file, path)] = f.read()
    return found


def existing_dir(tmp):
    (tmp / "precious").mkdir()
    (tmp / "precious" / "thesis.tex").write_text("years of work")
    return tmp / "precious"


def existing_file(tmp):
    (tmp / "notes.txt").write_text("keep me")
    return tmp / "notes.txt"


def existing_group(tmp):
    return group_with_array(tmp / "other.zarr")


def link_to_input(tmp):
    os.symlink(tmp / "grp.zarr" / "a", tmp / "link.zarr")
    return tmp / "link.zarr"


# Each row: how OUTPUT is made (from the test's folder, which holds the
# group grp.zarr with arrays a and b, INPUT being grp.zarr/a), the options,
# and the start of the message.
@pytest.mark.parametrize("make_output, options, message", [
    (existing_dir, [], "exists; give --overwrite"),
    (existing_dir, ["--overwrite"], "is a directory, not a Zarr array"),
    (existing_file, [], "exists; give --overwrite"),
    (existing_file, ["--overwrite"], "is a file, not a Zarr array"),
    (existing_group, ["--overwrite"], "is a Zarr group, not an array"),
    (lambda tmp: tmp / "grp.zarr", ["--overwrite"], "holds INPUT"),
    (lambda tmp: tmp / "grp.zarr" / "a" / "inner.zarr", ["--overwrite"], "is inside INPUT"),
    (lambda tmp: tmp / "grp.zarr" / "a", ["--overwrite"], "is INPUT"),
    (link_to_input, ["--overwrite"], "is INPUT"),
    (lambda tmp: tmp / "none" / "out.zarr", [], "its folder does not exist"),
], ids=["dir", "dir-overwrite", "file", "file-overwrite", "group", "ancestor", "descendant", "input", "symlink",
        "no-folder"])
def test_output_that_is_something_else_is_refused_and_left_as_it_was(tmp_path, make_output, options, message):
    group_with_array(tmp_path / "grp.zarr")
    output = make_output(tmp_path)
    before = tree_of(tmp_path)
    done = run_map(*options, "--workers", "1", str(tmp_path / "grp.zarr" / "a"), "invert", str(output))
    assert done.returncode == 2 and done.stderr.startswith(f"tonelut: {output}: {message}"), done.stderr
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert tree_of(tmp_path) == before


def test_overwrite_replaces_an_array_and_writes_through_a_link(tmp_path):
    image = image_of("uint8", (20, 30))
    source = zarr_on_disk(tmp_path / "in.zarr", image, (8, 8))
    old_array(tmp_path / "old.zarr")
    os.symlink("old.zarr", tmp_path / "link.zarr")
    done = run_map("--overwrite", "--workers", "1", source, "invert", str(tmp_path / "link.zarr"))
    assert done.returncode == 0, done.stderr
    assert os.path.islink(tmp_path / "link.zarr")
    written = zarr.open_array(str(tmp_path / "old.zarr"), mode="r")
    assert same_bits(written[...], tonelut.apply(image, tonelut.curves.invert()))
    assert sorted(os.listdir(tmp_path)) == ["in.zarr", "link.zarr", "old.zarr"]


def test_a_preset_of_a_gimp_store_is_chosen_by_name(tmp_path):
    store = tmp_path / "GimpCurvesConfig.settings"
    store.write_text("# settings\n" + "".join(
        f'(GimpCurvesConfig "{name}" (channel value) (curve (n-samples 2) (samples 2 {samples})))\n'
        for name, samples in [("", "0 0.5"), ("Warm", "1 0")]))
    image = image_of("uint8", (20, 30))
    source = zarr_on_disk(tmp_path / "in.zarr", image, (8, 8))
    done = run_map("--workers", "1", source, f"{store}#Warm", str(tmp_path / "out.zarr"))
    assert done.returncode == 0, done.stderr
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert same_bits(written[...], 255 - image)


@pytest.mark.parametrize("options, curve, message", [
    (["--memory-limit", "-5"], "invert", "--memory-limit: must be at least 256.00 MiB for a worker process, not '-5'"),
    (["--memory-limit", "lots"], "invert", "--memory-limit: must be a size such as 2GiB or 512MB, not 'lots'"),
    (["--memory-limit", "1MiB"], "invert", "--memory-limit: must be at least 256.00 MiB for a worker process, not '1MiB'"),
    (["--workers", "0"], "invert", "--workers: must be a whole number of at least 1, not '0'"),
    (["--workers", "two"], "invert", "--workers: must be a whole number of at least 1, not 'two'"),
    (["--workers", "100000"], "invert", "--workers: must be at most ..."),
    (["--timeout", "0"], "invert", "--timeout: must be a number of seconds above 0, not '0'"),
    (["--timeout", "nan"], "invert", "--timeout: must be a number of seconds above 0, not 'nan'"),
    (["--scheduler", "bogus"], "invert",
     "--scheduler: expected an address such as tcp://HOST:8786, not 'bogus' (missing port number in address 'bogus')"),
    (["--scheduler", "nope://host:1"], "invert",
     "--scheduler: expected an address such as tcp://HOST:8786, not 'nope://host:1' (no protocol 'nope')"),
    (["--scheduler", "tcp://127.0.0.1:99999"], "invert",
     "--scheduler: expected an address such as tcp://HOST:8786, not 'tcp://127.0.0.1:99999' (port 99999)"),
    (["--scheduler", "tcp://127.0.0.1:1"], "invert", "--scheduler: cannot reach tcp://127.0.0.1:1: Connection refused"),
    (["--workers", "2"], "sharpen:2",
     "sharpen:2: not a curve: expected gamma, linear, invert, ..."),
    (["--workers", "2"], "points:0,0/0.5,2", "points:0,0/0.5,2: the point 0.5,2 is outside [0, 1] x [0, 1]"),
    (["--workers", "2"], "stretch:1%,99%", "stretch:1%,99%: stretch needs the percentiles of the whole array, ..."),
    (["--workers", "2"], "match:ref.png", "match:ref.png: match needs the histogram of the whole array, ..."),
])
def test_bad_options_are_named_in_one_line_before_anything_starts(tmp_path, options, curve, message):
    source = zarr_on_disk(tmp_path / "in.zarr", numpy.zeros((4, 4), numpy.uint8), (2, 2))
    done = run_map(*options, source, curve, str(tmp_path / "out.zarr"))
    # A message ending in "..." gives its start: the list of curve forms grows.
    expected = f"tonelut: {message}\n"
    if message.endswith("..."):
        matches = done.stderr.startswith(expected[:-4]) and done.stderr.count("\n") == 1
    else:
        matches = done.stderr == expected
    assert done.returncode == 2 and matches, done.stderr
    assert os.listdir(tmp_path) == ["in.zarr"]


@pytest.mark.parametrize("name, values, message", [
    ("c.npy", numpy.array([0, numpy.nan, 1.0]), "element 2 of 3, at index [1], is NaN: a curve's values must lie in [0, 1]"),
    # The module reads a 2-D curve column by column: (1, 0) comes second.
    ("c.npy", numpy.array([[0, numpy.nan], [numpy.nan, 1.0]]),
     "element 2 of 4, at index [1, 0], is NaN (and 1 more): a curve's values must lie in [0, 1]"),
    ("c.txt", "0\nnan\n1\n", "line 2, column 1: value 2 must be a finite number, not 'nan'"),
], ids=["npy", "npy-2d", "txt"])
def test_a_curve_file_holding_nan_is_refused_with_its_place(tmp_path, name, values, message):
    source = zarr_on_disk(tmp_path / "in.zarr", numpy.zeros((4, 4), numpy.uint8), (2, 2))
    curve = tmp_path / name
    if isinstance(values, str):
        curve.write_text(values)
    else:
        numpy.save(curve, values)
    done = run_map("--workers", "1", source, str(curve), str(tmp_path / "out.zarr"))
    assert done.returncode == 2 and done.stderr == f"tonelut: {curve}: {message}\n", done.stderr
    assert sorted(os.listdir(tmp_path)) == sorted(["in.zarr", name])


@pytest.mark.parametrize("curve", ["gamma:0.5", "equalize", "curve.npy"])
def test_bits_map_a_12_bit_scan_as_kahost_call_bits_does(tmp_path, curve):
    scan = twelve_bit_scan()
    source = zarr_on_disk(tmp_path / "in.zarr", scan, (16, 20))
    numpy.save(tmp_path / "curve.npy", tonelut.curves.sigmoid(4, n=4096))
    if curve.endswith(".npy"):
        curve = str(tmp_path / curve)
    done = run_map("--workers", "1", "--bits", "12", source, curve, str(tmp_path / "out.zarr"))
    assert done.returncode == 0, done.stderr
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")[...]
    assert same_bits(written, kahost_call(str(tmp_path), scan, curve, ["--bits", "12"]))


@pytest.mark.parametrize("dtype, bits, message", [
    ("float32", "8", "--bits is for uint8 and uint16 arrays, whose values are levels, not float32"),
    ("uint8", "12", "--bits 12 is more than a uint8 array holds"),
])
def test_bits_that_the_array_cannot_hold_are_refused(tmp_path, dtype, bits, message):
    source = zarr_on_disk(tmp_path / "in.zarr", numpy.zeros((4, 4), dtype), (2, 2))
    done = run_map("--bits", bits, source, "invert", str(tmp_path / "out.zarr"))
    assert done.returncode == 2 and done.stderr == f"tonelut: {source}: {message}\n", done.stderr
    assert os.listdir(tmp_path) == ["in.zarr"]


# Each row: OUTPUT's name and the curve (bytes, as a shell passes them),
# the options, the exit status, and the line printed, with {out} standing
# for the test's folder.
@pytest.mark.parametrize("output, curve, options, status, line", [
    (b"out\x1b]0;owned\x07.zarr", b"invert", [], 0, "tonelut: wrote {out}/out\\x1b]0;owned\\x07.zarr: uint8 4x4 in "),
    (b"none\x1b[2J/out.zarr", b"invert", [], 2, "tonelut: {out}/none\\x1b[2J/out.zarr: its folder does not exist"),
    (b"caf\xe9/out.zarr", b"invert", [], 2, "tonelut: {out}/caf\\xe9/out.zarr: its folder does not exist"),
    (b"out.zarr", b"gamma\x1b[31m:2", [], 2, "tonelut: gamma\\x1b[31m:2: not a curve"),
    (b"out.zarr", b"gamma:2\xff", [], 2, "tonelut: gamma:2\\xff: "),
    (b"out\xff.zarr", b"invert", ["--\x1b[2J"], 2, "python3 -m tonelut: error: unrecognized arguments: --\\x1b[2J"),
], ids=["summary", "no-folder", "not-utf8", "curve", "curve-not-utf8", "usage"])
def test_names_and_text_from_outside_are_printed_escaped(tmp_path, output, curve, options, status, line):
    source = zarr_on_disk(tmp_path / "in.zarr", numpy.zeros((4, 4), numpy.uint8), (2, 2))
    folder = os.fsencode(tmp_path)
    done = subprocess.run([sys.executable, "-m", "tonelut", "map", "--workers", "1", *options, os.fsencode(source),
                           curve, folder + b"/" + output], capture_output=True, timeout=RUN)
    printed = done.stderr.decode("utf-8").splitlines()
    assert done.returncode == status and printed[-1].startswith(line.format(out=tmp_path)), printed
    assert all(ord(c) >= 0x20 for text in printed for c in text), printed


def test_no_answer_from_a_scheduler_is_given_up_on_within_the_timeout(tmp_path):
    source = zarr_on_disk(tmp_path / "in.zarr", numpy.zeros((4, 4), numpy.uint8), (2, 2))
    # A listening socket that never accepts: the connection is made, Dask's
    # handshake never answered.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        address = "tcp://127.0.0.1:%d" % silent.getsockname()[1]
        done = run_map("--timeout", "2", "--scheduler", address, source, "invert", str(tmp_path / "out.zarr"))
    assert done.returncode == 2 and done.stderr.startswith(f"tonelut: --scheduler: cannot reach {address} within ")
    waited = float(done.stderr.split(" within ")[1].split(" s")[0])
    # The wait it reports is at least the timeout and bounded; the upper
    # bound leaves room for a loaded machine.
    assert 1.5 <= waited <= 30, done.stderr
    assert os.listdir(tmp_path) == ["in.zarr"]


def scheduler_address(file, scheduler, seconds=RUN):
    """The address a scheduler started with --port 0 writes to `file` once
    it listens: it takes a free port itself, where a port probed free
    beforehand could be taken by another test's process before it binds."""
    deadline = time.monotonic() + seconds
    while True:
        # The file may be there half-written for a moment.
        with contextlib.suppress(OSError, ValueError, KeyError):
            with open(file) as f:
                return json.load(f)["address"]
        assert scheduler.poll() is None, "the scheduler ended as it started"
        assert time.monotonic() < deadline, f"the scheduler wrote no address within {seconds} s"
        time.sleep(0.05)


@contextlib.contextmanager
def cluster_of(workers, stop_after=None):
    """A scheduler and `workers` worker processes without nannies (a killed
    worker stays dead), all ended on the way out: yields the scheduler's
    address, the workers' process ids and the scheduler's process. With
    `stop_after`, each worker stops itself once it has stored that many
    blocks of a run (stop_after_stores.py)."""
    processes = []
    folder = tempfile.TemporaryDirectory(prefix="tonelut-test-cluster-")
    try:
        scheduler_file = os.path.join(folder.name, "scheduler.json")
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--scheduler-file", scheduler_file, "--dashboard-address", ":0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        address = scheduler_address(scheduler_file, processes[0])
        preload, environment = [], None
        if stop_after is not None:
            preload = ["--preload", STOP_AFTER_STORES]
            environment = dict(os.environ, STOP_AFTER_STORES=str(stop_after))
        for _ in range(workers):
            processes.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--no-nanny", "--nthreads", "1",
                 "--memory-limit", "1GiB", "--no-dashboard", *preload], env=environment,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        from distributed import Client

        with Client(address, timeout=30) as client:
            client.wait_for_workers(workers, timeout=30)
            pids = list(client.run(os.getpid).values())
        yield address, pids, processes[0]
    finally:
        for process in reversed(processes):
            process.kill()
            process.wait(timeout=30)
        folder.cleanup()


# Runs ARGV with SIGINT at its default, as a terminal's foreground job
# gets it: tests run as a shell's background job (&) inherit SIGINT
# ignored, and the command keeps ignored a signal its caller ignores.
SIGINT_AT_DEFAULT = ["-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                     "os.execv(sys.argv[1], sys.argv[1:])"]


def start_map(*arguments, env=None):
    """The command started in the background, its process id its own."""
    return subprocess.Popen([sys.executable, *SIGINT_AT_DEFAULT, sys.executable, "-m", "tonelut", "map", *arguments],
                            stderr=subprocess.PIPE, text=True, env=env)


STOP_AFTER_STORES = os.path.join(os.path.dirname(__file__), "stop_after_stores.py")


def stopping_after(count):
    """The environment of a run whose local cluster's workers stop
    themselves once each has stored `count` blocks (stop_after_stores.py),
    the workers' notes on loading it left out of what the command prints."""
    return dict(os.environ, STOP_AFTER_STORES=str(count), DASK_DISTRIBUTED__WORKER__PRELOAD=repr([STOP_AFTER_STORES]),
                DASK_LOGGING=repr({"distributed": "warning"}))


def wait_until_stopped(pids, run, folder, stored):
    """Until every worker of `pids` has stopped itself, having stored
    `stored` blocks of the run into the partial array beside `folder`."""
    deadline = time.monotonic() + RUN
    while True:
        states = [_stat(pid) for pid in pids]
        assert None not in states, "a worker ended"
        if all(state == "T" for _, state, _ in states):
            break
        assert run.poll() is None, run.stderr.read()
        assert time.monotonic() < deadline, f"the workers did not stop within {RUN} s"
        time.sleep(0.02)
    partials = [name for name in os.listdir(folder) if ".partial-" in name]
    assert len(partials) == 1, partials
    # Beside the array's metadata (.zarray, .zattrs), a file a chunk.
    chunks = [name for name in os.listdir(folder / partials[0]) if not name.startswith(".")]
    assert len(chunks) >= stored * len(pids), chunks


def test_workers_killed_one_then_all(tmp_path):
    # Many small chunks: the workers stop having written few of them.
    image = image_of("uint16", (500, 500))
    source = zarr_on_disk(tmp_path / "in.zarr", image, (20, 20))
    with bounded(4 * RUN), cluster_of(2, stop_after=20) as (address, pids, _):
        # One worker dies: the other finishes the job, exactly.
        run = start_map("--scheduler", address, source, "gamma:0.5:65536", str(tmp_path / "one.zarr"))
        wait_until_stopped(pids, run, tmp_path, 20)
        os.kill(pids[0], signal.SIGKILL)
        os.kill(pids[1], signal.SIGCONT)
        assert run.wait(timeout=RUN) == 0, run.stderr.read()
        written = zarr.open_array(str(tmp_path / "one.zarr"), mode="r")
        assert same_bits(written[...], tonelut.apply(image, tonelut.curves.gamma(0.5, 65536)))

        # The last one dies: the run ends within its timeout, saying so, and
        # leaves the old OUTPUT as it was.
        output = old_array(tmp_path / "all.zarr")
        run = start_map("--overwrite", "--timeout", "3", "--scheduler", address, source, "invert", str(output))
        wait_until_stopped(pids[1:], run, tmp_path, 20)
        os.kill(pids[1], signal.SIGKILL)
        assert run.wait(timeout=RUN) == 2
        lines = run.stderr.read().splitlines()
        assert len(lines) == 1 and lines[0].startswith(f"tonelut: {address}: no worker for "), lines
        waited = float(lines[0].split("no worker for ")[1].split(" s")[0])
        assert 3 <= waited < 30 and "the timeout is 3 s" in lines[0], lines
    assert is_old_array(output)
    assert sorted(os.listdir(tmp_path)) == ["all.zarr", "in.zarr", "one.zarr"]


def test_a_lost_scheduler_ends_the_run_and_leaves_output_as_it_was(tmp_path):
    source = zarr_on_disk(tmp_path / "in.zarr", image_of("uint16", (500, 500)), (20, 20))
    output = old_array(tmp_path / "out.zarr")
    with bounded(4 * RUN), cluster_of(1, stop_after=30) as (address, pids, scheduler):
        run = start_map("--overwrite", "--timeout", "3", "--scheduler", address, source, "invert", str(output))
        wait_until_stopped(pids, run, tmp_path, 30)
        scheduler.kill()
        assert run.wait(timeout=RUN) == 2
        lines = run.stderr.read().splitlines()
    assert lines == [f"tonelut: {address}: lost the connection to its scheduler; the job cannot go on"], lines
    assert is_old_array(output) and sorted(os.listdir(tmp_path)) == ["in.zarr", "out.zarr"]


def test_progress_on_a_terminal_names_each_pass_and_stays_on_screen(tmp_path):
    import pty

    source = zarr_on_disk(tmp_path / "in.zarr", image_of("uint8", (40, 30)), (20, 10))
    leader, follower = pty.openpty()
    try:
        run = subprocess.Popen([sys.executable, "-m", "tonelut", "map", "--workers", "1", source, "equalize",
                                str(tmp_path / "out.zarr")], stderr=follower, stdout=subprocess.DEVNULL)
        os.close(follower)
        shown = b""
        while True:
            try:
                data = os.read(leader, 4096)
            except OSError:  # the terminal's last writer has gone
                break
            if not data:
                break
            shown += data
        assert run.wait(timeout=RUN) == 0
    finally:
        os.close(leader)
    # What stays on screen: each pass's last drawing, then the summary.
    lines = [line.split("\r")[-1].rstrip() for line in shown.decode().replace("\r\n", "\n").split("\n") if line]
    assert lines[:2] == ["tonelut: pass 1 of 2, counting levels: 6 of 6 chunks",
                         "tonelut: pass 2 of 2, mapping: 6 of 6 chunks"], lines
    assert lines[2].startswith(f"tonelut: wrote {tmp_path / 'out.zarr'}: uint8 40x30 in 6 chunks of 20x10, ") and len(lines) == 3


def _stat(pid):
    """(parent, state, start time) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), fields[0], int(fields[19])


def worker_processes(pid):
    """The local cluster's worker processes, the children of `pid` that
    multiprocessing started (read from /proc, which needs no package), as
    {pid: start time}: a pid alone may be another process's by the time it
    is looked at again."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = _stat(entry)
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read()
        except OSError:
            continue
        if stat is not None and stat[0] == pid and b"spawn_main" in command:
            found[int(entry)] = stat[2]
    return found


def alive(pid, started):
    stat = _stat(pid)
    return stat is not None and stat[2] == started and stat[1] != "Z"


def gone(processes, seconds=10):
    """Whether every process of `processes` ({pid: start time}) has ended
    within `seconds`."""
    deadline = time.monotonic() + seconds
    while any(alive(pid, started) for pid, started in processes.items()):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@contextlib.contextmanager
def local_run(*arguments, env=None):
    """A run of the command on a local cluster, with every worker process
    it starts recorded; whatever is left of them is killed on the way out."""
    run = start_map(*arguments, env=env)
    seen = {}
    try:
        yield run, seen
    finally:
        if run.poll() is None:
            run.kill()
        run.wait(timeout=RUN)
        for pid, started in seen.items():
            if alive(pid, started):
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)


def test_workers_killed_as_they_start_give_the_exact_result_or_end_the_run_in_time(tmp_path):
    image = image_of("uint16", (600, 600))
    source = zarr_on_disk(tmp_path / "in.zarr", image, (60, 60))
    timeout = 5
    # A worker killed before it reports back wedges its nanny in some runs
    # and not in others: a few runs make it near certain one of them does.
    for attempt in range(3):
        output = tmp_path / f"out{attempt}.zarr"
        started = time.monotonic()
        with bounded(RUN), local_run("--workers", "2", "--timeout", str(timeout), source, "invert", str(output)) as (
                run, seen):
            killed = set()
            # Well within the watchdog, so that a run that hangs is ended
            # here, its workers with it, rather than left behind.
            while run.poll() is None and time.monotonic() - started < timeout + 20:
                for pid, start_time in worker_processes(run.pid).items():
                    seen[pid] = start_time
                    if len(killed) < 2 and pid not in killed:
                        os.kill(pid, signal.SIGKILL)
                        killed.add(pid)
                time.sleep(0.005)
            assert len(killed) == 2 and run.wait(timeout=1) in (0, 2)
            elapsed = time.monotonic() - started
            lines = run.stderr.read().splitlines()
            assert gone(seen), "worker processes outlived the command"
        if run.returncode == 0:
            written = zarr.open_array(str(output), mode="r")
            assert same_bits(written[...], tonelut.apply(image, tonelut.curves.invert(65536)))
        else:
            assert len(lines) == 1 and lines[0].startswith("tonelut: the local cluster: "), lines
            # The timeout, and the time to start Python and Dask and end them.
            assert elapsed < timeout + 10, (elapsed, lines)
            assert not os.path.exists(output)
        assert not [name for name in os.listdir(tmp_path) if ".partial-" in name]


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["INT", "TERM"])
@pytest.mark.parametrize("moment", ["workers-starting", "chunks-written"])
def test_the_first_signal_ends_the_run_and_removes_its_partial_output(tmp_path, signum, status, moment):
    source = zarr_on_disk(tmp_path / "in.zarr", image_of("uint16", (1000, 1000)), (25, 25))
    # Chunks written: the workers stop themselves having stored ten blocks
    # each, and go on once the signal is sent.
    environment = stopping_after(10) if moment == "chunks-written" else None
    with bounded(RUN), local_run("--workers", "2", source, "gamma:0.5:65536", str(tmp_path / "out.zarr"),
                                 env=environment) as (run, seen):
        while run.poll() is None:
            seen.update(worker_processes(run.pid))
            if moment == "workers-starting" and seen:
                break
            if moment == "chunks-written" and len(seen) == 2:
                wait_until_stopped(list(seen), run, tmp_path, 10)
                break
            time.sleep(0.005)
        assert run.poll() is None, run.stderr.read()
        run.send_signal(signum)
        if environment:
            for pid in seen:
                with contextlib.suppress(OSError):  # killed by the command already
                    os.kill(pid, signal.SIGCONT)
        assert run.wait(timeout=30) == status
        assert run.stderr.read() == ""
        assert gone(seen), "worker processes outlived the command"
    assert os.listdir(tmp_path) == ["in.zarr"]
