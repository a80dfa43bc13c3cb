"""How `python3 -m tonelut map` waits for a pass over the chunks: it counts
the chunks done, draws a labelled progress line on a terminal, and gives up
when the cluster cannot go on: no worker for the whole of the timeout, or
the scheduler lost (its futures are then cancelled, and the job with them).
A worker that dies while others remain, or that its nanny restarts, costs
nothing but time: the scheduler runs its tasks again.
"""
import sys
import time


class ClusterGone(Exception):
    """The cluster cannot go on; the message says what was waited for."""


class Progress:
    """One line on standard error, redrawn in place when it is a terminal
    and left there when the pass ends; nothing otherwise."""

    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.shown = self.stream.isatty()
        self.width = 0

    def draw(self, label, done, total):
        if not self.shown:
            return
        line = f"tonelut: {label}: {done} of {total} chunks"
        self.stream.write("\r" + line + " " * max(0, self.width - len(line)))
        self.stream.flush()
        self.width = len(line)

    def end(self):
        if self.shown and self.width:
            self.stream.write("\n")
            self.stream.flush()
        self.width = 0


def _workers_of(client):
    # Refreshed by the client every couple of seconds on its own thread; a
    # call to a scheduler that has just gone could block for its connect
    # timeout instead.
    return client._scheduler_identity.get("workers", {})


def watch(client, futures, *, label, timeout, progress, stop):
    """Waits until every future is done, drawing `progress` as chunks
    finish. Raises the first task's error, ClusterGone when no worker was
    there for `timeout` seconds or the scheduler was lost, and calls
    `stop()` between polls so that a signal ends the wait. `futures` (a
    list) is handed over and emptied: each future is let go of once done,
    so that the cluster can free its result."""
    pending = list(futures)
    futures.clear()
    total = len(pending)
    done = 0
    alone_since = None
    progress.draw(label, done, total)
    while pending:
        stop()
        still = []
        for future in pending:
            status = future.status
            if status == "finished":
                done += 1
            elif status == "error":
                progress.end()
                future.result()
            elif status == "cancelled" or client.status != "running":
                # A result lost with its worker ("lost") is computed again;
                # the client cancels every future only when its scheduler
                # is gone.
                progress.end()
                raise ClusterGone("lost the connection to its scheduler; the job cannot go on")
            else:
                still.append(future)
        pending = still
        progress.draw(label, done, total)
        if not pending:
            break
        now = time.monotonic()
        if _workers_of(client):
            alone_since = None
        elif alone_since is None:
            alone_since = now
        elif now - alone_since >= timeout:
            progress.end()
            raise ClusterGone(
                f"no worker for {now - alone_since:.1f} s (the timeout is {timeout:g} s); "
                f"every worker is gone and none came back, {done} of {total} chunks done")
        time.sleep(0.1)
    progress.end()
