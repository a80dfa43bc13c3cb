"""python3 -m tonelut: map Zarr arrays on disk through a tone curve, on a
Dask cluster.

    python3 -m tonelut map [--scheduler ADDRESS] [--workers N] [--memory-limit SIZE]
                           INPUT.zarr CURVE OUTPUT.zarr

Exit status: 0 on success, 1 when the module refuses the curve or the
array ("error: <identifier>: <text>"), 2 when the command cannot go on
("tonelut: <file or argument>: <why>"). On any failure OUTPUT is left as it
was.
"""

import argparse
import asyncio
import contextlib
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

import numpy

import tonelut
import tonelut.curves
from tonelut._lending import Lent, to_numpy


class CommandFailure(Exception):
    """A failure of the command's own, naming the file or argument at fault."""

    def __init__(self, subject, reason):
        super().__init__(f"{subject}: {reason}")


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m tonelut", description="Tone curves over Zarr arrays on a Dask cluster.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    mapping = commands.add_parser(
        "map",
        help="map a Zarr array through a curve into a new Zarr array",
        description="Map every element of INPUT through CURVE and write OUTPUT with INPUT's shape, chunks, "
        "dtype and compressor, chunk by chunk. OUTPUT is written beside its final name and renamed "
        "into place when complete; an existing OUTPUT is replaced only then.",
    )
    mapping.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="address of a running Dask scheduler, e.g. tcp://host:8786; its workers must see INPUT and "
        "OUTPUT at the same paths (default: start a local cluster)",
    )
    mapping.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster (default: as Dask chooses for this machine)")
    mapping.add_argument("--memory-limit", metavar="SIZE", help="memory limit of each local worker, e.g. 1GiB (default: an equal share)")
    mapping.add_argument("input", metavar="INPUT.zarr", help="the Zarr array to map (uint8, uint16, float32 or float64)")
    mapping.add_argument(
        "curve",
        metavar="CURVE",
        help="a kahost curve: gamma:G[:N], linear:LO,HI[:N], invert[:N], points:X,Y/X,Y/...[:N], "
        "levels:BLACK,WHITE[,GAMMA][:N], equalize[:N] (from the levels of all of INPUT), "
        "a .txt or .csv file of values, or a .npy file",
    )
    mapping.add_argument("output", metavar="OUTPUT.zarr", help="the Zarr array to write")
    return parser


def _open_input(path):
    import zarr

    if not os.path.exists(path):
        raise CommandFailure(path, "no such file or directory")
    try:
        # Workers open it again by this path, whatever their own folder.
        return zarr.open_array(os.path.abspath(path), mode="r")
    except Exception as e:  # zarr's own errors name no file, and differ by store.
        raise CommandFailure(path, f"not a readable Zarr array ({type(e).__name__}: {e})") from None


def _named_curve(argument, image=None):
    """The curve a kahost curve argument names, read by kahost's own code."""
    return to_numpy(tonelut._native.make_curve(argument, image))


def _curve_from(argument, dtype=None):
    """The curve the argument names, or for equalize its level count; a
    curve given without a length gets the one kahost gives an image of
    `dtype` (65536 elements for uint16 and floating arrays, 256 for uint8
    and without a dtype)."""
    if argument.endswith(".npy"):
        try:
            return numpy.load(argument, allow_pickle=False), None
        except (OSError, ValueError) as e:
            raise CommandFailure(argument, f"cannot read the curve ({e})") from None
    # The length as kahost reads it, by the same code: from an image of the
    # array's dtype with no elements (equalize of it is its identity curve).
    like = numpy.empty((0,), numpy.uint8 if dtype is None else dtype)
    try:
        like = Lent(like, elementwise=True).record
    except TypeError:
        like = Lent(numpy.empty((0,), numpy.uint8), elementwise=True).record
    try:
        if argument.split(":", 1)[0] == "equalize":
            return None, len(_named_curve(argument, like))
        return _named_curve(argument, like), None
    except ValueError as e:
        raise CommandFailure(argument, str(e)) from None


