"""Image files through the libvips codecs, checked by other readers.

What a JPEG, PNG or WebP carries besides its pixels (EXIF with its Exif and GPS
directories, ICC profile, orientation, resolution) reads back from what
kahost writes in PIL and vipsheader as it was; a file cut short or corrupt is
refused, naming it, and nothing is written. Neither format loads OpenImageIO.
"""

import functools
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

KAHOST = os.environ["KAHOST"]

Image = pytest.importorskip("PIL.Image")
ImageCms = pytest.importorskip("PIL.ImageCms")

IDENTITY = "linear:0,1"
EXIF_IFD, GPS_IFD = 0x8769, 0x8825
ORIENTATION, MAKE, DATE_TIME_ORIGINAL, COLOR_SPACE, GPS_LATITUDE_REF = 0x0112, 0x010F, 0x9003, 0xA001, 1


def kahost(*args):
    return subprocess.run([KAHOST, *map(str, args)], capture_output=True, text=True)


def pixels(shape=(16, 24, 3)):
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    planes = [(x * 7 + y * 3 + 40 * c) % 256 for c in range(shape[2])]
    return np.stack(planes, axis=-1).astype(np.uint8)


def camera_exif():
    """EXIF as a camera writes it: IFD0, the Exif directory and GPS."""
    exif = Image.Exif()
    exif[ORIENTATION] = 6  # rotated: kept as a tag, never applied
    exif[MAKE] = "TestCam"
    exif[EXIF_IFD] = {DATE_TIME_ORIGINAL: "2024:05:06 07:08:09",
                      COLOR_SPACE: 65535}  # uncalibrated: an Adobe RGB file says so
    exif[GPS_IFD] = {GPS_LATITUDE_REF: "N"}
    return exif


@functools.lru_cache()
def profile():
    """An sRGB profile: one, since each made carries the time it was made."""
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def source(path):
    """A camera-like file of the extension's format."""
    save = {"exif": camera_exif().tobytes(), "icc_profile": profile(), "dpi": (300, 300)}
    if path.suffix == ".jpg":
        save["quality"] = 92
    if path.suffix == ".webp":
        save["lossless"] = True
    Image.fromarray(pixels()).save(path, **save)


def exif_of(image):
    exif = image.getexif()
    return {
        "orientation": exif.get(ORIENTATION),
        "make": exif.get(MAKE),
        "taken": exif.get_ifd(EXIF_IFD).get(DATE_TIME_ORIGINAL),
        "colour space": exif.get_ifd(EXIF_IFD).get(COLOR_SPACE),
        "latitude": exif.get_ifd(GPS_IFD).get(GPS_LATITUDE_REF),
    }


CARRIED = {
    "orientation": 6, "make": "TestCam", "taken": "2024:05:06 07:08:09", "colour space": 65535, "latitude": "N",
}
# Read by one codec library and written by another among them: TIFF goes
# through libtiff, the rest through libvips.
PAIRS = [("jpg", "jpg"), ("jpg", "png"), ("png", "png"), ("png", "jpg"), ("jpg", "webp"), ("webp", "webp"),
         ("webp", "png"), ("tif", "png"), ("tif", "jpg"), ("png", "tif")]


@pytest.fixture(params=PAIRS, ids=[f"{a}-to-{b}" for a, b in PAIRS])
def written(request, tmp_path):
    """(input, output) of a call through the identity curve."""
    extension, output = request.param
    source_path = tmp_path / f"in.{extension}"
    source(source_path)
    out = tmp_path / f"out.{output}"
    run = kahost("call", "-o", out, "tonelut", source_path, IDENTITY)
    assert run.returncode == 0, run.stderr
    return source_path, out


@pytest.mark.parametrize("kind", sorted(CARRIED))
def test_exif_is_carried(written, kind):
    source_path, out = written
    assert exif_of(Image.open(out))[kind] == CARRIED[kind]


def test_profile_and_resolution_are_carried(written):
    source_path, out = written
    image = Image.open(out)
    assert image.info.get("icc_profile") == profile()
    if ".webp" not in (source_path.suffix, out.suffix):  # a WebP holds no resolution
        assert image.info["dpi"] == pytest.approx((300, 300), abs=0.1)


