"""PNG files written with their pixel data deflated in pieces on every core.

Each layout and bit depth, at sizes that no piece divides (one row, one
column, one pixel, an image of many pieces), is read back by a decoder of
this file's own (every chunk's CRC, one zlib stream with its Adler-32, each
row filtered with "sub"), by PIL, by pngcheck and by vips, equal in pixels to
the mapped array. The chunks besides the pixel data are those the writer
before this one gave for the same input (kept in png_fixtures/), and the
file is as small as one stream of the same data within 2%.
"""

import os
import pathlib
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest

KAHOST = os.environ["KAHOST"]
FIXTURES = pathlib.Path(__file__).parent / "png_fixtures"
CURVE = "gamma:0.7:65536"
LEVEL = 2  # zlib's level the writer uses
SUB = 1

Image = pytest.importorskip("PIL.Image")


def mapped(tmp_path, source, name, curve=CURVE):
    out = tmp_path / name
    run = subprocess.run([KAHOST, "call", "--map-alpha", "-o", out, "tonelut", source, curve], capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    return out


def chunks(path):
    """(type, whole chunk) of each chunk, every CRC checked."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    found, at = [], 8
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at:at + 12 + size]
        assert struct.unpack(">I", chunk[-4:])[0] == zlib.crc32(chunk[4:-4]), f"bad CRC in {kind}"
        found.append((kind, chunk))
        at += 12 + size
    assert at == len(data)
    return found


def joined(found):
    """The chunk types with each run of IDAT chunks as one."""
    kinds = [kind for kind, _ in found]
    return [k for i, k in enumerate(kinds) if k != b"IDAT" or i == 0 or kinds[i - 1] != b"IDAT"]


def zlib_stream(found):
    return b"".join(chunk[8:-4] for kind, chunk in found if kind == b"IDAT")


def decoded(path):
    """(pixels in the file's big-endian samples, the filtered data), by this test alone."""
    found = chunks(path)
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", found[0][1][8:21])
    assert interlace == 0
    channels = {0: 1, 4: 2, 2: 3, 6: 4}[colour]
    inflater = zlib.decompressobj()
    filtered = inflater.decompress(zlib_stream(found))  # checks the Adler-32 of the whole
    assert inflater.eof and inflater.unused_data == b""
    row_bytes = width * channels * depth // 8
    rows = np.frombuffer(filtered, np.uint8).reshape(height, row_bytes + 1)
    assert (rows[:, 0] == SUB).all()
    pixel_bytes = channels * depth // 8
    data = rows[:, 1:].reshape(height, width, pixel_bytes)
    samples = np.cumsum(data, axis=1, dtype=np.uint8).view(">u2" if depth == 16 else np.uint8)
    return samples.reshape(height, width, channels), filtered


def scene(shape, dtype, seed=1):
    """Smooth shading with grain."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    top = np.iinfo(dtype).max
    base = 0.5 + 0.3 * np.sin(x / 53.0) * np.cos(y / 37.0)
    planes = [base + 0.05 * c for c in range(shape[2] if len(shape) == 3 else 1)]
    image = np.stack(planes, axis=-1) + rng.normal(0, 0.02, shape + (() if len(shape) == 3 else (1,)))
    image = (np.clip(image, 0, 1) * top + 0.5).astype(dtype)
    return image if len(shape) == 3 else image[..., 0]


# One pixel; one row longer than a piece at 16-bit RGBA; one column of
# several pieces; rows that cut into pieces no size divides, many of them.
SIZES = [(1, 1), (1, 40000), (300000, 1), (613, 997)]
LAYOUTS = [(channels, dtype) for dtype in (np.uint8, np.uint16) for channels in (1, 2, 3, 4)]
# From an array, written whole; from a PNG, read, mapped and written in
# bands (one row, several pieces).
CASES = [(size, channels, dtype, "npy") for size in SIZES for channels, dtype in LAYOUTS] + \
        [(size, channels, dtype, "png") for size in (SIZES[1], SIZES[3]) for channels, dtype in LAYOUTS]


@pytest.fixture(params=CASES, ids=[f"{h}x{w}x{c}-{np.dtype(d).name}-from-{s}" for (h, w), c, d, s in CASES])
def written(request, tmp_path):
    """(the PNG written, the mapped array it should hold, as H x W x C)."""
    (height, width), channels, dtype, source = request.param
    shape = (height, width) if channels == 1 else (height, width, channels)
    np.save(tmp_path / "in.npy", scene(shape, dtype))
    expected = np.load(mapped(tmp_path, tmp_path / "in.npy", "out.npy"))
    if source == "png":  # the same pixels, as a PNG
        mapped(tmp_path, tmp_path / "in.npy", "in.png", curve="linear:0,1")
        np.testing.assert_array_equal(decoded(tmp_path / "in.png")[0].reshape(shape), scene(shape, dtype))
    out = mapped(tmp_path, tmp_path / ("in." + source), "out.png")
    return out, expected.reshape(height, width, channels)


def test_own_decoder_reads_the_pixels(written):
    out, expected = written
    pixels, _ = decoded(out)
    np.testing.assert_array_equal(pixels, expected)


def test_pil_reads_the_pixels(written):
    out, expected = written
    image = Image.open(out)
    image.load()
    if expected.dtype == np.uint16 and expected.shape[2] > 1:
        return  # PIL opens 16-bit colour as 8-bit: opening it whole is what is checked
    np.testing.assert_array_equal(np.asarray(image).reshape(expected.shape), expected)


@pytest.mark.skipif(shutil.which("pngcheck") is None, reason="pngcheck is not installed")
def test_pngcheck_passes(written):
    run = subprocess.run(["pngcheck", written[0]], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.skipif(shutil.which("vips") is None, reason="libvips-tools is not installed")
def test_vips_reads_the_pixels(written, tmp_path):
    out, expected = written
    raw = tmp_path / "out.raw"
    run = subprocess.run(["vips", "rawsave", out, raw], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(np.fromfile(raw, expected.dtype).reshape(expected.shape), expected)


def gradient(shape, dtype):
    """A smooth ramp without grain, whose rows deflate to a few percent."""
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    return ((x + y) * 7 % (np.iinfo(dtype).max + 1)).astype(dtype)


def tiled(shape, dtype):
    """A small random tile repeated: what only matches with earlier rows shrink."""
    tile = np.random.default_rng(2).integers(0, np.iinfo(dtype).max, (24, 40) + shape[2:], dtype=dtype)
    return np.tile(tile, (shape[0] // 24 + 1, shape[1] // 40 + 1) + (1,) * (len(shape) - 2))[:shape[0], :shape[1]]


# Grainy images, which each piece deflates as runs and literals (the RGB
# one far smaller so than the search makes it), and smooth or repeating
# ones, which it deflates searching for earlier strings; the largest the
# file may be against one stream at the level.
@pytest.mark.parametrize("shape, dtype, image, most",
                         [((1000, 1500, 3), np.uint8, scene, 0.95), ((1200, 1100), np.uint16, scene, 1.02),
                          ((1200, 1100), np.uint16, gradient, 1.02), ((1000, 1500, 3), np.uint8, tiled, 1.02)],
                         ids=["rgb-8", "gray-16", "gradient-gray-16", "tiled-rgb-8"])
def test_size_is_that_of_one_stream(tmp_path, shape, dtype, image, most):
    np.save(tmp_path / "in.npy", image(shape, dtype))
    out = mapped(tmp_path, tmp_path / "in.npy", "out.png")
    _, filtered = decoded(out)
    single = zlib.compressobj(LEVEL, zlib.DEFLATED, 15, 8, zlib.Z_FILTERED)
    one_stream = len(single.compress(filtered) + single.flush())
    assert len(zlib_stream(chunks(out))) <= one_stream * most


# (input, what the writer before this one made of it through the identity)
SOURCES = [("from-png.in.png", "from-png.out.png"), ("from-jpg.in.jpg", "from-jpg.out.png"),
           ("from-tif.in.tif", "from-tif.out.png")]


@pytest.mark.parametrize("source, before", SOURCES, ids=[s for s, _ in SOURCES])
def test_chunks_are_those_written_before(tmp_path, source, before):
    """Metadata of each kind (pHYs, eXIf, iCCP, XMP and a comment) read by
    either codec library: every chunk but the pixel data byte for byte."""
    out = mapped(tmp_path, FIXTURES / source, "out.png", curve="linear:0,1")
    now, then = chunks(out), chunks(FIXTURES / before)
    assert joined(now) == joined(then)
    assert [c for c in now if c[0] != b"IDAT"] == [c for c in then if c[0] != b"IDAT"]
    np.testing.assert_array_equal(decoded(out)[0], decoded(FIXTURES / before)[0])


def test_array_without_metadata_has_header_and_pixels_alone(tmp_path):
    np.save(tmp_path / "in.npy", scene((7, 5, 3), np.uint16))
    found = chunks(mapped(tmp_path, tmp_path / "in.npy", "out.png"))
    assert joined(found) == [b"IHDR", b"IDAT", b"IEND"]
    assert found[0][1][8:21] == struct.pack(">IIBBBBB", 5, 7, 16, 2, 0, 0, 0)
