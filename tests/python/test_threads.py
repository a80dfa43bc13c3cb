"""Calls from several Python threads at once, each exact."""
import threading

import numpy as np

import tonelut
from reference import mapped, random_image, sqrt_curve

CASES = [(np.uint8, 256), (np.uint16, 65536), (np.float32, 1000), (np.float64, 256),
         (np.uint8, 2), (np.uint16, 256), (np.float32, 65536), (np.float64, 7)]


def test_eight_threads_calling_at_once_get_exact_results():
    work = []
    for k, (dtype, n) in enumerate(CASES):
        image = random_image(dtype, (300, 200 + k), seed=k)
        curve = sqrt_curve(n) ** (1 + k / 8)
        work.append((image, curve, mapped(image, curve)))
    start = threading.Barrier(len(work))
    failures = []

    def run(image, curve, expected):
        start.wait()
        for _ in range(20):
            if not np.array_equal(tonelut.apply(image, curve), expected):
                failures.append(image.dtype)
        out = np.empty_like(image)
        for _ in range(20):
            tonelut.apply(image, curve, out=out)
            if not np.array_equal(out, expected):
                failures.append(image.dtype)

    threads = [threading.Thread(target=run, args=w) for w in work]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
