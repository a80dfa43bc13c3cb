"""A Dask worker preload for the cluster tests (dask worker --preload
FILE): the worker stops itself with SIGSTOP once it has stored
$STOP_AFTER_STORES blocks of a run of tonelut map, and again for each
later run. A test that kills a worker or the scheduler mid-run waits until
its workers have stopped: the run is then surely still going, however
busy the machine, and it goes on only when the test sends SIGCONT."""

import collections
import os
import re
import signal

from distributed import WorkerPlugin


class StopAfterStores(WorkerPlugin):
    def __init__(self, count):
        self.count = count
        self.stored = collections.Counter()

    def transition(self, key, start, finish, *args, **kwargs):
        # A run's store tasks share a name, "tonelut-store-" and a token of
        # the run's input and output (not "block-info-tonelut-store-...",
        # their arguments); the worker may hold the key as a tuple or as
        # its text.
        name = re.match(r"\(?'?(tonelut-store-[0-9a-f-]+)'", str(key))
        if (start, finish) == ("executing", "memory") and name:
            self.stored[name.group(1)] += 1
            if self.stored[name.group(1)] == self.count:
                os.kill(os.getpid(), signal.SIGSTOP)


async def dask_setup(worker):
    await worker.plugin_add(StopAfterStores(int(os.environ["STOP_AFTER_STORES"])), name="stop-after-stores")
