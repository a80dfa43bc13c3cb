"""python3 -m tonelut: map Zarr arrays on disk through a tone curve, on a
Dask cluster.

    python3 -m tonelut map [--scheduler ADDRESS] [--workers N] [--memory-limit SIZE]
                           [--timeout SECONDS] [--bits B] [--overwrite] INPUT.zarr CURVE OUTPUT.zarr

Exit status: 0 on success, with a summary line on standard error; 1 when
the module refuses the curve or the array ("error: <identifier>: <text>"),
2 when the command cannot go on ("tonelut: <file or argument>: <why>"):
a bad option or OUTPUT, a failed job, a cluster without workers or a lost
scheduler. On any failure OUTPUT is left as it was.
"""

import argparse
import contextlib
import gc
import logging
import math
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

import numpy

import tonelut
import tonelut.curves
from tonelut._lending import Lent, to_numpy
from tonelut._map_output import OutputRefused, checked_target, partial_beside, put_in_place
from tonelut._map_watch import ClusterGone, Progress, watch


class CommandFailure(Exception):
    """A failure of the command's own, naming the file or argument at fault."""

    def __init__(self, subject, reason):
        super().__init__(f"{subject}: {reason}")


def shown(text):
    """`text` as a line of the command may carry it: through kahost's own
    printableText, so that a name or a file's text cannot send a terminal
    escape sequences (control characters and bytes that are not UTF-8 as
    \\xNN). A str from the command line or the file system goes back to
    its bytes first (os.fsencode), a name that is not UTF-8 included."""
    return tonelut._native.printable_text(os.fsencode(text))


