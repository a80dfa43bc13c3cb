"""Images mapped in bands: decoded, mapped and encoded a band of rows at a
time, the output the same file as one call on the whole image gives.

`kahost call --repeat 2` keeps one whole-image call, so each case runs the
same command both ways and compares exit status, messages and the bytes of
the output, for every input format and channel layout against every output
format (where one cannot hold the image, both refuse it alike). Sizes: one
row, one column, an image smaller than a band, and images of several bands
that no band divides. Damage found halfway down a file ends the run with
exit 2 naming it and leaves no output and no temporary file.
"""

import os
import re
import subprocess

import numpy as np
import pytest

KAHOST = os.environ["KAHOST"]
CURVE = "gamma:0.7"

Image = pytest.importorskip("PIL.Image")


def kahost(*args):
    return subprocess.run([KAHOST, *map(str, args)], capture_output=True, text=True, timeout=300)


def scene(shape, dtype, seed=3):
    """Smooth shading with grain, each channel its own."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    channels = shape[2] if len(shape) == 3 else 1
    planes = [0.5 + 0.4 * np.sin(x / (41.0 + 9 * c)) * np.cos(y / (29.0 + 5 * c)) for c in range(channels)]
    image = np.stack(planes, axis=-1) + rng.normal(0, 0.03, (shape[0], shape[1], channels))
    image = (np.clip(image, 0, 1) * np.iinfo(dtype).max + 0.5).astype(dtype)
    return image if len(shape) == 3 else image[..., 0]


def source_file(tmp_path, kind, channels, dtype, size):
    """An input image of the format `kind`, written by kahost (PNG) or PIL."""
    shape = size if channels == 1 else size + (channels,)
    image = scene(shape, dtype)
    if kind == "png":
        np.save(tmp_path / "source.npy", image)
        path = tmp_path / "in.png"
        run = kahost("call", "--map-alpha", "-o", path, "tonelut", tmp_path / "source.npy", "linear:0,1")
        assert run.returncode == 0, run.stderr
        return path
    mode = {1: "L", 3: "RGB", 4: "RGBA"}[channels]
    path = tmp_path / ("in." + kind)
    Image.fromarray(image, mode).save(path, quality=90)
    return path


def both_ways(tmp_path, source, output, *options):
    """(banded run, whole run, banded output, whole output) of one call."""
    banded, whole = tmp_path / ("banded." + output), tmp_path / ("whole." + output)
    first = kahost("call", "--timings", *options, "-o", banded, "tonelut", source, CURVE)
    second = kahost("call", "--repeat", "2", *options, "-o", whole, "tonelut", source, CURVE)
    return first, second, banded, whole


def assert_same(tmp_path, source, output, *options, bands=None):
    first, second, banded, whole = both_ways(tmp_path, source, output, *options)
    assert first.returncode == second.returncode, first.stderr + second.stderr
    if first.returncode != 0:
        told = "".join(line for line in second.stderr.splitlines(True) if not line.startswith("timing: "))
        assert first.stderr.replace("banded.", "whole.") == told
        assert not banded.exists() and not whole.exists()
        return None
    assert banded.read_bytes() == whole.read_bytes()
    found = re.search(r"banded: (\d+) bands?", first.stderr)
    if bands is not None:
        assert found and int(found.group(1)) == bands, first.stderr
    return found


INPUTS = [("png", c, d) for d in (np.uint8, np.uint16) for c in (1, 2, 3, 4)] + \
         [("jpg", 1, np.uint8), ("jpg", 3, np.uint8), ("webp", 3, np.uint8), ("webp", 4, np.uint8)]
OUTPUTS = ["png", "jpg", "webp", "tif", "npy"]
SMALL = [(1, 700), (500, 1), (5, 3)]
CASES = [(i, o, s) for i in INPUTS for o in OUTPUTS for s in SMALL]


def case_id(case):
    (kind, channels, dtype), output, (h, w) = case
    return f"{kind}-{channels}x{np.dtype(dtype).name}-to-{output}-{h}x{w}"


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_small_images_are_as_whole(tmp_path, case):
    (kind, channels, dtype), output, size = case
    source = source_file(tmp_path, kind, channels, dtype, size)
    assert_same(tmp_path, source, output)


# Several bands of 4 MiB, the last one short.
LARGE = [(i, o) for i in INPUTS for o in ("png", "jpg")]


@pytest.mark.parametrize("case", LARGE, ids=[case_id((i, o, (2051, 2100))) for i, o in LARGE])
def test_images_of_several_bands_are_as_whole(tmp_path, case):
    (kind, channels, dtype), output = case
    source = source_file(tmp_path, kind, channels, dtype, (2051, 2100))
    row = 2100 * channels * np.dtype(dtype).itemsize
    rows = (4 << 20) // row
    found = assert_same(tmp_path, source, output)
    if output == "png":  # written in bands, each of whole rows
        assert found and int(found.group(1)) == -(-2051 // rows), found


@pytest.mark.parametrize("kind, channels", [("png", 2), ("png", 4), ("webp", 4)])
def test_alpha_mapped_or_kept_as_whole(tmp_path, kind, channels):
    source = source_file(tmp_path, kind, channels, np.uint8, (1200, 1900))
    for options in ([], ["--map-alpha"]):
        assert assert_same(tmp_path, source, "png", *options) is not None


def test_calls_that_are_not_as_whole_stay_whole(tmp_path):
    source = source_file(tmp_path, "png", 3, np.uint8, (40, 30))
    # a curve made from the pixels; another count of outputs
    for args in (["equalize"], ["--nargout", "0", CURVE]):
        extra, curve = args[:-1], args[-1]
        run = kahost("call", "--timings", *extra, "-o", tmp_path / "out.png", "tonelut", source, curve)
        assert run.returncode == 0, run.stderr
        assert "timings: " in run.stderr and "banded" not in run.stderr


def test_module_error_exits_1_and_writes_nothing(tmp_path):
    source = source_file(tmp_path, "png", 3, np.uint8, (40, 30))
    np.save(tmp_path / "bad.npy", np.array([0.0, 2.0]))
    runs = [kahost("call", *r, "-o", tmp_path / "out.png", "tonelut", source, tmp_path / "bad.npy")
            for r in ([], ["--repeat", "2"])]
    assert [r.returncode for r in runs] == [1, 1]
    assert runs[0].stderr == runs[1].stderr and "outOfRange" in runs[0].stderr
    assert sorted(os.listdir(tmp_path)) == ["bad.npy", "in.png", "source.npy"]


def damaged_jpeg(tmp_path):
    """Entropy data broken at 80% of the file, its end marker kept."""
    path = source_file(tmp_path, "jpg", 3, np.uint8, (2051, 2100))
    data = bytearray(path.read_bytes())
    at = int(len(data) * 0.8)
    while data[at] == 0xFF or data[at - 1] == 0xFF:
        at += 1
    data[at:at + 64] = bytes([0xFF, 0xD5]) + bytes(62)
    path.write_bytes(bytes(data))
    return path


def damaged_png(tmp_path):
    """A bad CRC in an IDAT chunk near the end."""
    path = source_file(tmp_path, "png", 3, np.uint8, (2051, 2100))
    data = bytearray(path.read_bytes())
    found, at = [], 8
    while at < len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        if data[at + 4:at + 8] == b"IDAT":
            found.append((at, size))
        at += 12 + size
    at, size = found[int(len(found) * 0.9)]
    data[at + 8 + size] ^= 0xFF
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("damage", [damaged_jpeg, damaged_png], ids=["jpeg-entropy", "png-late-crc"])
@pytest.mark.parametrize("output", ["png", "jpg", "tif"])
def test_damage_mid_stream_exits_2_and_leaves_nothing(tmp_path, damage, output):
    source = damage(tmp_path)
    before = sorted(os.listdir(tmp_path))
    run = kahost("call", "-o", tmp_path / ("out." + output), "tonelut", source, CURVE)
    assert run.returncode == 2, run.stderr
    assert str(source) in run.stderr and "corrupt" in run.stderr
    assert sorted(os.listdir(tmp_path)) == before


def whole_module(tmp_path):
    """The module under another name, which kahost maps whole."""
    link = tmp_path / "whole.kax"
    link.symlink_to(os.path.join(os.path.dirname(KAHOST), "tonelut.kax"))
    return link


# (input kind, channels, dtype, curves, options)
MAP_CASES = [
    ("png", 3, np.uint8, ["gamma:0.5"], []),
    ("png", 3, np.uint8, ["gamma:0.5", "invert", "gamma:2"], []),
    ("png", 4, np.uint16, ["gamma:0.5", "invert", "gamma:2"], []),
    ("png", 4, np.uint8, ["gamma:0.5", "invert", "gamma:2", "gamma:3"], ["--map-alpha"]),
    ("png", 2, np.uint16, ["invert"], []),
    ("jpg", 3, np.uint8, ["gamma:0.5", "invert", "gamma:2"], ["--format", "jpg"]),
    ("webp", 4, np.uint8, ["gamma:0.5", "invert", "gamma:2"], ["--format", "png"]),
]


@pytest.mark.parametrize("case", MAP_CASES, ids=[f"{k}-{c}x{np.dtype(d).name}-{len(cs)}curves{''.join(o)}"
                                                 for k, c, d, cs, o in MAP_CASES])
def test_map_in_bands_is_as_whole(tmp_path, case):
    """Per-channel curves and kept alpha, a band gathered and scattered a
    channel at a time: the same files as the module mapping them whole."""
    kind, channels, dtype, curves, options = case
    sources = []
    for k, size in enumerate([(2051, 2100), (1, 300), (7, 1)]):
        folder = tmp_path / f"source{k}"
        folder.mkdir()
        sources.append(source_file(folder, kind, channels, dtype, size).rename(tmp_path / f"in{k}.{kind}"))
    flags = [a for c in curves for a in ("-c", c)] + options
    runs = [kahost("map", *flags, *extra, "-d", tmp_path / name, *sources)
            for name, extra in (("banded", []), ("whole", ["--module", whole_module(tmp_path)]))]
    assert [r.returncode for r in runs] == [0, 0], runs[0].stderr + runs[1].stderr
    names = sorted(os.listdir(tmp_path / "whole"))
    assert sorted(os.listdir(tmp_path / "banded")) == names and len(names) == 3
    for name in names:
        assert (tmp_path / "banded" / name).read_bytes() == (tmp_path / "whole" / name).read_bytes(), name


# (input kind, channels, dtype) of the files of a folder, cycled.
FOLDER_KINDS = [("jpg", 3, np.uint8), ("jpg", 1, np.uint8), ("png", 4, np.uint8), ("png", 1, np.uint16),
                ("webp", 3, np.uint8), ("png", 2, np.uint8)]


@pytest.mark.parametrize("curves", [["gamma:0.7"], ["gamma:0.5", "invert", "gamma:2"]], ids=["one", "per-channel"])
def test_folder_on_many_jobs_is_as_one_file_at_a_time(tmp_path, curves):
    """Sixteen files of several bands at once, each then in bands of its
    share and on its share of the threads, a damaged one among them: the
    same files as one job writes, and nothing for the damaged one."""
    sources = []
    for k in range(16):
        kind, channels, dtype = FOLDER_KINDS[k % len(FOLDER_KINDS)]
        if len(curves) > 1 and channels < 3:
            kind, channels, dtype = FOLDER_KINDS[0]
        folder = tmp_path / f"source{k}"
        folder.mkdir()
        made = damaged_jpeg(folder) if k == 7 else source_file(folder, kind, channels, dtype, (1000 + k, 700))
        sources.append(made.rename(tmp_path / f"in{k:02d}{made.suffix}"))
    flags = [a for c in curves for a in ("-c", c)]
    runs = [kahost("map", "-j", jobs, *flags, "-d", tmp_path / f"jobs{jobs}", *sources) for jobs in (1, 16)]
    assert [r.returncode for r in runs] == [2, 2], runs[0].stderr + runs[1].stderr
    assert all(str(sources[7]) in r.stderr and "mapped 15 of 16 files, 1 failed" in r.stderr for r in runs)
    names = sorted(os.listdir(tmp_path / "jobs1"))
    assert sorted(os.listdir(tmp_path / "jobs16")) == names
    assert names == sorted(s.name for s in sources if s != sources[7])
    for name in names:
        assert (tmp_path / "jobs16" / name).read_bytes() == (tmp_path / "jobs1" / name).read_bytes(), name