def test_resolution_survives_a_png_between_tiffs(tmp_path):
    """pHYs keeps whole pixels per metre; the TIFF at the end says 300 again."""
    tifffile = pytest.importorskip("tifffile")
    source(tmp_path / "in.tif")
    png = tmp_path / "between.png"
    for start, end in ((tmp_path / "in.tif", png), (png, tmp_path / "out.tif")):
        run = kahost("call", "-o", end, "tonelut", start, "gamma:0.5")
        assert run.returncode == 0, run.stderr
    with tifffile.TiffFile(tmp_path / "out.tif") as tiff:
        tags = tiff.pages[0].tags
        assert tags["XResolution"].value[0] / tags["XResolution"].value[1] == 300
        assert tags["YResolution"].value[0] / tags["YResolution"].value[1] == 300
        assert tags["ResolutionUnit"].value == 2  # inches
        assert tags["InterColorProfile"].value == profile()


def test_orientation_is_kept_and_not_applied(written):
    source_path, out = written
    image = Image.open(out)
    assert image.size == Image.open(source_path).size  # not turned
    if out.suffix == ".png" and source_path.suffix in (".png", ".webp"):
        np.testing.assert_array_equal(np.asarray(image), pixels())
    if shutil.which("vipsheader"):
        shown = subprocess.run(["vipsheader", "-f", "orientation", out], capture_output=True, text=True)
        assert shown.stdout.strip() == "6"


EXIFTOOL = shutil.which("exiftool")
needs_exiftool = pytest.mark.skipif(EXIFTOOL is None, reason="exiftool is not installed")
# A file's own coding, which exiftool lists among the main directory's tags.
CODING = {"ImageWidth", "ImageHeight", "BitsPerSample", "Compression", "PhotometricInterpretation", "StripOffsets",
          "SamplesPerPixel", "RowsPerStrip", "StripByteCounts", "PlanarConfiguration", "SampleFormat", "Predictor",
          "ExtraSamples", "XResolution", "YResolution", "ResolutionUnit"}


def photographer_exif():
    """What a camera's EXIF holds that the image libraries convert: rationals,
    undefined-type versions and comments, and a GPS directory."""
    from PIL.TiffImagePlugin import IFDRational
    exif = Image.Exif()
    exif[MAKE] = "TestCam"
    exif[EXIF_IFD] = {0x829A: IFDRational(1, 250), 0x829D: IFDRational(28, 5), 0x8827: 200, 0x9000: b"0232",
                      0xA000: b"0100", 0x9101: b"\x01\x02\x03\x00", 0x9286: b"ASCII\x00\x00\x00hello",
                      DATE_TIME_ORIGINAL: "2024:05:06 07:08:09"}
    exif[GPS_IFD] = {GPS_LATITUDE_REF: "N", 2: (IFDRational(51, 1), IFDRational(30, 1), IFDRational(617, 50))}
    return exif


def photographer_file(path):
    """A file of the extension's format carrying photographer_exif(); a TIFF
    gets it from exiftool, a writer other than kahost's."""
    if path.suffix != ".tif":
        save = {"lossless": True} if path.suffix == ".webp" else {}
        Image.fromarray(pixels()).save(path, exif=photographer_exif().tobytes(), **save)
        return
    tifffile = pytest.importorskip("tifffile")
    photographer_file(path.with_suffix(".jpg"))
    tifffile.imwrite(path, pixels(), photometric="rgb", metadata=None)  # no description of its own
    subprocess.run([EXIFTOOL, "-q", "-overwrite_original", "-TagsFromFile", path.with_suffix(".jpg"), "-EXIF:all",
                    "-GPS:all", path], check=True)


def exif_tags(path):
    """The EXIF tags of a file as exiftool reads them, values as numbers,
    but for the main directory's tags of the file's coding."""
    run = subprocess.run([EXIFTOOL, "-j", "-a", "-G1", "-n", path], capture_output=True, text=True, check=True)
    return {key: value for key, value in json.loads(run.stdout)[0].items()
            if key.split(":")[0] in ("IFD0", "ExifIFD", "GPS", "InteropIFD") and key.split(":")[1] not in CODING}


EXIF_FORMATS = ["jpg", "png", "webp", "tif"]
EXIF_PAIRS = [(a, b) for a in EXIF_FORMATS for b in EXIF_FORMATS]


@needs_exiftool
@pytest.mark.parametrize("extension, output", EXIF_PAIRS, ids=[f"{a}-to-{b}" for a, b in EXIF_PAIRS])
def test_exif_comes_through_exactly(tmp_path, extension, output):
    """Every tag of the main, Exif and GPS directories, with its value (1/250
    stays 1/250, not 0.00400000019), and no tag the source did not have
    (an orientation, the time of writing)."""
    source_path = tmp_path / f"in.{extension}"
    photographer_file(source_path)
    out = tmp_path / f"out.{output}"
    run = kahost("call", "-o", out, "tonelut", source_path, IDENTITY)
    assert run.returncode == 0, run.stderr
    expected = exif_tags(source_path)
    assert expected["ExifIFD:UserComment"] == "hello" and "GPS:GPSLatitude" in expected
    assert exif_tags(out) == expected
    if output == "tif":  # the rationals themselves, as the TIFF holds them
        tifffile = pytest.importorskip("tifffile")
        with tifffile.TiffFile(out) as tiff:
            exif = tiff.pages[0].tags["ExifTag"].value
        assert (exif["ExposureTime"], exif["FNumber"]) == ((1, 250), (28, 5))