class _Parser(argparse.ArgumentParser):
    """argparse's parser, whose error line quotes the arguments escaped."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {shown(message)}\n")


def _parser():
    parser = _Parser(prog="python3 -m tonelut", description="Tone curves over Zarr arrays on a Dask cluster.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    mapping = commands.add_parser(
        "map",
        help="map a Zarr array through a curve into a new Zarr array",
        description="Map every element of INPUT through CURVE and write OUTPUT with INPUT's shape, chunks, "
        "dtype and compressor, chunk by chunk. OUTPUT is written beside its final name and renamed "
        "into place when complete. An existing OUTPUT is refused unless --overwrite is given, and even "
        "then only a Zarr array is replaced, once the new one is complete.",
    )
    mapping.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="address of a running Dask scheduler, e.g. tcp://host:8786; its workers must see INPUT and "
        "OUTPUT at the same paths (default: start a local cluster)",
    )
    mapping.add_argument(
        "--workers", metavar="N",
        help=f"worker processes of the local cluster (default: as Dask chooses for this machine; at most "
        f"{WORKERS_PER_CORE} per usable core, and as many as its memory holds at {format_size(LEAST_WORKER_MEMORY)} "
        "each)")
    mapping.add_argument(
        "--memory-limit", metavar="SIZE",
        help=f"memory limit of each local worker, e.g. 1GiB, at least {format_size(LEAST_WORKER_MEMORY)} "
        "(default: an equal share)")
    mapping.add_argument(
        "--timeout", metavar="SECONDS", default="30",
        help="how long to wait for the scheduler to answer, for a local cluster's workers to start, and for a "
        "worker when none is left, before giving up (default: 30)")
    mapping.add_argument(
        "--bits", metavar="B",
        help="INPUT's values use the low B bits (12 for 12-bit data in uint16): CURVE is defined on [0, 2^B - 1] "
        "(2^B elements when given without a length; equalize counts those levels, values above at the top), "
        "values above read its last element, as kahost call --bits B")
    mapping.add_argument("--overwrite", action="store_true", help="replace OUTPUT if it is an existing Zarr array")
    mapping.add_argument("input", metavar="INPUT.zarr", help="the Zarr array to map (uint8, uint16, float32 or float64)")
    mapping.add_argument("curve", metavar="CURVE", help=_curve_help())
    mapping.add_argument("output", metavar="OUTPUT.zarr", help="the Zarr array to write")
    return parser


def _curve_help():
    """CURVE's help, from the table of curve kinds that kahost's own help is
    made of, so that a new kind is listed in both; the kinds made from the
    image are those a two-pass run can make (equalize alone)."""
    import tonelut.curves

    forms, files = [], []
    for kind, name, usage, _ in tonelut.curves.kinds():
        if kind == "form":
            forms.append(usage)
        elif kind == "image" and name == "equalize":
            forms.append(usage + " (from the levels of all of INPUT)")
        elif kind == "file":
            files.append(usage)
    return ("a kahost curve: " + ", ".join(forms) + ", or A|B|... composites of them; a curve file of one curve ("
            + "; ".join(files) + ")")


def _open_input(path):
    import zarr

    if not os.path.exists(path):
        raise CommandFailure(path, "no such file or directory")
    try:
        # Workers open it again by this path, whatever their own folder.
        return zarr.open_array(os.path.abspath(path), mode="r")
    except Exception as e:  # zarr's own errors name no file, and differ by store.
        raise CommandFailure(path, f"not a readable Zarr array ({type(e).__name__}: {e})") from None


def _named_curve(argument, image=None, levels=0):
    """The curve a kahost curve argument names, read by kahost's own code;
    `levels` (2^B with --bits B) as kahost call --bits gives them. What
    reading it warned of (values clamped into [0, 1]) is printed as kahost
    prints it."""
    # As bytes: an argument that is not UTF-8 reaches kahost as the shell
    # passed it (a str of it holds surrogates, which no std::string takes).
    curve, warned = tonelut._native.make_curve(os.fsencode(argument), image, levels)
    for identifier, text in warned:
        print(f"warning: {identifier}: {shown(text)}", file=sys.stderr)
    return to_numpy(curve)


def _curve_from(argument, dtype=None, bits=None):
    """The curve the argument names, or for equalize its level count; a
    curve given without a length gets the one kahost gives an image of
    `dtype` (65536 elements for uint16 and floating arrays, 256 for uint8
    and without a dtype), or 2^B with --bits B. With --bits the curve is
    the one on [0, 2^B - 1], made full-range by the mapping."""
    if argument.endswith(".npy"):
        try:
            curve = numpy.load(argument, allow_pickle=False)
        except (OSError, ValueError) as e:
            raise CommandFailure(argument, f"cannot read the curve ({e})") from None
        _refuse_nan(argument, curve)
        return curve, None
    # The length as kahost reads it, by the same code: from an image of the
    # array's dtype with no elements (equalize of it is its identity curve).
    like = numpy.empty((0,), numpy.uint8 if dtype is None else dtype)
    try:
        like = Lent(like, elementwise=True).record
    except TypeError:
        like = Lent(numpy.empty((0,), numpy.uint8), elementwise=True).record
    name = argument.split(":", 1)[0]
    if name == "stretch":
        # Its percentiles are those of the whole array, which this command
        # does not compute: say so, rather than blame an empty image.
        raise CommandFailure(argument, "stretch needs the percentiles of the whole array, which python3 -m tonelut "
                                       "map does not compute; use kahost map on image files, or "
                                       "tonelut.curves.stretch on an array in memory")
    if name == "match":
        raise CommandFailure(argument, "match needs the histogram of the whole array, which python3 -m tonelut "
                                       "map does not compute; use kahost map on image files, or "
                                       "tonelut.curves.match on an array in memory")
    levels = 0 if bits is None else 1 << bits
    try:
        if name == "equalize":
            return None, len(_named_curve(argument, like, levels))
        return _named_curve(argument, like, levels), None
    except ValueError as e:
        raise CommandFailure(argument, str(e)) from None


def _refuse_nan(argument, curve):
    """Refuses a curve file holding NaN, naming the first one's place, as
    the text readers do: the module would map the pixels on a NaN element
    to 0 (integer images) or NaN (floating ones) without a word, which is
    never what a file meant. The module's own refusals (a value outside
    [0, 1], a class) still come from the module."""
    if curve.dtype.kind not in "fc":
        return
    # The element the module reads k-th is the k-th in storage order,
    # column by column.
    nan = numpy.isnan(curve.real.ravel(order="F"))
    if not nan.any():
        return
    first = int(numpy.argmax(nan))
    where = ", ".join(str(int(i)) for i in numpy.unravel_index(first, curve.shape, order="F"))
    count = int(nan.sum())
    more = "" if count == 1 else f" (and {count - 1} more)"
    raise CommandFailure(argument, f"element {first + 1} of {curve.size}, at index [{where}], is NaN{more}: "
                                   "a curve's values must lie in [0, 1]")


# The least memory limit a local worker may have: a worker process holds
# about 100 MiB before its first chunk, and Dask pauses a worker at 80 % of
# its limit and ends it at 95 %, so below this one would never run a task.
LEAST_WORKER_MEMORY = 256 * 2**20


def format_size(size):
    from dask.utils import format_bytes

    return format_bytes(size)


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
    limit = parse_bytes(memory_limit) if memory_limit is not None else MEMORY_LIMIT // workers
    share = max(1, cores // workers)
    fitting = max(1, int(limit // 2) // max(1, TASK_BYTES_PER_CHUNK_BYTE * int(chunk_bytes)))
    options = {
        "n_workers": workers,
        "threads_per_worker": min(share, fitting),
        "memory_limit": limit,
        "processes": True,
        "dashboard_address": ":0",
        # The command reports a failed job itself, once; the workers' own
        # warnings and errors about it (or about their cluster ending under
        # them, on a signal) would only repeat it.
        "silence_logs": logging.CRITICAL,
    }
    return options, share


class Options:
    """The command's options, checked before anything starts."""

    def __init__(self, args):
        self.workers = None if args.workers is None else _worker_count(args.workers)
        self.memory_limit = None if args.memory_limit is None else _memory_limit(args.memory_limit)
        self.timeout = _seconds(args.timeout, "--timeout")
        self.scheduler = None if args.scheduler is None else _scheduler_address(args.scheduler)
        self.bits = None if args.bits is None else _whole_number(args.bits, "--bits")
        if self.scheduler is not None and (self.workers is not None or self.memory_limit is not None):
            raise CommandFailure("--scheduler", "--workers and --memory-limit size a local cluster; the running one keeps its own")