# Bytes a task holds at its peak per byte of its chunk: the chunk as read
# and as decoded, the mapped chunk, and the mapped chunk encoded for writing.
TASK_BYTES_PER_CHUNK_BYTE = 4


def local_cluster_options(workers, memory_limit, chunk_bytes):
    """LocalCluster arguments for jobs over chunks of `chunk_bytes`, and the
    threads TBB gets in each worker.

    Each of `workers` processes (None: as Dask would split this machine)
    gets an equal share of the cores for TBB, but runs only as many tasks
    at once as fit in half its `memory_limit` (None: Dask's share of the
    machine's memory), so that chunks never push a worker to Dask's spill
    and pause thresholds. A task's own mapping still uses all of the
    worker's TBB threads.
    """
    from dask.utils import parse_bytes
    from distributed.deploy.utils import nprocesses_nthreads
    from distributed.system import MEMORY_LIMIT

    cores = len(os.sched_getaffinity(0))
    if workers is None:
        workers = nprocesses_nthreads(cores)[0]
    if workers < 1:
        raise CommandFailure("--workers", "must be at least 1")
    try:
        limit = parse_bytes(memory_limit) if memory_limit is not None else MEMORY_LIMIT // workers
    except ValueError as e:
        raise CommandFailure("--memory-limit", str(e)) from None
    share = max(1, cores // workers)
    fitting = max(1, int(limit // 2) // max(1, TASK_BYTES_PER_CHUNK_BYTE * int(chunk_bytes)))
    options = {
        "n_workers": workers,
        "threads_per_worker": min(share, fitting),
        "memory_limit": limit,
        "processes": True,
        "dashboard_address": ":0",
        # The command reports a failed job itself, once; the workers' own
        # warnings about it would only repeat it.
        "silence_logs": logging.ERROR,
    }
    return options, share


@contextlib.contextmanager
def _client(args, chunk_bytes):
    """A client of the cluster the job runs on, with TBB in every worker
    held to the worker's share of the cores."""
    import dask.config
    from distributed import Client, LocalCluster

    import tonelut.dask

    if args.scheduler is not None:
        if args.workers is not None or args.memory_limit is not None:
            raise CommandFailure("--scheduler", "--workers and --memory-limit size a local cluster; the running one keeps its own")
        try:
            # Dask's own connect timeout (30 s unless configured).
            client = Client(args.scheduler, timeout=dask.config.get("distributed.comm.timeouts.connect"))
        except OSError as e:  # no scheduler there, or none answering in time
            raise CommandFailure("--scheduler", f"cannot reach {args.scheduler} ({e})") from None
        with client:
            client.register_worker_plugin(tonelut.dask.ShareCores())
            try:
                yield client
            except BaseException:
                # Workers that are not ours go on running the tasks they
                # have begun; none may write into the partial array once
                # it is removed.
                _drain(client)
                raise
        return
    options, share = local_cluster_options(args.workers, args.memory_limit, chunk_bytes)
    # Closing the cluster ends its workers, so nothing writes after it.
    with LocalCluster(**options) as cluster, Client(cluster) as client:
        client.register_worker_plugin(tonelut.dask.ShareCores(share))
        yield client


def _drain(client, seconds=60):
    """Cancels this client's work and waits, at most `seconds`, until no
    worker still runs a task of it."""
    keys = set(client.futures)
    client.cancel(list(client.futures), force=True)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        running = {key for tasks in client.processing().values() for key in tasks}
        if not running & keys:
            return
        time.sleep(0.1)


def _replace(partial, output):
    """Puts the complete array in place of OUTPUT, keeping the old one
    until the new one is there."""
    if not os.path.lexists(output):
        os.rename(partial, output)
        return
    aside = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(output)), prefix="." + os.path.basename(output) + ".old-")
    old = os.path.join(aside, "array")
    os.rename(output, old)
    try:
        os.rename(partial, output)
    except OSError:
        os.rename(old, output)
        raise
    shutil.rmtree(aside, ignore_errors=True)


# Set by SIGINT and SIGTERM, with the signal. Their handlers also raise at
# once, but an exception raised where Python ignores exceptions (in a
# finalizer) is lost; the wait for the job checks this too.
_stop = threading.Event()
_stop_signal = [signal.SIGTERM]


def _end_for(signum):
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    sys.exit(128 + signum)


def _stop_on(signum, frame):
    _stop_signal[0] = signum
    _stop.set()
    _end_for(signum)


def _show_progress(future):
    from distributed import progress

    # The bar draws on standard output; standard error keeps the data
    # stream clean and is the terminal the user is watching.
    with contextlib.redirect_stdout(sys.stderr):
        progress(future)
        sys.stderr.write("\n")


def _wait_for(future, show_progress):
    """The job's result, once it is there or a signal asks to stop."""
    from distributed import wait

    if show_progress:
        threading.Thread(target=_show_progress, args=(future,), daemon=True).start()
    while True:
        if _stop.is_set():
            _end_for(_stop_signal[0])
        try:
            wait(future, timeout=0.2)
        except (TimeoutError, asyncio.TimeoutError):
            continue
        return future.result()


def map_command(args):
    import dask.array as da
    import zarr

    import tonelut.dask

    source = _open_input(args.input)
    curve, levels = _curve_from(args.curve, source.dtype)
    output = os.path.abspath(args.output)
    if os.path.abspath(args.input) == output:
        raise CommandFailure(args.output, "is INPUT; write to a new name")
    folder = os.path.dirname(output)
    if not os.path.isdir(folder):
        raise CommandFailure(args.output, "its folder does not exist")

    image = da.from_zarr(source)
    # Every check that needs no pixel runs here, before a cluster starts.
    if levels is None:
        mapped = tonelut.dask.apply(image, curve)
    else:
        try:
            counted = tonelut.dask.level_counts(image, levels)
        except (TypeError, ValueError) as e:
            raise CommandFailure(args.input, str(e)) from None

    partial = tempfile.mkdtemp(dir=folder, prefix="." + os.path.basename(output) + ".partial-")
    try:
        # mkdtemp makes the folder private; the array gets the permissions
        # any new folder would.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(partial, 0o777 & ~umask)
        target = zarr.open_array(
            partial,
            mode="w",
            shape=source.shape,
            chunks=source.chunks,
            dtype=source.dtype,
            compressor=source.compressor,
            filters=source.filters,
            order=source.order,
            fill_value=source.fill_value,
        )
        target.attrs.update(source.attrs.asdict())
        # The partial array is removed only after the client is done: then
        # no worker of the job writes into it any more.
        with _client(args, int(numpy.prod(source.chunks, dtype=numpy.int64)) * source.dtype.itemsize) as client:
            if levels is not None:
                # The first of equalize's two passes, watched like the second.
                counts = _wait_for(client.compute(counted), sys.stderr.isatty())
                mapped = tonelut.dask.apply(image, tonelut.dask.equalize_curve(counts))
            _wait_for(client.compute(da.store(mapped, target, lock=False, compute=False)), sys.stderr.isatty())
        _replace(partial, output)
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise


def main(argv=None):
    args = _parser().parse_args(argv)
    # A terminated or interrupted run cleans up after itself; a signal the
    # caller has us ignore stays ignored.
    for signum, default in ((signal.SIGTERM, signal.SIG_DFL), (signal.SIGINT, signal.default_int_handler)):
        if signal.getsignal(signum) is default:
            signal.signal(signum, _stop_on)
    try:
        map_command(args)
    except tonelut.Error as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except CommandFailure as e:
        print(f"tonelut: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"tonelut: {e.filename or args.output}: {e.strerror or e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # a block the job could not read or write, a worker without the package
        print(f"tonelut: {args.input}: the job failed ({type(e).__name__}: {e})", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