def exif_at(dpi):
    exif = Image.Exif()
    exif[0x011A], exif[0x011B], exif[0x0128] = dpi, dpi, 2
    return exif.tobytes()


def stored_resolution(path):
    """The resolution as the file stores it: (unit, x, y), unit "in", "cm",
    "m" or "none"; None where the file states none."""
    if path.suffix == ".tif":
        tifffile = pytest.importorskip("tifffile")
        with tifffile.TiffFile(path) as tiff:
            tags = tiff.pages[0].tags
            if "XResolution" not in tags:
                return None
            unit = {1: "none", 2: "in", 3: "cm"}[int(tags["ResolutionUnit"].value) if "ResolutionUnit" in tags else 2]
            return unit, tags["XResolution"].value[0] / tags["XResolution"].value[1], \
                tags["YResolution"].value[0] / tags["YResolution"].value[1]
    if path.suffix == ".png":
        data = path.read_bytes()
        at = data.find(b"pHYs", 0, data.find(b"IDAT"))
        if at < 0:
            return None
        x, y, unit = np.frombuffer(data[at + 4:at + 12], ">u4").tolist() + [data[at + 12]]
        return ("m" if unit == 1 else "none"), x, y
    with Image.open(path) as image:
        if path.suffix == ".jpg":
            unit = image.info.get("jfif_unit")
            if not unit:  # no JFIF segment, or one of no unit
                return None
            return ("in", "cm")[unit - 1], *image.info["jfif_density"]
        exif = image.getexif()  # a WebP's only resolution
        if 0x011A not in exif:
            return None
        return {2: "in", 3: "cm"}[exif.get(0x0128, 2)], float(exif[0x011A]), float(exif[0x011B])


def resolution_source(extension, **save):
    def make(path):
        if extension == "tif":
            pytest.importorskip("tifffile").imwrite(path, pixels(), photometric="rgb", **save)
        else:
            Image.fromarray(pixels()).save(path, **save)
    return make


RESOLUTIONS = [
    # A TIFF in centimetres: kept in centimetres where the format has them, in metres by PNG.
    ("tif-cm", resolution_source("tif", resolution=(100, 100), resolutionunit="CENTIMETER"),
     {"tif": ("cm", 100, 100), "jpg": ("cm", 100, 100), "png": ("m", 10000, 10000), "webp": ("cm", 100, 100)}),
    ("tif-dpi", resolution_source("tif", resolution=(300, 300), resolutionunit="INCH"),
     {"webp": ("in", 300, 300), "png": ("m", 11811, 11811), "jpg": ("in", 300, 300)}),
    # Two resolutions that disagree: the one the format reads first.
    ("png-phys-over-exif", resolution_source("png", dpi=(300, 300), exif=exif_at(72)),
     {"png": ("m", 11811, 11811), "tif": ("in", 300, 300), "jpg": ("in", 300, 300)}),
    ("jpg-jfif-over-exif", resolution_source("jpg", dpi=(300, 300), exif=exif_at(72)),
     {"jpg": ("in", 300, 300), "tif": ("in", 300, 300), "png": ("m", 11811, 11811)}),
    # A WebP has no resolution of its own: its EXIF's is carried as EXIF, and none is made up.
    ("webp-exif", resolution_source("webp", exif=exif_at(72), lossless=True),
     {"tif": ("in", 72, 72), "png": None, "jpg": None, "webp": ("in", 72, 72)}),
    ("png-none", resolution_source("png"), {"png": None, "jpg": None, "tif": None, "webp": None}),
]
RESOLUTION_CASES = [(name, make, output, expected) for name, make, outputs in RESOLUTIONS
                    for output, expected in outputs.items()]


@pytest.mark.parametrize("name, make, output, expected", RESOLUTION_CASES,
                         ids=[f"{c[0]}-to-{c[2]}" for c in RESOLUTION_CASES])
