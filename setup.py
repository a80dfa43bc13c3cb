"""Builds the Python package with the project's CMake build.

The version is the project's, from CMakeLists.txt. The extensions, the
module file and the host runtime are built by CMake
for the interpreter running this and installed into the package (the
python install component), so that the wheel holds everything the package
loads and `pip uninstall tonelut` removes it all.

CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: every core this
process may run on);
TONELUT_CMAKE the cmake to run.
"""
import os
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# What the package needs, and nothing else (no kahost, tests, benchmarks).
TARGETS = ["tonelut_python", "tonelut_dask_support"]


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*tonelut\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(tonelut VERSION ...)")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures, builds and installs the python component into the
    package folder under build_lib."""

    def run(self):
        cmake = os.environ.get("TONELUT_CMAKE", "cmake")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        package = os.path.abspath(self.build_lib)
        subprocess.run([cmake, "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython3_EXECUTABLE={sys.executable}",
                        "-DTONELUT_BUILD_TESTS=OFF", "-DTONELUT_BUILD_BENCH=OFF", "-DTONELUT_BUILD_FUZZ=OFF",
                        # The package reads no image file: no command line, so
                        # neither OpenImageIO nor libvips is needed to build it.
                        "-DTONELUT_BUILD_CLI=OFF",
                        "-DTONELUT_PYTHON_INSTALL_DIR=tonelut"], check=True)
        # The cores this process may run on (as nproc counts them), not every
        # core of the machine: under taskset or a container's CPU set more
        # jobs would only contend for the same few.
        jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j", str(len(os.sched_getaffinity(0)))]
        subprocess.run([cmake, "--build", build, *jobs, "--target", *TARGETS], check=True)
        subprocess.run([cmake, "--install", build, "--component", "python", "--prefix", package], check=True)


setup(
    version=project_version(),
    # One stand-in extension, so that the wheel is built per platform and
    # Python; CMake builds the real ones.
    ext_modules=[Extension("tonelut._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Apart from a CMake build folder named build/.
    options={"build": {"build_base": "build-pip"}},
    packages=[],
    zip_safe=False,
)