def _whole_number(text, option):
    if not text.isdigit() or int(text) < 1:
        raise CommandFailure(option, f"must be a whole number of at least 1, not '{text}'")
    return int(text)


# Worker processes per usable core. A local worker is a whole Python
# process (about 100 MiB and a second of a core to start); past a few per
# core they only contend for it, and a count far past what the machine can
# hold would start processes until memory runs out.
WORKERS_PER_CORE = 4


def most_local_workers():
    """The most worker processes a local cluster may have here: a few per
    core this process may run on, and no more than the machine's memory
    (as Dask reads it, limits of the container included) holds at the
    least memory a worker needs."""
    from distributed.system import MEMORY_LIMIT

    cores = len(os.sched_getaffinity(0))
    return max(1, min(WORKERS_PER_CORE * cores, MEMORY_LIMIT // LEAST_WORKER_MEMORY))


def _worker_count(text):
    count = _whole_number(text, "--workers")
    most = most_local_workers()
    if count > most:
        raise CommandFailure("--workers", f"must be at most {most} on this machine ({WORKERS_PER_CORE} per usable "
                             f"core, {format_size(LEAST_WORKER_MEMORY)} of memory each), not '{text}'")
    return count


def _memory_limit(text):
    from dask.utils import parse_bytes

    try:
        size = parse_bytes(text)
    except (ValueError, TypeError):
        raise CommandFailure("--memory-limit", f"must be a size such as 2GiB or 512MB, not '{text}'") from None
    if size < LEAST_WORKER_MEMORY:
        raise CommandFailure("--memory-limit", f"must be at least {format_size(LEAST_WORKER_MEMORY)} for a worker "
                             f"process, not '{text}'")
    return size


def _seconds(text, option):
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds > 0):
        raise CommandFailure(option, f"must be a number of seconds above 0, not '{text}'")
    return seconds


def _scheduler_address(address):
    """The address, once its syntax is one Dask can connect to."""
    from distributed.comm.addressing import parse_address, parse_host_port
    from distributed.comm.registry import backends

    expected = "expected an address such as tcp://HOST:8786"
    scheme, location = parse_address(address)
    if scheme not in backends:
        raise CommandFailure("--scheduler", f"{expected}, not '{address}' (no protocol '{scheme}')")
    if scheme in ("tcp", "tls"):
        try:
            _, port = parse_host_port(location)
        except ValueError as e:
            raise CommandFailure("--scheduler", f"{expected}, not '{address}' ({e})") from None
        if not 0 < port < 65536:
            raise CommandFailure("--scheduler", f"{expected}, not '{address}' (port {port})")
    return address


def _reached(address, timeout):
    """A client of the scheduler at `address`, within `timeout` seconds. A
    refused connection fails at once rather than being retried until then."""
    from distributed import Client
    from distributed.comm.addressing import parse_address, parse_host_port

    started = time.monotonic()
    scheme, location = parse_address(address)
    if scheme in ("tcp", "tls"):
        try:
            socket.create_connection(parse_host_port(location), timeout=timeout).close()
        except socket.timeout:
            raise CommandFailure("--scheduler", f"no answer from {address} within {time.monotonic() - started:.1f} s") from None
        except OSError as e:
            raise CommandFailure("--scheduler", f"cannot reach {address}: {e.strerror or e}") from None
    try:
        return Client(address, timeout=max(0.1, timeout - (time.monotonic() - started)))
    except (OSError, TimeoutError) as e:
        raise CommandFailure(
            "--scheduler", f"cannot reach {address} within {time.monotonic() - started:.1f} s ({e})") from None


@contextlib.contextmanager
def _client(options, chunk_bytes):
    """A client of the cluster the job runs on, with TBB in every worker
    held to the worker's share of the cores, and the cluster's name for
    messages."""
    from distributed import Client, LocalCluster

    import tonelut.dask

    if options.scheduler is not None:
        client = _reached(options.scheduler, options.timeout)
        with client:
            client.register_worker_plugin(tonelut.dask.ShareCores())
            try:
                yield client, options.scheduler
            except BaseException:
                # Workers that are not ours go on running the tasks they
                # have begun; none may write into the partial array once
                # it is removed.
                _drain(client, options.timeout)
                raise
        return
    cluster_options, share = local_cluster_options(options.workers, options.memory_limit, chunk_bytes)
    # A nanny whose worker process dies before it reports back restarts it
    # while its first start still waits; that wait then takes the new
    # worker's report for a stranger's and drops it, and neither start ever
    # ends. LocalCluster waits for every start without a bound, and its
    # close waits for those starts too: the start gets the timeout as a
    # deadline of the command's own, the close gets it as its bound, and
    # what is left of the workers then is killed.
    import atexit

    from distributed.deploy.spec import close_clusters

    # Every cluster is ended here, on every path; Dask's own closing at
    # exit would only try again, and report a start cut short as an error.
    atexit.unregister(close_clusters)
    with contextlib.ExitStack() as stack:
        # The workers' scratch space is the command's own, removed after the
        # cluster: in the shared one Dask finds what killed workers of other
        # runs left and says so on standard error.
        scratch = tempfile.mkdtemp(prefix="tonelut-dask-")
        stack.callback(shutil.rmtree, scratch, True)
        cluster_options["local_directory"] = scratch
        stack.callback(_kill_worker_processes, options.timeout)
        try:
            with _deadline(options.timeout):
                cluster = LocalCluster(**cluster_options)
                stack.callback(_close_within, cluster, options.timeout)
                client = stack.enter_context(Client(cluster))
                client.register_worker_plugin(tonelut.dask.ShareCores(share))
        except _TooLong:
            raise CommandFailure("the local cluster", f"its workers did not start within the timeout "
                                 f"({options.timeout:g} s): a worker process died as it started, or "
                                 "the machine is too busy") from None
        except Exception as e:  # Dask's own, differing by where the start failed
            raise CommandFailure("the local cluster", f"did not start ({type(e).__name__}: {e})") from None
        yield client, "the local cluster"


class _TooLong(BaseException):
    """A deadline of the command's own has passed. Not an Exception: Dask
    answers an Exception in its start by closing the cluster, which waits
    for the very starts that never end."""


@contextlib.contextmanager
def _deadline(seconds):
    """Raises _TooLong in the body (run on the main thread) once `seconds`
    have passed: Dask's waits for its cluster are interruptible, and a
    signal's handler runs between their polls."""
    def expired(signum, frame):
        raise _TooLong

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def _close_within(cluster, seconds):
    """Closes the local cluster, giving up after `seconds`: what is left of
    its workers is killed next."""
    try:
        cluster.close(timeout=seconds)
    except Exception:  # a wedged nanny, a timeout: the workers are killed anyway
        pass


def _kill_worker_processes(seconds):
    """Kills every worker process of the local cluster still running (the
    command's own children), so that none writes after the command ends.
    A cluster whose start was cut short has no owner to close it, and its
    nannies would start a killed worker again: its event loop is stopped
    first."""
    import multiprocessing

    from distributed.core import Status
    from distributed.deploy.spec import SpecCluster

    for cluster in list(SpecCluster._instances):
        # A cluster cut short inside its constructor may have no loop yet.
        with contextlib.suppress(Exception):
            if cluster.status != Status.closed:
                cluster.loop.add_callback(cluster.loop.stop)
    deadline = time.monotonic() + seconds
    while True:
        children = multiprocessing.active_children()
        if not children or time.monotonic() > deadline:
            return
        for child in children:
            child.kill()
        for child in children:
            child.join(max(0.0, deadline - time.monotonic()))


def _drain(client, seconds):
    """Cancels this client's work and waits, at most `seconds`, until no
    worker still runs a task of it. A lost scheduler is not asked."""
    if client.status != "running":
        return
    keys = set(client.futures)
    client.cancel(list(client.futures), force=True)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and client.status == "running":
        running = {key for tasks in client.processing().values() for key in tasks}
        if not running & keys:
            return
        time.sleep(0.1)


# Set by SIGINT and SIGTERM, with the signal. Their handlers also raise at
# once, except in a finalizer, where Python would print the exception and
# lose it; the wait for the job checks this too.
_stop = threading.Event()
_stop_signal = [signal.SIGTERM]


def _end_for(signum):
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    sys.exit(128 + signum)


def _in_finalizer(frame):
    """Whether the main thread is running a finalizer or a gc callback
    (Dask's futures release themselves in __del__, its profiler watches
    the collector)."""
    callbacks = {getattr(getattr(c, "__func__", c), "__code__", None) for c in gc.callbacks}
    while frame is not None:
        if frame.f_code.co_name == "__del__" or frame.f_code in callbacks:
            return True
        frame = frame.f_back
    return False


def _stop_on(signum, frame):
    _stop_signal[0] = signum
    _stop.set()
    if _in_finalizer(frame):
        # The signal comes again in a moment, when the finalizer is done,
        # wherever the main thread waits then (a cluster's start included).
        again = threading.Timer(0.05, _signal_main_thread, (signum,))
        again.daemon = True
        again.start()
        return
    _end_for(signum)


def _signal_main_thread(signum):
    with contextlib.suppress(OSError):  # the main thread has ended meanwhile
        signal.pthread_kill(threading.main_thread().ident, signum)


def _stop_if_asked():
    if _stop.is_set():
        _end_for(_stop_signal[0])


class _Job:
    """The passes of one run on one cluster."""

    def __init__(self, client, options, passes):
        self.client = client
        self.options = options
        self.passes = passes
        self.progress = Progress()

    def label(self, number, what):
        return what if self.passes == 1 else f"pass {number} of {self.passes}, {what}"

    def wait(self, futures, label):
        watch(self.client, futures, label=label, timeout=self.options.timeout,
              progress=self.progress if label else _Silent(), stop=_stop_if_asked)

    def level_counts(self, image, n, bits=None):
        """The first of equalize's two passes: each chunk's levels counted
        where it lies (as values of `bits` bits, when given), summed in a
        tree of a few counts per task."""
        import dask

        import tonelut.dask

        chunks = image.to_delayed().ravel()
        input_levels = 0 if bits is None else 1 << bits
        counted = self.client.compute(
            [dask.delayed(tonelut.dask._count_levels, pure=True)(c, n, input_levels) for c in chunks])
        if not counted:
            return numpy.zeros(n, numpy.uint64)
        total = tonelut.dask._summed_in_a_tree(
            counted, lambda *group: self.client.submit(tonelut.dask._sum_counts, *group))
        # The list is handed over: each chunk's counts are let go of once
        # done, and freed as soon as their sum is made.
        self.wait(counted, self.label(1, "counting levels"))
        self.wait([total], None)
        return total.result()

    def write(self, mapped, target):
        """The mapping pass: each chunk mapped and written where it lies."""
        import dask
        import dask.array as da
        from distributed import futures_of

        import tonelut.dask

        written = da.map_blocks(
            tonelut.dask._store_block, mapped, target=target, dtype=numpy.int8,
            chunks=tuple((1,) * len(c) for c in mapped.chunks), meta=numpy.empty((0,) * mapped.ndim, numpy.int8),
            name="tonelut-store-" + dask.base.tokenize(mapped.name, target.store.path))
        futures = futures_of(self.client.persist(written))
        del written
        self.wait(futures, self.label(self.passes, "mapping"))


class _Silent:
    def draw(self, label, done, total):
        pass

    def end(self):
        pass


def _check_bits_fit(dtype, bits, path):
    """Refuses --bits B for an array whose class cannot hold B bits, as
    kahost refuses it."""
    held = {numpy.dtype(numpy.uint8): 8, numpy.dtype(numpy.uint16): 16}.get(dtype.newbyteorder("="))
    if held is None:
        raise CommandFailure(path, f"--bits is for uint8 and uint16 arrays, whose values are levels, not {dtype}")
    if bits > held:
        raise CommandFailure(path, f"--bits {bits} is more than a {dtype} array holds")


def map_command(args, started):
    import dask
    import dask.array as da
    import zarr

    import tonelut.dask

    options = Options(args)
    source = _open_input(args.input)
    if options.bits is not None:
        _check_bits_fit(source.dtype, options.bits, args.input)
    curve, levels = _curve_from(args.curve, source.dtype, options.bits)
    try:
        target = checked_target(args.input, args.output, args.overwrite)
    except OutputRefused as e:
        raise CommandFailure(args.output, str(e)) from None

    image = da.from_zarr(source)
    # Every check that needs no pixel runs here, before a cluster starts.
    if levels is None:
        try:
            mapped = tonelut.dask.apply(image, curve, bits=options.bits)
        except (TypeError, ValueError) as e:  # a curve file --bits cannot make full-range
            raise CommandFailure(args.curve, str(e).replace("tonelut.apply: with bits=", "with --bits")) from None
    else:
        try:
            tonelut.curves.equalize(numpy.empty((0,), source.dtype), levels)
        except (TypeError, ValueError) as e:
            raise CommandFailure(args.input, str(e)) from None

    partial = partial_beside(target)
    try:
        # "w-" writes into the folder made above; "w" would remove it and
        # make it again, leaving its name free for a moment.
        written = zarr.open_array(
            partial,
            mode="w-",
            shape=source.shape,
            chunks=source.chunks,
            dtype=source.dtype,
            compressor=source.compressor,
            filters=source.filters,
            order=source.order,
            fill_value=source.fill_value,
        )
        written.attrs.update(source.attrs.asdict())
        chunk_bytes = int(numpy.prod(source.chunks, dtype=numpy.int64)) * source.dtype.itemsize
        # Every connection Dask makes gives up within the timeout too.
        timeouts = {"distributed.comm.timeouts.connect": f"{options.timeout}s"}
        # The partial array is removed only after the client is done: then
        # no worker of the job writes into it any more.
        with dask.config.set(timeouts), _client(options, chunk_bytes) as (client, cluster):
            job = _Job(client, options, passes=1 if levels is None else 2)
            try:
                if levels is not None:
                    counts = job.level_counts(image, levels, options.bits)
                    mapped = tonelut.dask.apply(image, tonelut.dask.equalize_curve(counts), bits=options.bits)
                job.write(mapped, written)
            except ClusterGone as e:
                raise CommandFailure(cluster, str(e)) from None
        try:
            put_in_place(partial, target, args.overwrite)
        except OutputRefused as e:
            raise CommandFailure(args.output, str(e)) from None
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    _summarize(args.output, source, time.monotonic() - started)


def _summarize(output, source, seconds):
    shape = "x".join(map(str, source.shape)) or "scalar"
    chunks = "x".join(map(str, source.chunks))
    size = source.nbytes
    rate = format_size(size / seconds) + "/s" if seconds > 0 else "-"
    print(f"tonelut: wrote {shown(output)}: {source.dtype} {shape} in {source.nchunks} chunks of {chunks}, "
          f"{format_size(size)} in {seconds:.2f} s ({rate})", file=sys.stderr)


def main(argv=None):
    started = time.monotonic()
    args = _parser().parse_args(argv)
    # The command says in one line what went wrong; Dask's client would
    # log its own attempts at it, tracebacks and all, as it goes (and in
    # the process's last moments, through whichever logger is at hand).
    logging.disable(logging.CRITICAL)
    # A worker process killed holds multiprocessing semaphores that nothing
    # releases; the resource tracker (a process of its own, which takes its
    # warning filters from these options) would say so at exit, after the
    # command's own line.
    sys.warnoptions.append("ignore:resource_tracker:UserWarning")
    # A terminated or interrupted run cleans up after itself; a signal the
    # caller has us ignore stays ignored.
    for signum, default in ((signal.SIGTERM, signal.SIG_DFL), (signal.SIGINT, signal.default_int_handler)):
        if signal.getsignal(signum) is default:
            signal.signal(signum, _stop_on)
    # Every line below carries names and text from outside (arguments,
    # files, Dask's and zarr's messages about them): each goes out through
    # shown() as a whole.
    try:
        map_command(args, started)
    except tonelut.Error as e:
        print(shown(f"error: {e}"), file=sys.stderr)
        return 1
    except CommandFailure as e:
        print(shown(f"tonelut: {e}"), file=sys.stderr)
        return 2
    except OSError as e:
        print(shown(f"tonelut: {e.filename or args.output}: {e.strerror or e}"), file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # a block the job could not read or write, a worker without the package
        print(shown(f"tonelut: {args.input}: the job failed ({type(e).__name__}: {e})"), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