def test_resolution_is_the_sources_in_the_unit_the_output_stores(tmp_path, name, make, output, expected):
    source_path = tmp_path / f"in.{name.split('-')[0]}"
    make(source_path)
    out = tmp_path / f"out.{output}"
    run = kahost("call", "-o", out, "tonelut", source_path, IDENTITY)
    assert run.returncode == 0, run.stderr
    stored = stored_resolution(out)
    if expected is None:
        assert stored is None
    else:
        assert stored[0] == expected[0] and stored[1:] == pytest.approx(expected[1:])


XMP = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about=""'
       b' xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="4"/></rdf:RDF></x:xmpmeta><?xpacket end="w"?>')
XMP_PREFIX = b"http://ns.adobe.com/xap/1.0/\x00"


def jpeg_segments(data):
    at, segments = 2, []
    while data[at] == 0xFF and data[at + 1] != 0xDA:
        size = int.from_bytes(data[at + 2:at + 4], "big")
        segments.append(data[at:at + 2 + size])
        at += 2 + size
    return segments


def xmp_of(path):
    if path.suffix == ".jpg":
        packets = [s[4 + len(XMP_PREFIX):] for s in jpeg_segments(path.read_bytes()) if s[4:4 + len(XMP_PREFIX)] == XMP_PREFIX]
        return packets[0] if packets else None
    if path.suffix == ".tif":
        tifffile = pytest.importorskip("tifffile")
        with tifffile.TiffFile(path) as tiff:
            return bytes(tiff.pages[0].tags["XMP"].value) if "XMP" in tiff.pages[0].tags else None
    with Image.open(path) as image:
        packet = image.info.get("xmp", image.info.get("XML:com.adobe.xmp"))
        return packet.encode() if isinstance(packet, str) else packet


@pytest.mark.parametrize("output", ["jpg", "png", "webp", "tif"])
def test_xmp_of_a_jpeg_is_carried(tmp_path, output):
    """A JPEG's XMP (an APP1 segment beside its EXIF's) reaches every output whole."""
    plain = tmp_path / "plain.jpg"
    Image.fromarray(pixels()).save(plain, exif=camera_exif().tobytes())
    data = plain.read_bytes()
    segment = b"\xff\xe1" + (2 + len(XMP_PREFIX) + len(XMP)).to_bytes(2, "big") + XMP_PREFIX + XMP
    (tmp_path / "in.jpg").write_bytes(data[:2] + segment + data[2:])
    out = tmp_path / f"out.{output}"
    run = kahost("call", "-o", out, "tonelut", tmp_path / "in.jpg", IDENTITY)
    assert run.returncode == 0, run.stderr
    assert xmp_of(out) == XMP
    if output == "jpg":
        again = tmp_path / "again.tif"
        assert kahost("call", "-o", again, "tonelut", out, IDENTITY).returncode == 0
        assert xmp_of(again) == XMP


PNM_CASES = [
    # header, samples, curve, maximum value written
    ("P5 3 1 1000", [0, 500, 1000], IDENTITY, 1000),
    ("P5 3 1 100", [0, 50, 100], IDENTITY, 100),
    ("P5 3 1 1000", [0, 500, 1000], "invert", 65535),  # samples past the old maximum: the class's
]


@pytest.mark.parametrize("header, samples, curve, written", PNM_CASES, ids=["10-bit", "8-bit", "past-the-maximum"])
def test_pgm_keeps_its_maximum_value(tmp_path, header, samples, curve, written):
    kind, width, height, most = header.split()
    dtype = ">u2" if int(most) > 255 else "u1"
    (tmp_path / "in.pgm").write_bytes(f"{kind}\n{width} {height}\n{most}\n".encode() + np.array(samples, dtype).tobytes())
    run = kahost("call", "-o", tmp_path / "out.pgm", "tonelut", tmp_path / "in.pgm", curve)
    assert run.returncode == 0, run.stderr
    data = (tmp_path / "out.pgm").read_bytes()
    head = f"P5\n{width} {height}\n{written}\n".encode()
    assert data[:len(head)] == head
    if curve == IDENTITY:
        assert np.frombuffer(data[len(head):], dtype).tolist() == samples


def test_no_colour_space_is_guessed(tmp_path):
    """A file without EXIF gets none, and no colour space it did not have."""
    Image.fromarray(pixels()).save(tmp_path / "in.png")
    for output in ("png", "jpg", "webp"):
        out = tmp_path / f"out.{output}"
        assert kahost("call", "-o", out, "tonelut", tmp_path / "in.png", IDENTITY).returncode == 0
        assert COLOR_SPACE not in Image.open(out).getexif().get_ifd(EXIF_IFD)


def jpeg(progressive):
    def make(path):
        Image.fromarray(pixels((96, 128, 3))).save(path, quality=90, progressive=progressive)
    return make


