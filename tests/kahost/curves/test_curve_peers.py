"""kahost's curves against peers that draw the same ones: curve forms against
ImageMagick's operators of the same names on a 16-bit ramp of every value,
and Photoshop .acv files against ffmpeg's curves filter on an 8-bit ramp;
each where the peer is installed."""
import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

KAHOST = os.environ["KAHOST"]
tifffile = pytest.importorskip("tifffile")


def _imagemagick_convert():
    """The path of ImageMagick's convert, or None: another program may answer
    to the name (GraphicsMagick, or a wrapper that only converts for display)."""
    path = shutil.which("convert")
    if path is None:
        return None
    try:
        version = subprocess.run([path, "-version"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    return path if version.startswith("Version: ImageMagick") else None


CONVERT = _imagemagick_convert()

FFMPEG = shutil.which("ffmpeg")


@pytest.mark.skipif(CONVERT is None, reason="ImageMagick's convert is not installed")
@pytest.mark.parametrize("curve, operator", [
    ("sigmoid:5,0.5", ["-sigmoidal-contrast", "5,50%"]),
    ("sigmoid:10,0.3", ["-sigmoidal-contrast", "10,30%"]),
    ("sigmoid:-5,0.5", ["+sigmoidal-contrast", "5,50%"]),
    ("sigmoid:-3,0.7", ["+sigmoidal-contrast", "3,70%"]),
    ("posterize:2", ["-posterize", "2"]),
    ("posterize:5", ["-posterize", "5"]),
    ("posterize:17", ["-posterize", "17"]),
])
def test_form_maps_a_16_bit_ramp_as_imagemagick_does(tmp_path, curve, operator):
    ramp = np.arange(65536, dtype=np.uint16).reshape(256, 256)
    tifffile.imwrite(tmp_path / "ramp.tif", ramp)
    subprocess.run([CONVERT, tmp_path / "ramp.tif", *operator, tmp_path / "theirs.tif"], check=True)
    ours = subprocess.run([KAHOST, "call", "-o", tmp_path / "ours.tif", "tonelut", tmp_path / "ramp.tif", curve],
                          capture_output=True, text=True)
    assert ours.returncode == 0, ours.stderr
    theirs = tifffile.imread(tmp_path / "theirs.tif").astype(np.int64)
    mapped = tifffile.imread(tmp_path / "ours.tif").astype(np.int64)
    assert mapped.shape == theirs.shape
    assert np.abs(mapped - theirs).max() <= 1


def _acv(curves):
    """A version 4 .acv of curves given as (input, output) points on 0 to 255;
    the file holds each point as (output, input), in big-endian words."""
    words = [4, len(curves)]
    for points in curves:
        words.append(len(points))
        for x, y in points:
            words += [y, x]
    return struct.pack(f">{len(words)}H", *words)


# ffmpeg draws the same natural spline through a .acv's points, but first
# truncates the knots to whole 8-bit steps and later its values: kahost, in
# double precision, lands within a few levels of it (the monotone cubic
# kahost drew before was 5 to 20 levels off on these).
@pytest.mark.skipif(FFMPEG is None, reason="ffmpeg is not installed")
@pytest.mark.parametrize("curves", [
    [[(0, 0), (64, 40), (128, 160), (192, 210), (255, 255)]],
    [[(0, 20), (100, 200), (255, 230)]],
    [[(0, 0), (70, 50), (180, 215), (255, 255)], [(0, 10), (64, 80), (128, 120), (200, 230), (255, 240)],
     [(0, 0), (128, 150), (255, 255)], [(0, 20), (120, 100), (255, 235)]],
], ids=["composite", "lift", "channels"])
def test_acv_maps_an_8_bit_ramp_within_a_few_levels_of_ffmpeg(tmp_path, curves):
    image = pytest.importorskip("PIL.Image")
    ramp = np.repeat(np.arange(256, dtype=np.uint8)[None, :, None], 3, axis=2)
    image.fromarray(ramp).save(tmp_path / "ramp.png")
    (tmp_path / "grade.acv").write_bytes(_acv(curves))
    subprocess.run([FFMPEG, "-v", "error", "-y", "-i", tmp_path / "ramp.png", "-vf", "curves=psfile=grade.acv",
                    tmp_path / "theirs.png"], check=True, cwd=tmp_path, timeout=120)
    ours = subprocess.run([KAHOST, "map", "-c", tmp_path / "grade.acv", "-o", tmp_path / "ours.png",
                           tmp_path / "ramp.png"], capture_output=True, text=True)
    assert ours.returncode == 0, ours.stderr
    theirs = np.asarray(image.open(tmp_path / "theirs.png").convert("RGB")).astype(np.int64)
    mapped = np.asarray(image.open(tmp_path / "ours.png").convert("RGB")).astype(np.int64)
    assert mapped.shape == theirs.shape == ramp.shape
    assert np.abs(mapped - theirs).max() <= 4
