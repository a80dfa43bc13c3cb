"""cmake --install to a prefix: the layout, kahost run from there and from
a copy, the manual pages, and a program built against the prefix."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

BUILD = os.environ["TONELUT_BUILD_DIR"]
SOURCE = os.environ["TONELUT_SOURCE_DIR"]
CMAKE = os.environ.get("TONELUT_CMAKE", "cmake")
VERSION = os.environ["TONELUT_VERSION"]
MAJOR_MINOR = ".".join(VERSION.split(".")[:2])
# What the installed files must run without: nothing pointing at the build.
CLEAN_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}


def run(args, **kwargs):
    kwargs.setdefault("env", CLEAN_ENV)
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    done = run([CMAKE, "--install", BUILD, "--prefix", str(root)], env=None)
    assert done.returncode == 0, done.stderr
    return root


def library_folder(prefix):
    """lib/ or lib/<multiarch>/, as GNUInstallDirs chose."""
    found = sorted(prefix.glob(f"lib*/**/libkahost.so.{MAJOR_MINOR}"))
    assert len(found) == 1, found
    return found[0].parent


@pytest.mark.parametrize("path", [
    "bin/kahost",
    "include/tonelut/host/ka_array.h",
    "include/tonelut/host/ka_message.h",
    "include/tonelut/kahost/array.h",
    "include/tonelut/kahost/loader.h",
    "share/man/man1/kahost.1",
    "share/man/man1/kahost-call.1",
    "share/man/man1/kahost-map.1",
    "share/man/man1/kahost-demo.1",
    "share/man/man1/kahost-curve.1",
    "share/man/man1/kahost-edit.1",
    "share/kahost/editor/index.html",
    "share/kahost/editor/editor.js",
])
def test_prefix_holds(prefix, path):
    assert (prefix / path).is_file()


def test_manual_pages_installed_are_those_kahost_writes(prefix, tmp_path):
    run([str(prefix / "bin" / "kahost"), "man", str(tmp_path)])
    written = sorted(page.name for page in tmp_path.glob("*.1"))
    installed = sorted(page.name for page in (prefix / "share" / "man" / "man1").glob("kahost*.1"))
    assert written and installed == written


@pytest.mark.parametrize("header", ["library_preload.h", "search_path.h"])
def test_host_internal_headers_are_not_installed(prefix, header):
    assert not (prefix / "include" / "tonelut" / "kahost" / header).exists()


def test_runtime_library_with_its_soname_link_name_and_codecs(prefix):
    lib = library_folder(prefix)
    assert (lib / f"libkahost.so.{VERSION}").is_file()
    assert os.readlink(lib / f"libkahost.so.{MAJOR_MINOR}") == f"libkahost.so.{VERSION}"
    assert os.readlink(lib / "libkahost.so") == f"libkahost.so.{MAJOR_MINOR}"
    assert (lib / "libkahost_oiio.so").is_file()
    assert (lib / "kahost" / "tonelut.kax").is_file()
    assert (lib / "cmake" / "tonelut" / "tonelutConfig.cmake").is_file()


def test_version_names_the_installed_files(prefix):
    for args in (["--version"], ["version"]):
        done = run([str(prefix / "bin" / "kahost"), *args])
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines[0] == f"kahost {VERSION}"
        lib = str(library_folder(prefix))
        assert lines[1] == f"runtime library: {lib}/libkahost.so.{VERSION}"
        assert lines[2] == f"module tonelut: {lib}/kahost/tonelut.kax"
        assert lines[3].startswith(f"image codecs: {lib}/libkahost_oiio.so (")
        assert re.search(r"libOpenImageIO\.so\.[0-9.]+", lines[3]), lines[3]


def test_version_lists_only_the_codec_libraries_kahost_loads(prefix):
    stray = library_folder(prefix) / "libkahost_stray.so"
    stray.write_bytes(b"")
    try:
        done = run([str(prefix / "bin" / "kahost"), "version"])
    finally:
        stray.unlink()
    assert done.returncode == 0, done.stderr
    assert "stray" not in done.stdout


def write_image(folder):
    path = folder / "image.npy"
    np.save(path, np.array([[0, 64], [128, 255]], np.uint8))
    return path


@pytest.mark.parametrize("copied", [False, True], ids=["installed", "copied"])
def test_kahost_finds_its_module(prefix, tmp_path, copied):
    kahost = prefix / "bin" / "kahost"
    if copied:
        # A copy of the build tree's kahost, away from the module beside it.
        kahost = tmp_path / "elsewhere" / "kahost"
        kahost.parent.mkdir()
        shutil.copy2(os.path.join(BUILD, "bin", "kahost"), kahost)
    out = tmp_path / "out.npy"
    done = run([str(kahost), "call", "-o", str(out), "tonelut", str(write_image(tmp_path)), "invert"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert np.load(out).tolist() == [[255, 191], [127, 0]]


def test_installed_kahost_loads_the_installed_codecs(prefix, tmp_path):
    out = tmp_path / "out.png"
    done = run([str(prefix / "bin" / "kahost"), "call", "-o", str(out), "tonelut",
                os.path.join(SOURCE, "fuzz", "corpus", "png", "gray8.png"), "invert"])
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_unknown_module_names_every_folder_kind(prefix):
    done = run([str(prefix / "bin" / "kahost"), "call", "nomodule"])
    assert done.returncode == 2
    lib = library_folder(prefix)
    assert f"not found beside kahost, in KAHOST_PATH or in {lib}/kahost" in done.stderr


@pytest.mark.parametrize("command", ["", "call", "map", "demo", "curve", "edit"])
def test_manual_page_has_every_option_of_the_help(prefix, command):
    kahost = str(prefix / "bin" / "kahost")
    help_text = run([kahost, *([command] if command else []), "--help"]).stdout
    name = "kahost-" + command if command else "kahost"
    page = (prefix / "share" / "man" / "man1" / f"{name}.1").read_text()
    assert page.startswith(f".TH {name.upper()} 1 ".replace("-", "\\-"))
    assert f"tonelut {VERSION}" in page
    text = page.replace("\\-", "-").replace("\\fB", "").replace("\\fI", "").replace("\\fR", "")
    options = re.findall(r"^  (-[-\w,]+)", help_text, re.MULTILINE)
    assert options
    for option in options:
        for name_part in option.split(","):
            assert name_part in text, name_part


def test_program_built_against_the_prefix(prefix, tmp_path):
    build = tmp_path / "consumer"
    configure = run([CMAKE, "-S", os.path.join(SOURCE, "tests", "install", "consumer"), "-B", str(build),
                     f"-DCMAKE_PREFIX_PATH={prefix}"], env=None)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    built = run([CMAKE, "--build", str(build)], env=None)
    assert built.returncode == 0, built.stdout + built.stderr
    done = run([str(build / "call_modules")])
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"tonelut {VERSION}: 255 191 0", "inputs: 2"]


def test_installed_kahost_edit_serves_its_page(prefix, tmp_path):
    """The page's files are found beside the installed kahost."""
    import http.client
    image = tmp_path / "image.npy"
    np.save(image, np.zeros((4, 5), np.uint8))
    server = subprocess.Popen([str(prefix / "bin" / "kahost"), "edit", "--no-browser", str(image)], env=CLEAN_ENV,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        match = re.fullmatch(r"kahost edit: http://127\.0\.0\.1:(\d+)(/\?token=[0-9a-f]{64})\n", line)
        assert match, line + server.stderr.read()
        connection = http.client.HTTPConnection("127.0.0.1", int(match.group(1)), timeout=30)
        connection.request("GET", match.group(2))
        response = connection.getresponse()
        assert response.status == 200 and b'src="editor.js"' in response.read()
        connection.close()
    finally:
        server.terminate()
        assert server.wait(30) == 0
