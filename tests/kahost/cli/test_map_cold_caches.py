"""kahost map on a photographer's folder, started with nothing in the page cache.

JPEGs and 16-bit TIFFs that carry ICC profiles, mapped eight at a time. With
the image libraries and the files evicted from the page cache before each run,
the workers reach their first files together: every run must end with exit
status 0 and the same pixels written.
"""

import os
import pathlib
import struct
import subprocess
import time

import numpy as np
import pytest

KAHOST = os.environ["KAHOST"]

Image = pytest.importorskip("PIL.Image")
tifffile = pytest.importorskip("tifffile")

RUNS = 30
ICC_PROFILE_TAG = 34675


def icc_profile(seed, tags=12):
    """A small RGB display profile whose text tags have names of its own, so
    that each file brings names the readers have not met before."""
    names = [b"k%03d" % (seed * tags + t) for t in range(tags)]
    bodies = [b"text\0\0\0\0" + b"tag %d\0" % t for t in range(tags)]
    bodies = [b + b"\0" * (-len(b) % 4) for b in bodies]
    offset = 128 + 4 + 12 * tags
    table = b""
    for name, body in zip(names, bodies):
        table += name + struct.pack(">II", offset, len(body))
        offset += len(body)
    d50 = struct.pack(">3I", 0xF6D6, 0x10000, 0xD32D)
    header = struct.pack(">I4s4s4s4s4s6H4s4sIII8sI12s4s16s28s", offset, b"none", bytes([4, 0x30, 0, 0]), b"mntr",
                         b"RGB ", b"XYZ ", 2024, 1, 1, 0, 0, 0, b"acsp", b"none", 0, 0, 0, bytes(8), 0, d50,
                         b"none", bytes(16), bytes(28))
    return header + struct.pack(">I", tags) + table + b"".join(bodies)


@pytest.fixture(scope="module")
def shoot(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shoot")
    rng = np.random.default_rng(7)
    for k in range(5):
        pixels = rng.integers(0, 256, (16, 24, 3), dtype=np.uint8)
        Image.fromarray(pixels).save(folder / f"frame{k}.jpg", icc_profile=icc_profile(k))
    for k in range(8):
        pixels = rng.integers(0, 65536, (16, 24, 3), dtype=np.uint16)
        profile = icc_profile(10 + k)
        tifffile.imwrite(folder / f"scan{k}.tif", pixels, photometric="rgb",
                         extratags=[(ICC_PROFILE_TAG, 7, len(profile), profile, True)])
    return folder


def shared_libraries(binary):
    """The files the dynamic loader maps for `binary`, from ldd."""
    listing = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, timeout=30).stdout
    return [pathlib.Path(line.split("=>")[1].split("(")[0].strip())
            for line in listing.splitlines() if "=>" in line and "/" in line.split("=>")[1]]


@pytest.fixture(scope="module")
def cached_files():
    """kahost, its runtime, its image codec libraries and everything they load."""
    runtime = [p for p in shared_libraries(KAHOST) if p.name.startswith("libkahost")]
    if not runtime:
        pytest.skip("kahost's runtime library is not among what ldd lists")
    codecs = sorted(runtime[0].parent.glob("libkahost_*.so"))
    files = {pathlib.Path(KAHOST), *runtime, *codecs}
    for codec in codecs:
        files.update(shared_libraries(codec))
    return sorted(files)


def evict(paths):
    for path in paths:
        try:
            descriptor = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(descriptor)


def pixels_of(path):
    if path.suffix == ".tif":
        return tifffile.imread(path)
    with Image.open(path) as image:
        return np.asarray(image)


def test_map_with_cold_caches_never_fails(shoot, cached_files, tmp_path):
    inputs = sorted(shoot.iterdir())
    first = None
    deadline = time.monotonic() + 240
    for run in range(RUNS):
        assert time.monotonic() < deadline, f"{run} runs took over 240 s"
        out = tmp_path / f"out{run}"
        evict(cached_files + inputs)
        done = subprocess.run([KAHOST, "map", "-c", "gamma:0.8", "-j", "8", "-d", out, shoot],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, f"run {run}: exit {done.returncode}: {done.stderr[-2000:]}"
        written = sorted(out.iterdir())
        assert [p.name for p in written] == [p.name for p in inputs], f"run {run}"
        images = [pixels_of(p) for p in written]
        if first is None:
            first = images
        for image, expected, path in zip(images, first, written):
            np.testing.assert_array_equal(image, expected, err_msg=f"run {run}: {path.name}")