def noise(extension, **save):
    def make(path):  # noise, so that the pixel data spans most of the file
        rng = np.random.default_rng(3)
        Image.fromarray(rng.integers(0, 256, (64, 64, 3), dtype=np.uint8)).save(path, **save)
    return make


def corrupt_entropy(path):
    jpeg(False)(path)
    data = bytearray(path.read_bytes())
    start = data.index(b"\xff\xda") + 20  # inside the scan's entropy-coded data
    for k in range(start, start + 64, 3):
        data[k] = 0xff if data[k] != 0xff else 0x00
    data[start + 64:start + 66] = b"\xff\xd0"  # a restart marker where none belongs
    path.write_bytes(bytes(data))


# Kept parts of the whole file: a fraction of it, or all but its last bytes.
CUTS = [0.25, 0.5, 0.9, -12, -2]
FORMATS = [("jpg", jpeg(False)), ("progressive.jpg", jpeg(True)), ("png", noise("png")),
           ("webp", noise("webp", quality=80)), ("lossless.webp", noise("webp", lossless=True)), ("ppm", noise("ppm"))]
TRUNCATED = [(name, make, cut) for name, make in FORMATS for cut in CUTS]


@pytest.mark.parametrize("name, make, cut", TRUNCATED, ids=[f"{n}-{c}" for n, _, c in TRUNCATED])
def test_truncated_file_is_refused(tmp_path, name, make, cut):
    whole = tmp_path / ("whole." + name.split(".")[-1])
    make(whole)
    data = whole.read_bytes()
    kept = int(len(data) * cut) if cut > 0 else len(data) + cut
    short = tmp_path / ("short" + whole.suffix)
    short.write_bytes(data[:kept])
    whole.unlink()
    out = tmp_path / "out.png"
    run = kahost("call", "-o", out, "tonelut", short, IDENTITY)
    assert run.returncode == 2, f"{kept} of {len(data)} bytes accepted"
    assert run.stderr.startswith(f"kahost: {short}: "), run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [short.name]


# Bytes after a whole file's end: within its last 4 KiB, and past them.
TRAILING = [("png", 100), ("png", 5000)]


@pytest.mark.parametrize("extension, extra", TRAILING, ids=[f"{e}-{n}" for e, n in TRAILING])
def test_bytes_after_the_end_are_ignored(tmp_path, extension, extra):
    whole = tmp_path / f"whole.{extension}"
    noise(extension)(whole)
    padded = tmp_path / f"padded.{extension}"
    padded.write_bytes(whole.read_bytes() + bytes(range(256)) * (extra // 256) + bytes(extra % 256))
    results = []
    for path in (whole, padded):
        out = tmp_path / f"{path.stem}.npy"
        run = kahost("call", "-o", out, "tonelut", path, "invert")
        assert run.returncode == 0, run.stderr
        results.append(np.load(out))
    np.testing.assert_array_equal(results[0], results[1])


def test_corrupt_entropy_data_is_refused(tmp_path):
    corrupt_entropy(tmp_path / "bad.jpg")
    run = kahost("call", "-o", tmp_path / "out.png", "tonelut", tmp_path / "bad.jpg", IDENTITY)
    assert run.returncode == 2
    # Refused by the host's own walk of the file's segments or by the decoder,
    # whichever meets the damage first.
    assert run.stderr.startswith((f"kahost: {tmp_path / 'bad.jpg'}: corrupt JPEG",
                                  f"kahost: {tmp_path / 'bad.jpg'}: truncated JPEG")), run.stderr
    assert not (tmp_path / "out.png").exists()


def libraries_loaded(tmp_path, *args):
    """The shared libraries a kahost run loaded, as the dynamic loader lists them."""
    log = tmp_path / "loaded"
    run = subprocess.run([KAHOST, *map(str, args)], capture_output=True, text=True,
                         env={**os.environ, "LD_DEBUG": "files", "LD_DEBUG_OUTPUT": str(log)})
    assert run.returncode == 0, run.stderr
    text = "".join(p.read_text() for p in tmp_path.glob("loaded.*"))
    for p in tmp_path.glob("loaded.*"):
        p.unlink()
    return text


@pytest.mark.parametrize("extension", ["png", "jpg", "webp", "ppm"])
def test_common_formats_do_not_load_openimageio(tmp_path, extension):
    Image.fromarray(pixels()).save(tmp_path / f"in.{extension}")
    loaded = libraries_loaded(tmp_path, "call", "-o", tmp_path / f"out.{extension}", "tonelut",
                              tmp_path / f"in.{extension}", "invert")
    # PNM is read and written by kahost itself, without either library.
    assert ("libvips" in loaded) == (extension != "ppm")
    assert ("libkahost_vips.so" in loaded) == (extension != "ppm")
    assert "libOpenImageIO" not in loaded
    assert "libkahost_oiio.so" not in loaded


def test_other_formats_load_openimageio(tmp_path):
    np.save(tmp_path / "in.npy", np.zeros((4, 5), np.float32))
    loaded = libraries_loaded(tmp_path, "call", "-o", tmp_path / "out.exr", "tonelut", tmp_path / "in.npy", "invert")
    assert "libOpenImageIO" in loaded
    assert "libkahost_oiio.so" in loaded
    assert "libvips" not in loaded


@pytest.mark.parametrize("header, dtype", [(b"P5\n256 256\n65535\n", ">u2"), (b"P5\n16 16\n255\n", "u1")])
def test_pgm_samples_are_read_as_the_file_holds_them(tmp_path, header, dtype):
    side = int(header.split()[1])
    ramp = np.arange(side * side).astype(dtype).reshape(side, side)  # every 16-bit value, or every 8-bit one
    (tmp_path / "ramp.pgm").write_bytes(header + ramp.tobytes())
    run = kahost("call", "-o", tmp_path / "out.npy", "tonelut", tmp_path / "ramp.pgm", "linear:0,1:65536")
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), ramp.astype(np.dtype(dtype).newbyteorder("=")))


