"""cpack -G DEB: the packages' files and dependencies, read with dpkg-deb
without installing them."""
import os
import subprocess

import pytest

BUILD = os.environ["TONELUT_BUILD_DIR"]
CPACK = os.environ.get("TONELUT_CPACK", "cpack")
VERSION = os.environ["TONELUT_VERSION"]
MAJOR_MINOR = ".".join(VERSION.split(".")[:2])


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    out = tmp_path_factory.mktemp("debs")
    done = subprocess.run([CPACK, "-G", "DEB", "-B", str(out), "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return {p.name.split("_")[0]: p for p in out.glob("*.deb")}


def contents(deb):
    listed = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    return {line.split()[5].lstrip(".").split(" -> ")[0] for line in listed.splitlines()}


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True, check=True).stdout.strip()


def test_package_names_and_version(packages):
    assert sorted(packages) == ["python3-tonelut", "tonelut", "tonelut-dev"]
    for name, deb in packages.items():
        assert deb.name == f"{name}_{VERSION}_amd64.deb"
        assert field(deb, "Package") == name
        assert field(deb, "Version") == VERSION


def library_folder(files):
    """/usr/lib or /usr/lib/<multiarch>, as GNUInstallDirs chose."""
    return next(f for f in files if f.endswith(f"/libkahost.so.{VERSION}")).rsplit("/", 1)[0]


@pytest.mark.parametrize("package, expected, absent", [
    ("tonelut", ["/usr/bin/kahost", "{lib}/libkahost.so.{version}", "{lib}/libkahost.so.{mm}",
                 "{lib}/libkahost_oiio.so", "{lib}/kahost/tonelut.kax", "/usr/share/man/man1/kahost.1",
                 "/usr/share/man/man1/kahost-call.1", "/usr/share/man/man1/kahost-map.1",
                 "/usr/share/man/man1/kahost-demo.1", "/usr/share/man/man1/kahost-curve.1",
                 "/usr/share/man/man1/kahost-edit.1",
                 "/usr/share/kahost/editor/index.html", "/usr/share/kahost/editor/editor.js"],
     ["{lib}/libkahost.so", "/usr/include/tonelut/host/ka_array.h"]),
    ("tonelut-dev", ["{lib}/libkahost.so", "/usr/include/tonelut/host/ka_array.h",
                     "/usr/include/tonelut/kahost/loader.h", "{lib}/cmake/tonelut/tonelutConfig.cmake"],
     ["/usr/bin/kahost"]),
    ("python3-tonelut", ["/usr/lib/python3/dist-packages/tonelut/__init__.py",
                         "/usr/lib/python3/dist-packages/tonelut/_version.py",
                         "/usr/lib/python3/dist-packages/tonelut/tonelut.kax",
                         "/usr/lib/python3/dist-packages/tonelut/libkahost.so.{mm}"],
     ["/usr/bin/kahost", "/usr/lib/python3/dist-packages/tonelut/libkahost_oiio.so"]),
])
def test_package_contents(packages, package, expected, absent):
    files = contents(packages[package])
    lib = library_folder(contents(packages["tonelut"]))
    for path in expected:
        assert path.format(lib=lib, version=VERSION, mm=MAJOR_MINOR) in files
    for path in absent:
        assert path.format(lib=lib, version=VERSION, mm=MAJOR_MINOR) not in files
    assert not any(name.startswith("/usr/local") for name in files)


# The Python package reads no image files: no image library comes with it.
@pytest.mark.parametrize("package, needed, unneeded", [
    ("tonelut", ["libopenimageio", "libvips", "libtbb", "libstdc++6", "libc6"], []),
    ("tonelut-dev", [f"tonelut (= {VERSION})"], []),
    ("python3-tonelut", ["python3-numpy", "python3 (>=", "libtbb"], ["libopenimageio", "libvips"]),
])
def test_package_depends(packages, package, needed, unneeded):
    depends = field(packages[package], "Depends")
    for name in needed:
        assert name in depends, depends
    for name in unneeded:
        assert name not in depends, depends
