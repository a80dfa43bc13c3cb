"""The python install component gives a package that works on its own."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

BUILD = os.environ.get("TONELUT_BUILD_DIR")
CMAKE = os.environ.get("TONELUT_CMAKE", "cmake")


@pytest.mark.skipif(not BUILD, reason="needs TONELUT_BUILD_DIR, as CTest sets it")
def test_installed_package_imports_and_maps_without_the_build_tree():
    prefix = tempfile.mkdtemp(prefix="tonelut-install-")
    try:
        subprocess.run([CMAKE, "--install", BUILD, "--component", "python", "--prefix", prefix], check=True,
                       capture_output=True, timeout=120)
        version = f"python{sys.version_info.major}.{sys.version_info.minor}"
        site = os.path.join(prefix, "lib", version, "site-packages")
        assert not os.path.islink(os.path.join(site, "tonelut", "tonelut.kax"))
        script = ("import numpy as np, tonelut; print(tonelut.__file__); "
                  "print(tonelut.apply(np.array([0, 64, 255], np.uint8), tonelut.curves.invert()).tolist())")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": site, "PYTHONDONTWRITEBYTECODE": "1"}
        # A sanitizer build's extension needs its runtimes preloaded.
        env.update({k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")})
        run = subprocess.run([sys.executable, "-c", script], env=env, cwd=prefix, capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 0, run.stderr
        where, values = run.stdout.splitlines()
        assert where.startswith(site)
        assert values == "[255, 191, 0]"
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def test_pip_builds_with_the_cores_it_may_run_on(tmp_path):
    # setup.py run as pip runs it, held to one core, with a cmake that only
    # records its arguments.
    cmake = tmp_path / "cmake"
    cmake.write_text('#!/bin/sh\necho "$@" >> "$0.log"\n')
    cmake.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
    env["TONELUT_CMAKE"] = str(cmake)
    one_core = min(os.sched_getaffinity(0))
    setup = os.path.join(os.path.dirname(__file__), "..", "..", "setup.py")
    subprocess.run([sys.executable, setup, "-q", "build_ext"], env=env, cwd=tmp_path, check=True, capture_output=True,
                   timeout=60, preexec_fn=lambda: os.sched_setaffinity(0, {one_core}))
    builds = [line.split() for line in (tmp_path / "cmake.log").read_text().splitlines() if line.startswith("--build")]
    assert len(builds) == 1 and builds[0][builds[0].index("-j") + 1] == "1", builds
