"""kahost's curve forms against ImageMagick's operators of the same names, on
a 16-bit ramp of every value, where ImageMagick is installed."""
import os
import shutil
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

pytestmark = pytest.mark.skipif(CONVERT is None, reason="ImageMagick's convert is not installed")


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