def test_quality_applies_to_webp(tmp_path):
    noise("png")(tmp_path / "in.png")
    sizes = []
    for quality in (20, 90):
        out = tmp_path / f"q{quality}.webp"
        assert kahost("call", "--quality", quality, "-o", out, "tonelut", tmp_path / "in.png", IDENTITY).returncode == 0
        sizes.append(out.stat().st_size)
    assert sizes[0] < sizes[1] * 0.8


def test_camera_jpeg_to_tiff_is_a_whole_tiff(tmp_path):
    """The main directory and the Exif directory are carried; the file opens."""
    tifffile = pytest.importorskip("tifffile")
    source(tmp_path / "in.jpg")
    out = tmp_path / "out.tif"
    run = kahost("call", "-o", out, "tonelut", tmp_path / "in.jpg", IDENTITY)
    assert run.returncode == 0, run.stderr
    with tifffile.TiffFile(out) as tiff:
        page = tiff.pages[0]
        assert page.asarray().shape == (16, 24, 3)
        assert page.tags["Make"].value == "TestCam"
        assert page.tags["Orientation"].value == 6
        assert page.tags["InterColorProfile"].value == profile()
        assert page.tags["XResolution"].value[0] / page.tags["XResolution"].value[1] == pytest.approx(300)
    exif = exif_of(Image.open(out))
    assert (exif["taken"], exif["colour space"]) == (CARRIED["taken"], CARRIED["colour space"])


def test_cmyk_jpeg_is_read_as_rgb_without_its_profile(tmp_path):
    rgb = pixels((16, 24, 3))
    Image.fromarray(rgb).convert("CMYK").save(tmp_path / "print.jpg", quality=95)
    expected = np.asarray(Image.open(tmp_path / "print.jpg").convert("RGB")).astype(int)
    assert kahost("call", "-o", tmp_path / "out.npy", "tonelut", tmp_path / "print.jpg", IDENTITY).returncode == 0
    back = np.load(tmp_path / "out.npy")
    assert back.shape == (16, 24, 3)
    assert np.abs(back.astype(int) - expected).max() <= 1


def test_cmyk_jpeg_colours_are_rounded_from_the_inks(tmp_path):
    """Each colour is (255 - C)(255 - K) / 255 rounded, of the inks as decoded."""
    inks = np.random.default_rng(7).integers(0, 256, (16, 24, 4), dtype=np.uint8)
    Image.fromarray(inks, "CMYK").save(tmp_path / "print.jpg", quality=95)
    decoded = np.asarray(Image.open(tmp_path / "print.jpg")).astype(int)
    assert kahost("call", "-o", tmp_path / "out.npy", "tonelut", tmp_path / "print.jpg", IDENTITY).returncode == 0
    expected = ((255 - decoded[..., :3]) * (255 - decoded[..., 3:]) + 127) // 255
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), expected)


