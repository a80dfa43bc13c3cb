"""kahost's image files against PIL and tifffile.

What those libraries write, kahost reads as they do; what kahost writes, they
read back as the array kahost meant. Alpha channels, metadata and the memory
a large image takes are checked through the command line, as a user meets
them. Rows whose library is missing are skipped.
"""

import io
import os
import re
import resource
import shutil
import signal
import stat
import subprocess

import numpy as np
import pytest

KAHOST = os.environ["KAHOST"]
SANITIZED = os.environ.get("TONELUT_SANITIZE") == "1"

try:
    from PIL import Image, ImageCms
except ImportError:  # pragma: no cover - depends on the machine
    Image = ImageCms = None
try:
    import tifffile
except ImportError:  # pragma: no cover
    tifffile = None

needs_pil = pytest.mark.skipif(Image is None, reason="PIL is not installed")
needs_tifffile = pytest.mark.skipif(tifffile is None, reason="tifffile is not installed")

CURVE = "gamma:0.7:65536"


def kahost(*args):
    """Runs kahost; returns (exit status, stderr, peak resident kB)."""
    child = subprocess.Popen([KAHOST, *map(str, args)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = child.stderr.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, err, usage.ru_maxrss


def mapped(tmp_path, source, name, *options, curve=CURVE):
    """The result of mapping `source` through the curve, written to `name`."""
    out = tmp_path / name
    status, err, _ = kahost("call", *options, "-o", out, "tonelut", source, curve)
    assert status == 0, err
    return out


def ramp(shape, dtype):
    """A deterministic array of every kind of value the dtype holds."""
    count = int(np.prod(shape))
    if np.dtype(dtype).kind == "f":
        return (np.arange(count) % 1021 / 1021.0).astype(dtype).reshape(shape)
    info = np.iinfo(dtype)
    values = np.arange(count, dtype=np.uint64) * 2654435761 % (int(info.max) + 1)
    return values.astype(dtype).reshape(shape)


def pil_file(mode, shape, **save):
    def make(path):
        data = ramp(shape, np.uint8)
        image = Image.fromarray(data, mode if mode != "P" else "L")
        if mode == "P":
            image = image.convert("P", palette=Image.ADAPTIVE, colors=16)
        elif mode == "1":
            image = image.convert("1")
        image.save(path, **save)
        shown = Image.open(path)
        expected = np.asarray(shown.convert("RGB") if mode == "P" else shown)
        return expected.astype(np.uint8) * 255 if mode == "1" else expected

    return make


def tiff_file(dtype, shape, photometric=None, **write):
    def make(path):
        data = ramp(shape, dtype)
        if write.get("planarconfig") == "separate":  # planes first, as tifffile takes them
            tifffile.imwrite(path, np.moveaxis(data, -1, 0), photometric="rgb", **write)
        else:
            tifffile.imwrite(path, data, photometric=photometric, **write)
        if photometric == "miniswhite":
            return np.iinfo(dtype).max - data
        return data

    return make


READ_CASES = [
    ("png-gray1", "png", "PIL", pil_file("1", (9, 13))),
    ("png-gray4", "png", "PIL", pil_file("L", (9, 13), bits=4)),
    ("png-gray8", "png", "PIL", pil_file("L", (9, 13))),
    ("png-gray-alpha", "png", "PIL", pil_file("LA", (9, 13, 2))),
    ("png-palette", "png", "PIL", pil_file("P", (9, 13))),
    ("png-rgb", "png", "PIL", pil_file("RGB", (9, 13, 3))),
    ("png-rgba", "png", "PIL", pil_file("RGBA", (9, 13, 4))),
    ("jpeg-gray", "jpg", "PIL", pil_file("L", (16, 24), quality=90)),
    ("jpeg-rgb", "jpg", "PIL", pil_file("RGB", (16, 24, 3), quality=90)),
    ("webp-rgb", "webp", "PIL", pil_file("RGB", (9, 13, 3), lossless=True)),
    ("bmp-rgb", "bmp", "PIL", pil_file("RGB", (9, 13, 3))),
    ("ppm-rgb", "ppm", "PIL", pil_file("RGB", (9, 13, 3))),
    ("pgm-gray", "pgm", "PIL", pil_file("L", (9, 13))),
    ("tiff-uint8", "tif", "tifffile", tiff_file(np.uint8, (9, 13))),
    ("tiff-uint16-rgb", "tif", "tifffile", tiff_file(np.uint16, (9, 13, 3))),
    ("tiff-float32", "tif", "tifffile", tiff_file(np.float32, (9, 13))),
    ("tiff-float64-rgb", "tif", "tifffile", tiff_file(np.float64, (9, 13, 3))),
    ("tiff-strips", "tif", "tifffile", tiff_file(np.uint16, (40, 13), rowsperstrip=3)),
    ("tiff-tiles", "tif", "tifffile", tiff_file(np.uint8, (40, 37, 3), tile=(16, 16))),
    ("tiff-planar", "tif", "tifffile", tiff_file(np.uint16, (9, 13, 3), planarconfig="separate")),
    ("tiff-deflate", "tif", "tifffile", tiff_file(np.uint16, (40, 37, 3), compression="zlib")),
    ("tiff-miniswhite", "tif", "tifffile", tiff_file(np.uint8, (9, 13), photometric="miniswhite")),
    # Several 4 MiB bands, each cut to whole 3-row strips, the last one short.
    ("tiff-deflate-bands", "tif", "tifffile",
     tiff_file(np.uint16, (1000, 2000, 3), compression="zlib", rowsperstrip=3)),
]


@pytest.mark.parametrize("name, extension, library, make", READ_CASES, ids=[c[0] for c in READ_CASES])
def test_reads_what_others_write(tmp_path, name, extension, library, make):
    if {"PIL": Image, "tifffile": tifffile}[library] is None:
        pytest.skip(library + " is not installed")
    source = tmp_path / f"in.{extension}"
    expected = make(source)
    np.save(tmp_path / "expected.npy", np.asfortranarray(expected))
    from_file = np.load(mapped(tmp_path, source, "from_file.npy"))
    from_array = np.load(mapped(tmp_path, tmp_path / "expected.npy", "from_array.npy", "--map-alpha"))
    if expected.ndim == 3 and expected.shape[2] in (2, 4):  # alpha comes through unmapped
        from_array[..., -1] = expected[..., -1]
    assert from_file.dtype == expected.dtype
    np.testing.assert_array_equal(from_file, from_array)


@needs_tifffile
def test_multipage_tiff_reads_its_first_page(tmp_path):
    pages = ramp((2, 9, 13), np.uint16)
    tifffile.imwrite(tmp_path / "pages.tif", pages)
    np.save(tmp_path / "first.npy", pages[0])
    assert np.array_equal(np.load(mapped(tmp_path, tmp_path / "pages.tif", "a.npy")),
                          np.load(mapped(tmp_path, tmp_path / "first.npy", "b.npy")))


# Exact for uint8 and uint16 pixels, and for single pixels on its grid k/65535.
IDENTITY = "linear:0,1:65536"


def three_pages(path):
    """A TIFF whose pages differ in size, class and resolution."""
    with tifffile.TiffWriter(path) as tiff:
        tiff.write(ramp((6, 7), np.uint8))
        tiff.write(ramp((4, 5, 3), np.uint16), photometric="rgb", resolution=(300, 300))
        tiff.write((ramp((9, 2), np.uint16) / 65535).astype(np.float32))


def oversized_second_page(path):
    """Two pages of 2 x 3 pixels, the second's header patched to declare far
    more rows and columns than the file holds."""
    with tifffile.TiffWriter(path) as tiff:
        tiff.write(np.zeros((2, 3), np.uint8))
        tiff.write(np.zeros((2, 3), np.uint16))
    with tifffile.TiffFile(path) as tiff:
        offsets = [tiff.pages[1].tags[name].valueoffset for name in ("ImageWidth", "ImageLength")]
    data = bytearray(path.read_bytes())
    for offset in offsets:
        data[offset:offset + 4] = (20000).to_bytes(4, "little")
    path.write_bytes(data)


def npy_file(path):
    np.save(path, ramp((4, 5), np.uint16))


NO_PAGE_3 = "no page 3: the TIFF has 3 pages, numbered from 0"
PAGE_CASES = [
    ("call-page-0", "call", three_pages, "tif", 0, None),
    ("call-page-1", "call", three_pages, "tif", 1, None),
    ("call-page-2", "call", three_pages, "tif", 2, None),
    ("map-page-1", "map", three_pages, "tif", 1, None),
    ("call-page-3", "call", three_pages, "tif", 3, NO_PAGE_3),
    ("map-page-3", "map", three_pages, "tif", 3, NO_PAGE_3),
    ("npy-ignores-page", "call", npy_file, "npy", 2, None),
    # Checked from the header of the page asked for, before its pixels are read.
    ("oversized-page-1", "call", oversized_second_page, "tif", 1,
     "corrupt TIFF: declares 20000 x 20000 x 1 samples, more than its"),
]


@needs_tifffile
@pytest.mark.parametrize("command, make, extension, page, refusal", [c[1:] for c in PAGE_CASES],
                         ids=[c[0] for c in PAGE_CASES])
def test_page_chooses_the_page_read(tmp_path, command, make, extension, page, refusal):
    source = tmp_path / f"in.{extension}"
    make(source)
    out = tmp_path / "out.tif"
    if command == "call":
        status, err, _ = kahost("call", "--page", page, "-o", out, "tonelut", source, IDENTITY)
    else:
        status, err, _ = kahost("map", "--page", page, "-c", IDENTITY, "-o", out, source)
    if refusal:
        assert status == 2
        assert f"kahost: {source}: {refusal}" in err
        assert sorted(p.name for p in tmp_path.iterdir()) == [source.name]
        return
    assert status == 0, err
    expected = np.load(source) if extension == "npy" else tifffile.imread(source, key=page)
    with tifffile.TiffFile(out) as written:
        assert len(written.pages) == 1
        np.testing.assert_array_equal(written.pages[0].asarray(), expected, strict=True)
        if extension == "tif":  # the page's own resolution came along
            with tifffile.TiffFile(source) as read:
                assert written.pages[0].tags["XResolution"].value == read.pages[page].tags["XResolution"].value


def dng_tags(levels):
    """The tags a camera raw reader needs of a DNG: an RGGB mosaic of
    `levels` levels, with neutral colour and white balance."""
    identity = (1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1)  # 3 x 3, as numerator, denominator
    return [
        (33421, "H", 2, (2, 2), True),  # CFARepeatPatternDim
        (33422, "B", 4, (0, 1, 1, 2), True),  # CFAPattern: R G / G B
        (50706, "B", 4, (1, 4, 0, 0), True),  # DNGVersion
        (50707, "B", 4, (1, 1, 0, 0), True),  # DNGBackwardVersion
        (50708, "s", 0, "kahost test camera", True),  # UniqueCameraModel
        (50710, "B", 3, (0, 1, 2), True),  # CFAPlaneColor
        (50711, "H", 1, 1, True),  # CFALayout: rectangular
        (50714, "H", 1, 0, True),  # BlackLevel
        (50717, "H", 1, levels - 1, True),  # WhiteLevel
        (50721, "2i", 9, identity, True),  # ColorMatrix1
        (50778, "H", 1, 21, True),  # CalibrationIlluminant1: D65
        (50728, "2I", 3, (1, 1, 1, 1, 1, 1), True),  # AsShotNeutral
    ]


@needs_tifffile
def test_camera_raw_dng_is_read_as_demosaiced_uint16(tmp_path):
    # The raw reader takes no image under 22 pixels a side.
    mosaic = np.tile(np.linspace(0, 4095, 48).astype(np.uint16), (32, 1))
    tifffile.imwrite(tmp_path / "in.dng", mosaic, photometric=32803, extratags=dng_tags(4096), metadata=None)
    rgb = np.load(mapped(tmp_path, tmp_path / "in.dng", "out.npy", curve=IDENTITY))
    assert rgb.dtype == np.uint16 and rgb.shape == (32, 48, 3)
    columns = rgb.mean(axis=(0, 2))
    assert columns[-4:].mean() > columns[:4].mean() + 20000  # the left-to-right ramp came through


@needs_tifffile
def test_signed_samples_reach_the_module_which_refuses_them(tmp_path):
    tifffile.imwrite(tmp_path / "signed.tif", ramp((4, 5), np.int16))
    status, err, _ = kahost("call", "tonelut", tmp_path / "signed.tif", "invert")
    assert status == 1
    assert "unsupportedInputClass" in err


# Curve elements at the midpoint between two halves, or just off one: mapped
# as single, each written back as the half nearest, ties to the even one (a
# truncating or rounding-up writer gives others).
HALF_TIES = np.array([0.5 + 2**-12, 0.5 + 3 * 2**-12, 2**-25, 3 * 2**-25, 2**-14 - 2**-25,
                      1 - 2**-12, 0.25 + 2**-14 + 2**-20, 0.75, 1.0])


def half_source(path):
    """A half-float file of the pixels 0, 1/8, ..., 1 (exact in half), each
    reading one element of HALF_TIES."""
    pixels = np.tile(np.arange(9, dtype=np.float16) / 8, (2, 1))
    tiff = path.with_suffix(".tif")
    tifffile.imwrite(tiff, pixels)
    if path.suffix == ".exr":
        subprocess.run(["oiiotool", tiff, "-d", "half", "-o", path], check=True, capture_output=True)
        tiff.unlink()
    return np.tile(HALF_TIES.astype(np.float32), (2, 1))


def read_back(path):
    """The samples of a TIFF (tifffile) or an OpenEXR (OpenImageIO's
    oiiotool, through a TIFF of the same values), and whether they are half."""
    if path.suffix != ".exr":
        data = tifffile.imread(path)
        return data, data.dtype == np.float16
    info = subprocess.run(["oiiotool", "--info", path], check=True, capture_output=True, text=True).stdout
    subprocess.run(["oiiotool", path, "-o", path.with_suffix(".back.tif")], check=True, capture_output=True)
    return tifffile.imread(path.with_suffix(".back.tif")), " half " in info


HALF_CASES = [
    ("tif", "call", "tif"), ("tif", "map", "tif"), ("exr", "call", "exr"), ("exr", "map", "exr"),
    # Another format: single, as from a single image.
    ("exr", "map", "tif"), ("tif", "map", "npy"),
]


@needs_tifffile
@pytest.mark.parametrize("source, command, output", HALF_CASES, ids=["-".join(c) for c in HALF_CASES])
def test_half_floats_are_mapped_as_single_and_written_back_as_half(tmp_path, source, command, output):
    if source == "exr" and shutil.which("oiiotool") is None:
        pytest.skip("oiiotool is not installed")
    single = half_source(tmp_path / f"in.{source}")
    np.save(tmp_path / "ties.npy", HALF_TIES)
    out = tmp_path / "out" / f"in.{output}"
    (tmp_path / "out").mkdir()
    if command == "call":
        status, err, _ = kahost("call", "-o", out, "tonelut", tmp_path / f"in.{source}", tmp_path / "ties.npy")
    else:
        status, err, _ = kahost("map", "-c", tmp_path / "ties.npy", "--format", output, "-d", tmp_path / "out",
                                tmp_path / f"in.{source}")
    assert status == 0, err
    if output == source:
        written, half = read_back(out)
        assert half
        expected = single.astype(np.float16)  # numpy rounds to nearest, ties to even
        np.testing.assert_array_equal(written.astype(np.float16).view(np.uint16), expected.view(np.uint16))
        assert expected[0, :6].astype(np.float64).tolist() == [0.5, 0.5 + 2**-10, 0, 2**-23, 2**-14, 1]
    else:
        written = np.load(out) if output == "npy" else read_back(out)[0]
        assert written.dtype == np.float32
        np.testing.assert_array_equal(written, single)


WRITE_CASES = [
    ("png", np.uint8, (9, 13)), ("png", np.uint8, (9, 13, 2)), ("png", np.uint8, (9, 13, 3)),
    ("png", np.uint8, (9, 13, 4)), ("png", np.uint16, (9, 13)), ("bmp", np.uint8, (9, 13, 3)),
    ("ppm", np.uint8, (9, 13, 3)), ("pgm", np.uint8, (9, 13)),
    ("tif", np.uint8, (9, 13, 3)), ("tif", np.uint16, (9, 13)), ("tif", np.uint16, (9, 13, 4)),
    ("tif", np.float32, (9, 13, 3)), ("tif", np.float64, (9, 13)),
]


@pytest.mark.parametrize("extension, dtype, shape", WRITE_CASES,
                         ids=[f"{e}-{np.dtype(d).name}-{'x'.join(map(str, s))}" for e, d, s in WRITE_CASES])
def test_others_read_what_kahost_writes(tmp_path, extension, dtype, shape):
    reader = (lambda p: tifffile.imread(p)) if extension == "tif" else (lambda p: np.asarray(Image.open(p)))
    if (tifffile if extension == "tif" else Image) is None:
        pytest.skip("no reader for ." + extension)
    np.save(tmp_path / "in.npy", ramp(shape, dtype))
    written = reader(mapped(tmp_path, tmp_path / "in.npy", "out." + extension, "--map-alpha"))
    expected = np.load(mapped(tmp_path, tmp_path / "in.npy", "out.npy", "--map-alpha"))
    if not (extension == "png" and dtype == np.uint16):  # PIL widens 16-bit gray to int32
        assert written.dtype == expected.dtype
    np.testing.assert_array_equal(written, expected)


@needs_tifffile
def test_compressed_tiff_is_written_compressed_over_several_bands(tmp_path):
    source = tmp_path / "in.tif"
    tiff_file(np.uint16, (1000, 2000, 3), compression="zlib", rowsperstrip=3)(source)
    out = mapped(tmp_path, source, "out.tif")
    with tifffile.TiffFile(out) as written:
        page = written.pages[0]
        assert page.compression == tifffile.COMPRESSION.ADOBE_DEFLATE or page.compression == tifffile.COMPRESSION.DEFLATE
        pixels = page.asarray()
    np.testing.assert_array_equal(pixels, np.load(mapped(tmp_path, source, "out.npy")))


@needs_pil
@pytest.mark.parametrize("mode, channels", [("LA", 2), ("RGBA", 4)])
def test_alpha_is_copied_through_unless_mapped(tmp_path, mode, channels):
    pixels = ramp((9, 13, channels), np.uint8)
    Image.fromarray(pixels, mode).save(tmp_path / "in.png")
    kept = np.asarray(Image.open(mapped(tmp_path, tmp_path / "in.png", "kept.png", curve="invert")))
    np.testing.assert_array_equal(kept[..., :-1], 255 - pixels[..., :-1])
    np.testing.assert_array_equal(kept[..., -1], pixels[..., -1])
    both = np.asarray(Image.open(mapped(tmp_path, tmp_path / "in.png", "both.png", "--map-alpha", curve="invert")))
    np.testing.assert_array_equal(both, 255 - pixels)


def srgb_profile():
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


@needs_pil
@pytest.mark.parametrize("output", ["jpg", "png", "tif"])
def test_jpeg_profile_and_exif_are_carried(tmp_path, output):
    exif = Image.Exif()
    exif[0x0112] = 6  # orientation: rotated, to be kept as a tag and not applied
    exif[0x010F] = "TestCam"
    icc = srgb_profile()
    Image.fromarray(ramp((16, 24, 3), np.uint8)).save(tmp_path / "in.jpg", exif=exif, icc_profile=icc, quality=90)
    out = Image.open(mapped(tmp_path, tmp_path / "in.jpg", "out." + output))
    assert out.size == (24, 16)
    assert out.info.get("icc_profile") == icc
    if output != "png":
        assert out.getexif().get(0x0112) == 6
        assert out.getexif().get(0x010F) == "TestCam"


def camera_exif():
    """EXIF as a camera writes it: IFD0 tags and an Exif IFD."""
    from PIL.TiffImagePlugin import IFDRational
    exif = Image.Exif()
    exif[0x0112] = 6  # orientation
    exif[0x010F] = "TestCam"
    exif[0x8769] = {0x9003: "2024:05:06 07:08:09", 0x829A: IFDRational(1, 250), 0xA001: 65535}  # uncalibrated
    return exif


@needs_pil
@needs_tifffile
@pytest.mark.parametrize("source, command", [("jpg", "call"), ("jpg", "map"), ("tif", "call")])
def test_camera_exif_to_tiff_gives_a_tiff_others_read(tmp_path, source, command):
    pixels = ramp((16, 24, 3), np.uint8)
    jpeg = tmp_path / "camera.jpg"
    Image.fromarray(pixels).save(jpeg, exif=camera_exif(), quality=90)
    if source == "tif":  # a TIFF that carries the same EXIF directory, made by kahost from the JPEG
        jpeg = mapped(tmp_path, jpeg, "camera.tif", curve=IDENTITY)
    out = tmp_path / "out.tif"
    if command == "call":
        status, err, _ = kahost("call", "-o", out, "tonelut", jpeg, IDENTITY)
    else:
        status, err, _ = kahost("map", "-c", IDENTITY, "--format", "tif", "-d", tmp_path / "mapped", jpeg)
        out = tmp_path / "mapped" / (jpeg.stem + ".tif")
    assert status == 0, err
    expected = np.load(mapped(tmp_path, jpeg, "expected.npy", curve=IDENTITY))
    with tifffile.TiffFile(out) as tiff:
        np.testing.assert_array_equal(tiff.pages[0].asarray(), expected)
        assert tiff.pages[0].tags["Orientation"].value == 6
        exif = tiff.pages[0].tags["ExifTag"].value
    assert exif["DateTimeOriginal"] == "2024:05:06 07:08:09"
    assert exif["ColorSpace"] == 65535
    assert exif["ExposureTime"][0] / exif["ExposureTime"][1] == pytest.approx(1 / 250)
    with Image.open(out) as image:
        image.load()  # PIL turns a TIFF by its orientation as it loads it
        np.testing.assert_array_equal(np.asarray(image), np.rot90(expected, -1))
        assert image.getexif()[0x010F] == "TestCam"


def photo():
    """A small image with detail in every row, so that every cut loses pixels."""
    noise = np.random.default_rng(3).integers(0, 128, (40, 56, 3))
    return (noise + np.arange(56)[None, :, None] * 2).astype(np.uint8)


TRUNCATED_SOURCES = {
    "jpeg-baseline": ("jpg", lambda p: Image.fromarray(photo()).save(p, quality=90)),
    "jpeg-progressive": ("jpg", lambda p: Image.fromarray(photo()).save(p, quality=90, progressive=True)),
    "png": ("png", lambda p: Image.fromarray(photo()).save(p)),
    "tiff": ("tif", lambda p: tifffile.imwrite(p, photo())),
    "tiff-deflate": ("tif", lambda p: tifffile.imwrite(p, photo(), compression="zlib", rowsperstrip=8)),
    "tiff-tiled": ("tif", lambda p: tifffile.imwrite(p, photo(), tile=(16, 16))),
}


@needs_pil
@needs_tifffile
@pytest.mark.parametrize("kind", list(TRUNCATED_SOURCES))
def test_truncated_files_are_refused_and_nothing_is_written(tmp_path, kind):
    extension, make = TRUNCATED_SOURCES[kind]
    whole = tmp_path / f"whole.{extension}"
    make(whole)
    data = whole.read_bytes()
    # Through the header, the image data, its last bytes, and the trailer
    # (a JPEG's end-of-image marker, a PNG's IEND chunk).
    cuts = sorted({len(data) * k // 8 for k in range(1, 8)} | {len(data) - 1, len(data) - 2, len(data) - 12})
    inputs = []
    for cut in cuts:
        inputs.append(tmp_path / f"cut{cut}.{extension}")
        inputs[-1].write_bytes(data[:cut])
    status, err, _ = kahost("map", "-c", "invert", "-d", tmp_path / "out", *inputs)
    assert status == 2, err
    for source in inputs:
        assert f"kahost: {source}: " in err, err
    assert f"{len(inputs)} failed" in err
    assert list((tmp_path / "out").iterdir()) == []


@needs_pil
@pytest.mark.parametrize("progressive", [False, True])
def test_jpeg_with_damaged_scan_data_is_refused(tmp_path, progressive):
    source = tmp_path / "in.jpg"
    Image.fromarray(photo()).save(source, quality=90, progressive=progressive)
    data = bytearray(source.read_bytes())
    middle = (data.rfind(b"\xff\xda") + len(data)) // 2
    data[middle:middle + 4] = b"\xff\xd3\xff\xd5"  # restart markers out of order: the decoder fills in the rest
    source.write_bytes(bytes(data))
    status, err, _ = kahost("call", "-o", tmp_path / "out.png", "tonelut", source, "invert")
    assert status == 2
    assert err.startswith(f"kahost: {source}: corrupt JPEG"), err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.jpg"]


def restart_marked(path):
    """A JPEG with a restart marker after every MCU, RST0 to RST7 all in it."""
    if shutil.which("vips") is None:
        pytest.skip("vips is not installed")
    noise = np.random.default_rng(5).integers(0, 256, (48, 64, 3), dtype=np.uint8)
    Image.fromarray(noise).save(path.with_suffix(".png"))
    subprocess.run(["vips", "jpegsave", path.with_suffix(".png"), path, "--restart-interval", "1"], check=True,
                   capture_output=True, timeout=60)
    assert all(bytes([0xFF, 0xD0 + k]) in path.read_bytes() for k in range(8))


def comment_before_end(path):
    """A JPEG whose last segment before the end-of-image marker is a comment."""
    Image.fromarray(photo()).save(path, quality=90)
    data = path.read_bytes()
    assert data.endswith(b"\xff\xd9")
    note = b"written after the scan"
    path.write_bytes(data[:-2] + b"\xff\xfe" + (len(note) + 2).to_bytes(2, "big") + note + b"\xff\xd9")


@needs_pil
@pytest.mark.parametrize("make", [restart_marked, comment_before_end], ids=["restart-markers", "comment-before-end"])
def test_valid_jpeg_segments_are_read_as_others_read_them(tmp_path, make):
    source = tmp_path / "in.jpg"
    make(source)
    status, err, _ = kahost("call", "-o", tmp_path / "out.npy", "tonelut", source, "linear:0,1")
    assert status == 0, err
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), np.asarray(Image.open(source)))


def test_every_16_bit_pgm_value_comes_back_through_an_identity_curve(tmp_path):
    ramp16 = np.arange(65536, dtype=">u2").reshape(256, 256)
    source = tmp_path / "ramp.pgm"
    source.write_bytes(b"P5\n256 256\n65535\n" + ramp16.tobytes())
    assert mapped(tmp_path, source, "back.pgm", curve=IDENTITY).read_bytes() == source.read_bytes()
    np.testing.assert_array_equal(np.load(mapped(tmp_path, source, "back.npy", curve=IDENTITY)), ramp16.astype(np.uint16))


def pnm_text(magic, width, height, maxval, samples, separator=" "):
    head = f"{magic}\n# a comment\n{width} {height}\n" + ("" if maxval is None else f"{maxval}\n")
    return (head + "\n".join(separator.join(map(str, row)) for row in samples.reshape(height, -1))).encode()


PNM_CASES = []
for width in (1, 7, 9, 13, 17):  # binary PBM rows are padded to whole bytes
    bits = np.random.default_rng(width).integers(0, 2, (5, width)).astype(np.uint8)
    white = np.where(bits == 1, 0, 255).astype(np.uint8)  # 1 is black
    PNM_CASES.append((f"p4-width{width}", "pbm", f"P4\n{width} 5\n".encode() + np.packbits(bits, axis=1).tobytes(), white))
    PNM_CASES.append((f"p1-width{width}", "pbm", pnm_text("P1", width, 5, None, bits, ""), white))
for maxval, dtype in ((1, np.uint8), (15, np.uint8), (255, np.uint8), (256, np.uint16), (4095, np.uint16),
                      (65535, np.uint16)):
    gray = (np.arange(6 * 11) * 7919 % (maxval + 1)).astype(dtype).reshape(6, 11)
    rgb = (np.arange(6 * 11 * 3) * 7919 % (maxval + 1)).astype(dtype).reshape(6, 11, 3)
    wire = ">u2" if maxval > 255 else "u1"
    PNM_CASES += [
        (f"p5-max{maxval}", "pgm", f"P5 11 6 {maxval}\n".encode() + gray.astype(wire).tobytes(), gray),
        (f"p6-max{maxval}", "ppm", f"P6\n11 6\n{maxval}\n".encode() + rgb.astype(wire).tobytes(), rgb),
        (f"p2-max{maxval}", "pgm", pnm_text("P2", 11, 6, maxval, gray), gray),
        (f"p3-max{maxval}", "ppm", pnm_text("P3", 11, 6, maxval, rgb), rgb),
    ]


@pytest.mark.parametrize("extension, data, expected", [c[1:] for c in PNM_CASES], ids=[c[0] for c in PNM_CASES])
def test_pnm_samples_are_read_as_the_file_holds_them(tmp_path, extension, data, expected):
    source = tmp_path / f"in.{extension}"
    source.write_bytes(data)
    back = np.load(mapped(tmp_path, source, "back.npy", curve=IDENTITY))
    assert back.dtype == expected.dtype
    np.testing.assert_array_equal(back, expected)


@pytest.mark.parametrize("output, shape, magic", [
    ("pgm", (4, 5), b"P5"), ("ppm", (4, 5, 3), b"P6"), ("pnm", (4, 5), b"P5"), ("pnm", (4, 5, 3), b"P6"),
    ("pgm", (4, 5, 3), None), ("ppm", (4, 5), None)])
def test_pnm_flavour_follows_the_extension(tmp_path, output, shape, magic):
    np.save(tmp_path / "in.npy", ramp(shape, np.uint16))
    target = tmp_path / f"out.{output}"
    status, err, _ = kahost("call", "-o", target, "tonelut", tmp_path / "in.npy", IDENTITY)
    if magic is None:
        assert status == 2 and err.startswith(f"kahost: {target}: cannot write "), err
        assert not target.exists()
        return
    assert status == 0, err
    header = magic + b"\n5 4\n65535\n"
    data = target.read_bytes()
    assert data.startswith(header)
    np.testing.assert_array_equal(np.frombuffer(data[len(header):], ">u2").reshape(shape), ramp(shape, np.uint16))


@needs_pil
def test_webp_quality_sets_the_output_quality(tmp_path):
    Image.fromarray(photo()).save(tmp_path / "in.png")
    sizes = [os.path.getsize(mapped(tmp_path, tmp_path / "in.png", f"q{q}.webp", *(["--quality", q] if q else [])))
             for q in (20, 80, None)]
    assert sizes[0] < sizes[1] < sizes[2]  # without --quality: 100


def webp_chunks(path):
    """A WebP's chunks, by type."""
    data, chunks, at = path.read_bytes(), {}, 12
    while at + 8 <= len(data):
        size = int.from_bytes(data[at + 4:at + 8], "little")
        chunks[data[at:at + 4].decode()] = data[at + 8:at + 8 + size]
        at += 8 + size + size % 2
    return chunks


def noisy(shape):
    return (np.random.default_rng(shape[0]).integers(0, 64, shape) + np.arange(shape[1])[None, :, None] % 192).astype(
        np.uint8)


# The source's pixels reach libwebp through kahost's own encoder, which must
# give the bitstream that libvips's saver gives of the same pixels at the
# same quality; the chunks beside it come from that saver too. The last
# image is several of a banded run's bands, each of an odd number of rows.
WEBP_SAVER_CASES = [
    ("png-odd-sides", "png", (33, 17, 3), {}, None),
    ("png-one-row", "png", (1, 40, 3), {}, 75),
    ("png-one-column", "png", (40, 1, 3), {}, 1),
    ("jpeg", "jpg", (61, 47, 3), {"quality": 90}, None),
    ("webp-icc-xmp", "webp", (61, 47, 3), {"lossless": True, "xmp": b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"}, 90),
    ("png-bands", "png", (1500, 1003, 3), {}, 50),
]


@needs_pil
@pytest.mark.skipif(shutil.which("vips") is None, reason="libvips-tools is not installed")
@pytest.mark.parametrize("extension, shape, save, quality", [c[1:] for c in WEBP_SAVER_CASES],
                         ids=[c[0] for c in WEBP_SAVER_CASES])
def test_webp_picture_is_the_one_the_libvips_saver_encodes(tmp_path, extension, shape, save, quality):
    source = tmp_path / f"in.{extension}"
    if extension == "webp":
        save = dict(save, icc_profile=srgb_profile())
    Image.fromarray(noisy(shape)).save(source, **save)
    options = ["--quality", quality] if quality else []
    ours = webp_chunks(mapped(tmp_path, source, "out.webp", *options, curve="linear:0,1"))
    saved = tmp_path / "vips.webp"
    subprocess.run(["vips", "copy", source, f"{saved}[Q={quality or 100}]"], check=True)
    theirs = webp_chunks(saved)
    assert ours["VP8 "] == theirs["VP8 "]
    assert ours["VP8X"][4:] == theirs["VP8X"][4:]  # the canvas
    for kind in ("ICCP", "XMP "):
        assert ours.get(kind) == theirs.get(kind)
    assert ("ICCP" in ours) == ("XMP " in ours) == (extension == "webp")


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


def others_can_run(path):
    """Whether a user other than the owner may run `path`: it and every
    folder above it let others in."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


@needs_pil
def test_unreadable_image_is_reported_as_such(tmp_path):
    import tempfile
    if os.geteuid() == 0 and not others_can_run(KAHOST):
        pytest.skip(f"{KAHOST} lies in a folder other users cannot enter")
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        source = os.path.join(folder, "in.png")
        Image.fromarray(photo()).save(source)
        os.chmod(source, 0)
        child = subprocess.run([KAHOST, "call", "tonelut", source, "invert"], capture_output=True, text=True,
                               preexec_fn=as_nobody if os.geteuid() == 0 else None)
        assert child.returncode == 2
        assert child.stderr == f"kahost: {source}: Permission denied\n"
    finally:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


def test_unknown_output_format_offers_only_writable_formats(tmp_path):
    np.save(tmp_path / "in.npy", ramp((4, 4), np.uint8))
    status, err, _ = kahost("call", "-o", tmp_path / "out.xyz", "tonelut", tmp_path / "in.npy", "invert")
    assert status == 2 and "unknown output format: use .npy, .png, .tif" in err, err
    assert "raw" not in err and ".dng" not in err and ".pbm" not in err


@needs_pil
@pytest.mark.parametrize("source, options, quality", [
    ("jpg", [], 10), ("jpg", [], 50), ("jpg", [], 70), ("jpg", [], 100), ("jpg", ["--quality", "30"], 30),
    ("png", [], 95)])
def test_jpeg_output_keeps_a_jpeg_inputs_quality(tmp_path, source, options, quality):
    made = tmp_path / f"in.{source}"
    Image.fromarray(photo()).save(made, **({"quality": quality if not options else 70} if source == "jpg" else {}))
    Image.fromarray(photo()).save(tmp_path / "reference.jpg", quality=quality)
    with Image.open(mapped(tmp_path, made, "out.jpg", *options)) as out, Image.open(tmp_path / "reference.jpg") as reference:
        assert out.quantization == reference.quantization


@needs_pil
def test_jpeg_keeps_its_exif_colour_space(tmp_path):
    Image.fromarray(photo()).save(tmp_path / "in.jpg", exif=camera_exif(), quality=90)
    with Image.open(mapped(tmp_path, tmp_path / "in.jpg", "out.jpg", curve=IDENTITY)) as out:
        assert out.getexif().get_ifd(0x8769)[0xA001] == 65535  # not the sRGB the reader guessed


@needs_pil
def test_png_gets_no_text_chunks_of_icc_fields(tmp_path):
    icc = srgb_profile()
    Image.fromarray(photo()).save(tmp_path / "in.jpg", icc_profile=icc)
    with Image.open(mapped(tmp_path, tmp_path / "in.jpg", "out.png", curve=IDENTITY)) as out:
        assert out.info.get("icc_profile") == icc
        assert not [key for key in out.info if key.startswith("ICCProfile")]


@needs_tifffile
@pytest.mark.parametrize("layout", ["associated", "unassociated", "planar"])
def test_tiff_layout_metadata_reads_back_in_tifffile(tmp_path, layout):
    pixels = ramp((5, 6, 4 if layout != "planar" else 3), np.uint16)
    source = tmp_path / "in.tif"
    if layout == "planar":  # tifffile describes the shape it wrote: [3, 5, 6]
        tifffile.imwrite(source, np.moveaxis(pixels, -1, 0), photometric="rgb", planarconfig="separate")
    else:
        tifffile.imwrite(source, pixels, photometric="rgb", extrasamples=[1 if layout == "associated" else 2])
    out = mapped(tmp_path, source, "out.tif", "--map-alpha", curve=IDENTITY)
    np.testing.assert_array_equal(tifffile.imread(out), pixels)
    with tifffile.TiffFile(out) as tiff, tifffile.TiffFile(source) as read:
        assert tiff.pages[0].extrasamples == read.pages[0].extrasamples


@needs_tifffile
def test_tiff_resolution_is_carried(tmp_path):
    tifffile.imwrite(tmp_path / "in.tif", ramp((9, 13), np.uint16), resolution=(300, 300), resolutionunit="INCH")
    with tifffile.TiffFile(mapped(tmp_path, tmp_path / "in.tif", "out.tif")) as out:
        tags = out.pages[0].tags
        assert tags["XResolution"].value == (300, 1)
        assert tags["YResolution"].value == (300, 1)
        assert tags["ResolutionUnit"].value == 2
        assert out.pages[0].dtype == np.uint16


@needs_pil
def test_png_resolution_is_carried(tmp_path):
    Image.fromarray(ramp((9, 13), np.uint8)).save(tmp_path / "in.png", dpi=(300, 300))
    dpi = Image.open(mapped(tmp_path, tmp_path / "in.png", "out.png")).info["dpi"]
    assert dpi == pytest.approx((300, 300), abs=0.1)


@needs_pil
def test_jpeg_quality_sets_the_output_quality(tmp_path):
    Image.fromarray(ramp((64, 64, 3), np.uint8)).save(tmp_path / "in.png")
    low = mapped(tmp_path, tmp_path / "in.png", "low.jpg", "--quality", "30")
    default = mapped(tmp_path, tmp_path / "in.png", "default.jpg")
    assert os.path.getsize(low) < os.path.getsize(default)
    status, err, _ = kahost("call", "--quality", "0", "-o", tmp_path / "bad.jpg", "tonelut", tmp_path / "in.png", CURVE)
    assert status == 2 and "--quality" in err
    assert not (tmp_path / "bad.jpg").exists()


@needs_pil
@pytest.mark.parametrize("source, output, loaded", [
    ("in.npy", "out.npy", False), ("in.npy", "out.png", True), ("in.png", "out.npy", True)])
def test_timings_report_the_image_library_load_apart(tmp_path, source, output, loaded):
    image = ramp((16, 16), np.uint8)
    np.save(tmp_path / "in.npy", image)
    Image.fromarray(image).save(tmp_path / "in.png")
    status, err, _ = kahost("call", "--timings", "-o", tmp_path / output, "tonelut", tmp_path / source, CURVE)
    assert status == 0, err
    line = err.strip().splitlines()[-1]
    assert re.fullmatch(r"timings: read [\d.]+ ms, load [\d.]+ ms, call [\d.]+ ms, write [\d.]+ ms, flush [\d.]+ ms"
                        r"(, image library [\d.]+ ms)?", line), line
    assert ("image library" in line) == loaded


@pytest.mark.parametrize("output, dtype, shape, fits", [
    ("jpg", np.float64, (4, 4), ".tif, .npy"),
    ("png", np.uint8, (4, 4, 2, 2), ".npy"),
    ("webp", np.uint16, (4, 4, 3), ".png, .tif"),
    ("webp", np.uint8, (2, 16384, 3), "WebP holds at most 16383 pixels a side"),
])
def test_refused_output_says_what_fits_and_writes_nothing(tmp_path, output, dtype, shape, fits):
    np.save(tmp_path / "in.npy", ramp(shape, dtype))
    target = tmp_path / ("out." + output)
    status, err, _ = kahost("call", "-o", target, "tonelut", tmp_path / "in.npy", CURVE)
    assert status == 2
    assert err.startswith(f"kahost: {target}: cannot write ")
    assert fits in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


@needs_tifffile
@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory hides the host's own")
def test_large_tiff_takes_one_copy_of_its_pixels(tmp_path):
    side = 8192
    image_kb = side * side * 2 // 1024
    tifffile.imwrite(tmp_path / "big.tif", np.zeros((side, side), np.uint16))
    tifffile.imwrite(tmp_path / "one.tif", np.zeros((1, 1), np.uint16))
    _, _, baseline = kahost("call", "tonelut", tmp_path / "one.tif", "invert")
    for output in ([], ["-o", tmp_path / "out.tif"]):
        status, err, peak = kahost("call", *output, "tonelut", tmp_path / "big.tif", "invert")
        assert status == 0, err
        # The decoded image and the module's result: a third copy would be
        # one image more, and half of one is far above the noise of the
        # codec libraries' resident pages.
        assert peak - baseline < 2 * image_kb + image_kb // 2, f"{peak} kB peak, {baseline} kB baseline"


def limited_file_size(limit):
    """Runs in the child: files may not grow past `limit` bytes, and a write
    beyond it fails with EFBIG instead of killing the process."""
    def limit_writes():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_writes


@pytest.mark.parametrize("output", ["tif", "png", "jpg", "exr", "bmp", "webp"])
def test_failed_write_leaves_the_old_output(tmp_path, output):
    noise = np.random.default_rng(7).random((512, 512, 3))  # compresses to well over the limit
    np.save(tmp_path / "in.npy", noise.astype(np.float32) if output == "exr" else (noise * 255).astype(np.uint8))
    target = tmp_path / ("out." + output)
    target.write_bytes(b"earlier result")
    child = subprocess.run([KAHOST, "call", "-o", target, "tonelut", tmp_path / "in.npy", "invert"],
                           capture_output=True, text=True, restore_signals=False,
                           preexec_fn=limited_file_size(64 * 1024))
    assert child.returncode == 2, child.stderr
    assert child.stderr.startswith(f"kahost: {target}: cannot write"), child.stderr
    assert target.read_bytes() == b"earlier result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy", target.name]


@needs_pil
def test_rgba_webp_colours_come_in_unmultiplied(tmp_path):
    pixels = ramp((9, 13, 4), np.uint8)
    pixels[..., 3] = np.maximum(pixels[..., 3], 16)  # alpha 0 keeps no colour to give back
    Image.fromarray(pixels, "RGBA").save(tmp_path / "in.webp", lossless=True, exact=True)
    back = np.load(mapped(tmp_path, tmp_path / "in.webp", "back.npy", "--map-alpha", curve="linear:0,1"))
    assert back.dtype == np.uint8 and back.shape == pixels.shape
    np.testing.assert_array_equal(back[..., 3], pixels[..., 3])
    # The library's multiplication by alpha/255, undone to within its rounding.
    error = np.abs(back[..., :3].astype(int) - pixels[..., :3])
    assert np.all(error <= 0.5 * 255 / pixels[..., 3:].astype(float) + 1)
    assert np.array_equal(back[pixels[..., 3] == 255], pixels[pixels[..., 3] == 255])


def can_trace():
    """Whether strace is installed and may trace a child here (a container may forbid it)."""
    strace = shutil.which("strace")
    return strace is not None and subprocess.run([strace, "-o", os.devnull, "true"],
                                                 capture_output=True).returncode == 0


@needs_pil
@pytest.mark.skipif(not can_trace(), reason="strace is not installed or may not trace here")
@pytest.mark.parametrize("extension", ["jpg", "png", "tif", "webp", "bmp", "ppm"])
def test_an_image_is_opened_once_per_read(tmp_path, extension):
    source = tmp_path / f"in.{extension}"
    Image.fromarray(ramp((16, 24, 3), np.uint8)).save(source)
    log = tmp_path / "opens"
    # LeakSanitizer cannot run under a tracer; the sanitizer suite checks leaks elsewhere.
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    run = subprocess.run([shutil.which("strace"), "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log,
                          KAHOST, "call", "-o", tmp_path / "out.npy", "tonelut", source, "invert"],
                         capture_output=True, text=True, env={**os.environ, "ASAN_OPTIONS": options})
    assert run.returncode == 0, run.stderr
    opens = [line for line in log.read_text().splitlines() if f'"{source}"' in line]
    assert len(opens) == 1, opens
