"""What the editor's tests share: images to edit, a `kahost edit` server
started and stopped by the test, and a headless Chromium on its page."""

import http.client
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

KAHOST = os.environ.get("KAHOST", "kahost")
STARTUP_SECONDS = 30
# Runs ARGV with SIGINT at its default, as a terminal's foreground job
# gets it: tests run as a shell's background job (&) inherit SIGINT
# ignored, and kahost keeps ignored a signal its caller ignores.
SIGINT_AT_DEFAULT = ["-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                     "os.execv(sys.argv[1], sys.argv[1:])"]


def kahost(*args, **kw):
    return subprocess.run([KAHOST, *map(str, args)], capture_output=True, text=True, timeout=120, **kw)


def pattern(shape, dtype, top):
    """A smooth image with a different ramp in each channel."""
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    planes = [((x * (c + 1) * 37 + y * (3 - c) * 53) % (shape[1] * 40)) / (shape[1] * 40) for c in range(shape[2])]
    values = np.stack(planes, axis=-1) * top
    return (values.round() if np.issubdtype(dtype, np.integer) else values).astype(dtype)


def make_image(folder, kind):
    """8-bit JPEG with EXIF, 16-bit TIFF, RGBA PNG, a double .npy or 8-bit RGB PNG."""
    Image = pytest.importorskip("PIL.Image")
    if kind == "jpeg":
        path = folder / "photo.jpg"
        exif = Image.Exif()
        exif[0x010F] = "TestCam"  # Make
        exif[0x0112] = 1          # Orientation
        Image.fromarray(pattern((48, 64, 3), np.uint8, 255)).save(path, quality=90, exif=exif.tobytes())
    elif kind == "tiff16":
        path = folder / "scan.tif"
        array = folder / "scan.npy"
        np.save(array, pattern((40, 56, 3), np.uint16, 65535))
        written = kahost("map", "-c", "linear:0,1", "-o", path, array)
        assert written.returncode == 0, written.stderr
        array.unlink()
    elif kind == "rgba":
        path = folder / "logo.png"
        pixels = pattern((36, 50, 4), np.uint8, 255)
        pixels[..., 3] = np.arange(50, dtype=np.uint8)[None, :] * 5
        Image.fromarray(pixels, "RGBA").save(path)
    elif kind == "double":
        path = folder / "field.npy"
        np.save(path, pattern((30, 44, 3), np.float64, 1.2) - 0.1)  # a little outside [0, 1] too
    else:
        path = folder / "ramp.png"
        Image.fromarray(pattern((48, 64, 3), np.uint8, 255)).save(path)
    return path


class EditServer:
    """`kahost edit --no-browser ARGS`, its address read from its first line."""

    def __init__(self, *args, cwd=None):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.process = subprocess.Popen([sys.executable, *SIGINT_AT_DEFAULT, KAHOST, "edit", "--no-browser",
                                         *map(str, args)], cwd=cwd, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.line = self._first_line()
        match = re.fullmatch(r"kahost edit: (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))\n", self.line)
        assert match, repr(self.line)
        self.url, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)

    def _first_line(self):
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        if not selector.select(STARTUP_SECONDS):
            self.process.kill()
            raise AssertionError("kahost edit printed no address")
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(10)
            raise AssertionError("kahost edit stopped: " + self.process.stderr.read())
        return line

    def request(self, method, path, body=None, headers=None, token=True, host=None, origin=True):
        """A plain HTTP request: (status, headers, body bytes)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        sent = {"Host": host or f"127.0.0.1:{self.port}"}
        if token is True:
            sent["X-Kahost-Token"] = self.token
        elif token:
            sent["X-Kahost-Token"] = token
        if origin is True and method == "POST":
            sent["Origin"] = f"http://127.0.0.1:{self.port}"
        elif origin and origin is not True:
            sent["Origin"] = origin
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            sent["Content-Type"] = "application/json"
        if isinstance(body, str):
            body = body.encode()
        if body is not None:
            sent["Content-Length"] = str(len(body))
        sent.update(headers or {})
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for key, value in sent.items():
            connection.putheader(key, value)
        connection.endheaders(body)
        response = connection.getresponse()
        result = response.status, dict(response.getheaders()), response.read()
        connection.close()
        return result

    def stop(self, how=signal.SIGINT):
        if self.process.poll() is None:
            if how == "quit":
                status, _, _ = self.request("POST", "/api/quit", {})
                assert status == 200
            else:
                self.process.send_signal(how)
        try:
            return self.process.wait(20)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def edit_server():
    servers = []

    def start(*args, cwd=None):
        servers.append(EditServer(*args, cwd=cwd))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="session")
def browser():
    """Debian's Chromium through chromedriver, headless; skipped where absent."""
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver") or "/usr/lib/chromium/chromedriver"
    if not chromium or not os.path.exists(driver_path):
        pytest.skip("chromium and chromium-driver are not installed")
    profile = tempfile.mkdtemp(prefix="kahost-edit-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=1400,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def wait_for(condition, seconds=15, what="the page"):
    """Polls until `condition()` is true: the page answers asynchronously."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not settle")
        time.sleep(0.05)