def test_map_names_each_broken_file_with_its_own_fault(tmp_path):
    """Workers decode at once; each refusal gives its own file's reason."""
    (tmp_path / "in").mkdir()
    for k in range(6):
        noise("png")(tmp_path / "in" / f"good{k}.png")
        jpeg(False)(tmp_path / "in" / f"good{k}.jpg")
    for name in ("good0.png", "good0.jpg"):
        data = (tmp_path / "in" / name).read_bytes()
        (tmp_path / "in" / ("cut" + name[4:])).write_bytes(data[:len(data) // 2])
    run = kahost("map", "-j", 4, "-c", "invert", "-d", tmp_path / "out", *sorted((tmp_path / "in").iterdir()))
    assert run.returncode == 2
    reasons = dict(line.split(": ", 2)[1:] for line in run.stderr.splitlines() if line.startswith("kahost: "))
    png_reason, jpeg_reason = reasons[str(tmp_path / "in" / "cut0.png")], reasons[str(tmp_path / "in" / "cut0.jpg")]
    assert png_reason.startswith(("corrupt PNG", "truncated PNG")) and "Jpeg" not in png_reason, png_reason
    assert jpeg_reason.startswith(("corrupt JPEG", "truncated JPEG")) and "png" not in jpeg_reason, jpeg_reason
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(
        f"good{k}{e}" for k in range(6) for e in (".png", ".jpg"))


@pytest.mark.parametrize("sampling", [0, 2], ids=["4:4:4", "4:2:0"])
def test_jpeg_keeps_its_chroma_subsampling(tmp_path, sampling):
    from PIL import JpegImagePlugin
    Image.fromarray(pixels()).save(tmp_path / "in.jpg", quality=95, subsampling=sampling)
    assert kahost("call", "-o", tmp_path / "out.jpg", "tonelut", tmp_path / "in.jpg", IDENTITY).returncode == 0
    assert JpegImagePlugin.get_sampling(Image.open(tmp_path / "out.jpg")) == sampling


BITS = np.array([[1, 0, 1, 1, 0, 0, 0, 1, 1], [0, 1, 0, 0, 1, 1, 1, 0, 0]], bool)  # 1: black
PBM_CASES = [
    ("binary", b"P4\n9 2\n" + np.packbits(BITS, axis=1).tobytes()),
    ("plain-spaced", b"P1\n# a comment\n9 2\n" + b"\n".join(b" ".join(b"%d" % v for v in row) for row in BITS) + b"\n"),
    ("plain-packed", b"P1 9 2\n" + b"\n".join(b"".join(b"%d" % v for v in row) for row in BITS)),
]


@pytest.mark.parametrize("content", [c[1] for c in PBM_CASES], ids=[c[0] for c in PBM_CASES])
def test_pbm_is_read_as_a_viewer_shows_it(tmp_path, content):
    (tmp_path / "bits.pbm").write_bytes(content)
    run = kahost("call", "-o", tmp_path / "out.npy", "tonelut", tmp_path / "bits.pbm", IDENTITY)
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), np.where(BITS, 0, 255).astype(np.uint8))


@pytest.mark.parametrize("source", ["in.tif", "in.png", "in.npy"])
def test_a_tiff_output_holds_no_time_of_writing(tmp_path, source):
    # The writer's first draft of its directory, dated when it was written,
    # must not stay in the file as dead bytes: the same image written twice
    # is the same file, and no date the source did not hold is in it.
    tifffile = pytest.importorskip("tifffile")
    image = pixels()
    if source.endswith(".tif"):
        tifffile.imwrite(tmp_path / source, image)
    elif source.endswith(".png"):
        Image.fromarray(image).save(tmp_path / source)
    else:
        np.save(tmp_path / source, image)
    run = kahost("call", "-o", tmp_path / "out.tif", "tonelut", tmp_path / source, IDENTITY)
    assert run.returncode == 0, run.stderr
    data = (tmp_path / "out.tif").read_bytes()
    import re
    assert re.search(rb"\d{4}:\d\d:\d\d \d\d:\d\d:\d\d", data) is None


@pytest.mark.parametrize("source", ["tif", "jpg", "png"])
def test_tiff_outputs_do_not_load_openimageio(tmp_path, source):
    tifffile = pytest.importorskip("tifffile")
    if source == "tif":
        tifffile.imwrite(tmp_path / "in.tif", pixels(), compression="zlib")
    else:
        Image.fromarray(pixels()).save(tmp_path / f"in.{source}")
    loaded = libraries_loaded(tmp_path, "call", "-o", tmp_path / "out.tif", "tonelut", tmp_path / f"in.{source}", "invert")
    assert "libkahost_tiff.so" in loaded
    assert "libOpenImageIO" not in loaded
    assert "libkahost_oiio.so" not in loaded
    # A JPEG is read by libjpeg, and only a PNG needs libvips.
    assert ("libvips" in loaded) == (source == "png")
    assert ("libkahost_jpeg.so" in loaded) == (source == "jpg")


