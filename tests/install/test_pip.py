"""pip install . into a fresh virtual environment, then import, map and
uninstall, leaving the environment as it was."""
import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ["TONELUT_SOURCE_DIR"]
VERSION = os.environ["TONELUT_VERSION"]
# The interpreter the package is for: Debian's, whose numpy the venv sees.
PYTHON = os.environ.get("TONELUT_PYTHON", sys.executable)


def tree_copy(destination):
    """The source tree without its build folders and repository: pip builds
    in the tree it is given, and must not write into this one."""
    def skipped(folder, names):
        return [n for n in names
                if n == ".git" or os.path.isfile(os.path.join(folder, n, "CMakeCache.txt"))
                or (folder == SOURCE and n.startswith("build"))]
    shutil.copytree(SOURCE, destination, ignore=skipped, symlinks=True)
    return destination


def listing(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder)
                  for d, dirs, files in os.walk(folder) for n in dirs + files if "__pycache__" not in d + n)


@pytest.fixture
def venv(tmp_path):
    folder = tmp_path / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", str(folder)], check=True, timeout=120)
    return folder


def test_install_import_map_uninstall(venv, tmp_path):
    python = str(venv / "bin" / "python")
    env = dict(os.environ, PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    before = listing(venv)

    installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                                str(tree_copy(tmp_path / "src"))],
                               env=env, capture_output=True, text=True, timeout=900)
    assert installed.returncode == 0, installed.stdout[-4000:] + installed.stderr[-4000:]

    script = ("import numpy as np, tonelut\n"
              "print(tonelut.__version__)\n"
              "print(tonelut.__file__)\n"
              "print(tonelut.apply(np.array([[0, 64, 255]], np.uint8), tonelut.curves.invert()).tolist())\n")
    # Run away from the source copy, so that only the installed package can be imported.
    done = subprocess.run([python, "-c", script], env=env, cwd=str(tmp_path), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    version, where, values = done.stdout.splitlines()
    assert version == VERSION
    assert where.startswith(str(venv))
    assert values == "[[255, 191, 0]]"
    shown = subprocess.run([python, "-m", "pip", "show", "tonelut"], env=env, capture_output=True, text=True)
    assert "Requires: numpy" in shown.stdout

    removed = subprocess.run([python, "-m", "pip", "uninstall", "-y", "tonelut"], env=env, capture_output=True,
                             text=True, timeout=120)
    assert removed.returncode == 0, removed.stderr
    assert listing(venv) == before
