"""Work on many things at once, in threads: each thread waits for the outside program it
starts (the runner's children die with the thread that started them), so threads suffice."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TypeVar

from . import runner

Item = TypeVar("Item")
Outcome = TypeVar("Outcome")


def each(work: Callable[[Item], Outcome], items: Sequence[Item], jobs: int,
         done: Callable[[Item], None] | None = None) -> list[Outcome]:
    """WORK of every item, JOBS at a time; the outcomes in the items' order, DONE called with
    each item as its outcome is taken. The first refusal, or an interruption, cancels what has
    not started and ends the programs that run, then goes on up."""
    pool = ThreadPoolExecutor(max_workers=max(1, jobs))
    try:
        futures = [pool.submit(work, item) for item in items]
        outcomes = []
        for item, future in zip(items, futures):
            outcomes.append(runner.result_of(future))
            if done is not None:
                done(item)
        return outcomes
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        # A thread may be starting its next program right now: nothing new may start until
        # every thread has seen what end_all ended.
        with runner.closed():
            runner.end_all()
            pool.shutdown(wait=True)
        raise
    finally:
        pool.shutdown(wait=True)
