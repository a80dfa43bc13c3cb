"""The largest error of a sampled transfer function on floating pixels.

A curve of N elements holds f(k / (N - 1)); a double pixel x reads the
element nearest to x (N - 1). This prints, for each transfer function of
docs/curves.md, the largest |f(element read) - f(x)| over x in [0, 1] and
an x where it occurs, from the functions' formulas (not from the module).

    python3 scripts/curve_lookup_error.py [--length N]
"""

import argparse

import numpy as np

M1, M2 = 2610 / 16384, 2523 / 32
C1, C2, C3 = 3424 / 4096, 2413 / 128, 2392 / 128
HLG_A = 0.17883277
HLG_B, HLG_C = 1 - 4 * HLG_A, 0.5 - HLG_A * np.log(4 * HLG_A)
LSTAR_KNEE, LSTAR_SLOPE = 216 / 24389, 24389 / 27


def pq(x):
    p = np.power(x, M1)
    return np.power((C1 + C2 * p) / (1 + C3 * p), M2)


def pq_inverse(y):
    p = np.power(y, 1 / M2)
    return np.power(np.maximum(p - C1, 0) / (C2 - C3 * p), 1 / M1)


def hlg(x):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(x <= 1 / 12, np.sqrt(3 * x), HLG_A * np.log(np.maximum(12 * x - HLG_B, 1e-300)) + HLG_C)


def hlg_inverse(y):
    return np.where(y <= 0.5, y * y / 3, (np.exp((y - HLG_C) / HLG_A) + HLG_B) / 12)


def lstar(y):
    return np.where(y > LSTAR_KNEE, 116 * np.cbrt(y) - 16, LSTAR_SLOPE * y) / 100


def lstar_inverse(v):
    big = v * 100 > 8
    return np.where(big, ((v * 100 + 16) / 116) ** 3, v * 100 / LSTAR_SLOPE)


FUNCTIONS = {
    "srgb": lambda x: np.where(x <= 0.0031308, 12.92 * x, 1.055 * np.power(x, 1 / 2.4) - 0.055),
    "srgb-inverse": lambda y: np.where(y <= 0.04045, y / 12.92, np.power((y + 0.055) / 1.055, 2.4)),
    "bt709": lambda x: np.where(x < 0.018, 4.5 * x, 1.099 * np.power(x, 0.45) - 0.099),
    "bt709-inverse": lambda y: np.where(y < 0.081, y / 4.5, np.power((y + 0.099) / 1.099, 1 / 0.45)),
    "pq": pq,
    "pq-inverse": pq_inverse,
    "hlg": hlg,
    "hlg-inverse": hlg_inverse,
    "lstar": lstar,
    "lstar-inverse": lstar_inverse,
}


def largest_error(f, n):
    """max |f(k/(n-1)) - f(x)| over the x that read element k, and that x.

    Every function here is monotone, so on each half of an element's cell
    the error is largest at the cell's edge, x = (k +- 1/2) / (n - 1).
    """
    unit = lambda v: np.clip(f(v), 0, 1)
    k = np.arange(n, dtype=np.float64)
    sample = unit(k / (n - 1))
    best, where = 0.0, 0.0
    for edge in (np.clip(k - 0.5, 0, n - 1), np.clip(k + 0.5, 0, n - 1)):
        # The edge itself reads the next element up (halves round up), so
        # the supremum is approached from inside the cell.
        x = np.nextafter(edge / (n - 1), k / (n - 1))
        error = np.abs(unit(x) - sample)
        at = int(np.argmax(error))
        if error[at] > best:
            best, where = float(error[at]), float(x[at])
    return best, where


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--length", type=int, default=65536, help="curve elements N (default 65536)")
    n = parser.parse_args().length
    print(f"{'function':14} {'largest error':>13}  at x")
    for name, f in FUNCTIONS.items():
        error, x = largest_error(f, n)
        print(f"{name:14} {error:13.3g}  {x:.3g}")


if __name__ == "__main__":
    main()