@pytest.mark.parametrize("output", ["npy", "ppm"])
def test_jpeg_to_what_libvips_does_not_write_does_not_load_libvips(tmp_path, output):
    Image.fromarray(pixels()).save(tmp_path / "in.jpg")
    loaded = libraries_loaded(tmp_path, "call", "-o", tmp_path / f"out.{output}", "tonelut", tmp_path / "in.jpg", "invert")
    assert "libkahost_jpeg.so" in loaded
    assert "libvips" not in loaded and "libkahost_vips.so" not in loaded


def _tiff_source(tmp_path, name):
    """A source file of the named kind, and its extension."""
    tifffile = pytest.importorskip("tifffile")
    rng = np.random.default_rng(len(name))
    kinds = {"gray8": ("npy", rng.integers(0, 256, (37, 29), dtype=np.uint8)),
             "ga8": ("npy", rng.integers(0, 256, (20, 21, 2), dtype=np.uint8)),
             "rgba16": ("npy", rng.integers(0, 65536, (20, 21, 4), dtype=np.uint16)),
             "five8": ("npy", rng.integers(0, 256, (20, 21, 5), dtype=np.uint8)),
             "float": ("npy", rng.random((21, 19), dtype=np.float32)),
             "zlib16": ("tif", rng.integers(0, 65536, (37, 29, 3), dtype=np.uint16)),
             "zlibfloat": ("tif", rng.random((21, 19)).astype(np.float64)),
             "jpeg": ("jpg", rng.integers(0, 256, (40, 30, 3), dtype=np.uint8))}
    extension, array = kinds[name]
    path = tmp_path / f"in.{extension}"
    if extension == "npy":
        np.save(path, array)
    elif extension == "tif":
        tifffile.imwrite(path, array, compression="zlib", photometric="rgb" if array.ndim == 3 else "minisblack",
                         description="a test page", metadata=None, extratags=[(315, "s", 0, "kahost", True)])
    else:
        Image.fromarray(array).save(path, quality=90)
    return path


# What the TIFF written from each source says of its layout, as the host
# has always written it: strips of 16 rows, chunky; a TIFF source's
# compression with its predictor, else none; alpha marked; and a TIFF
# source's own fields. Tags by number: 259 Compression (8: deflate), 262
# Photometric, 339 SampleFormat, 258 BitsPerSample, 338 ExtraSamples (1
# associated alpha, 2 unassociated, 0 unspecified), 317 Predictor, 270
# ImageDescription, 315 Artist.
TIFF_OUTPUTS = [
    ("gray8", {259: 1, 262: 1, 339: 1, 258: 8}),
    ("ga8", {259: 1, 262: 1, 338: (2,)}),
    ("rgba16", {259: 1, 262: 2, 338: (2,), 258: (16, 16, 16, 16)}),
    ("five8", {259: 1, 262: 2, 338: (1, 0)}),
    ("float", {259: 1, 339: 3, 258: 32}),
    ("zlib16", {259: 8, 317: 2, 262: 2, 270: "a test page",
                315: "kahost"}),
    ("zlibfloat", {259: 8, 317: 3, 339: 3, 258: 64,
                   270: "a test page"}),
    ("jpeg", {259: 1, 262: 2, 258: (8, 8, 8)}),
]


@pytest.mark.parametrize("source, expected", TIFF_OUTPUTS, ids=[s for s, _ in TIFF_OUTPUTS])
def test_tiff_outputs_keep_their_layout_and_fields(tmp_path, source, expected):
    tifffile = pytest.importorskip("tifffile")
    path = _tiff_source(tmp_path, source)
    out = tmp_path / "out.tif"
    run = kahost("call", "-o", out, "tonelut", path, "invert")
    assert run.returncode == 0, run.stderr
    with tifffile.TiffFile(out) as tif:
        assert len(tif.pages) == 1
        page = tif.pages[0]
        tags = {t.code: t.value for t in page.tags.values()}
        assert tags[278] == 16 and tags[284] == 1  # RowsPerStrip, PlanarConfiguration
        for code, value in expected.items():
            assert tags.get(code) == value, (code, tags.get(code))
        for code in (317, 338):  # Predictor, ExtraSamples only where expected
            assert code in expected or code not in tags
        if path.suffix != ".tif":  # no Software, DateTime or Orientation made up
            assert not {305, 306, 274} & set(tags)
        if source != "jpeg":
            source_pixels = np.load(path) if path.suffix == ".npy" else tifffile.imread(path)
            assert page.shape == source_pixels.shape and page.dtype == source_pixels.dtype
