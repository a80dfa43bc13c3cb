"""kahost edit's page in a headless Chromium: the gestures and the curve
text they give, the drawn curve against the curve's samples, the preview's
pixels against the module's mapping, and Apply and the .cube download
against kahost map and kahost curve."""

import base64
import json
import os
import shlex

import numpy as np
import pytest

from conftest import KAHOST, kahost, make_image, pattern, wait_for

pytest.importorskip("selenium")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

LEVELS = 255


def number(level):
    """A level's value as the page writes it: at most six decimals."""
    text = f"{level / LEVELS:.6f}".rstrip("0").rstrip(".")
    return text or "0"


def points(*levels):
    return "points:" + "/".join(f"{number(x)},{number(y)}" for x, y in levels)


class Page:
    def __init__(self, driver, server):
        self.driver = driver
        self.server = server
        driver.get(server.url)
        wait_for(lambda: driver.execute_script("return document.body.dataset.ready === 'true'"))

    def control(self, name):
        """A control by its accessible name: aria-label, or its <label>."""
        found = self.driver.find_elements(By.CSS_SELECTOR, f"[aria-label='{name}']")
        if found:
            return found[0]
        label = self.driver.find_element(By.XPATH, f"//label[normalize-space()='{name}']")
        target = label.get_attribute("for")
        return self.driver.find_element(By.ID, target) if target else label.find_element(By.TAG_NAME, "input")

    def curve_text(self):
        return self.control("Curve").get_attribute("value")

    def shown(self, curves):
        """Waits until the page shows what the server made of `curves`."""
        expected = json.dumps(curves, separators=(",", ":"))
        wait_for(lambda: self.driver.execute_script("return document.body.dataset.shown") == expected,
                 what="the curve " + expected)

    def graph_point(self, x, y):
        """The viewport pixel the page reads as levels (x, y); outside the
        graph, one as near as a pixel gets."""
        left, top, width, height = self.driver.execute_script(
            "const r = document.querySelector(\"[aria-label='Curve graph']\").getBoundingClientRect();"
            "return [r.left, r.top, r.width, r.height];")

        def pixel(level, origin, size, flip):
            share = 1 - level / LEVELS if flip else level / LEVELS
            guess = round(origin + share * size)
            if not 0 <= level <= LEVELS:
                return guess
            inside = [p for p in (guess, guess - 1, guess + 1) if origin <= p < origin + size]
            for p in inside:
                read = (p - origin) / size
                if round((1 - read if flip else read) * LEVELS) == level:
                    return p
            return inside[0]  # the graph's last pixel reads a level short of its edge

        return pixel(x, left, width, False), pixel(y, top, height, True)

    def drag(self, start, end=None):
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(*self.graph_point(*start))
        actions.pointer_action.pointer_down()
        if end is not None:
            middle = ((start[0] + end[0]) // 2, (start[1] + end[1]) // 2)
            actions.pointer_action.move_to_location(*self.graph_point(*middle))
            actions.pointer_action.move_to_location(*self.graph_point(*end))
        actions.pointer_action.pointer_up()
        actions.perform()

    def keys(self, *keys, modifier=None):
        modifiers = modifier if isinstance(modifier, tuple) else (modifier,) if modifier else ()
        chain = ActionChains(self.driver)
        for held in modifiers:
            chain.key_down(held)
        for key in keys:
            chain.send_keys(key)
        for held in reversed(modifiers):
            chain.key_up(held)
        chain.perform()

    @staticmethod
    def retype(field, text):
        """Types over what the field holds, as a user selecting it all would."""
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(str(text), Keys.ENTER)

    def type_curve(self, text):
        self.retype(self.control("Curve"), text)

    def step(self, gesture, *args):
        if gesture == "click":
            self.drag(args)
        elif gesture == "drag":
            self.drag(*args)
        elif gesture == "keys":
            self.keys(*args[1:], modifier=args[0])
        elif gesture in ("tab", "button"):
            self.control(args[0]).click()
        elif gesture == "field":
            self.retype(self.control(args[0]), args[1])
        elif gesture == "type":
            self.type_curve(args[0])

    def canvas(self):
        width, height, data = self.driver.execute_script(
            "const c = document.querySelector(\"[aria-label='Preview']\");"
            "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let s = ''; for (let k = 0; k < d.length; k += 8192) s += String.fromCharCode(...d.subarray(k, k + 8192));"
            "return [c.width, c.height, btoa(s)];")
        return np.frombuffer(base64.b64decode(data), np.uint8).reshape(height, width, 4)


IDENTITY = points((0, 0), (255, 255))
ADDED = points((0, 0), (64, 128), (255, 255))
GESTURES = [
    ("click adds a point", [("click", 64, 128)], ADDED),
    ("drag moves it", [("click", 64, 128), ("drag", (64, 128), (96, 160))], points((0, 0), (96, 160), (255, 255))),
    ("a click and drag in one", [("drag", (64, 128), (100, 90))], points((0, 0), (100, 90), (255, 255))),
    ("dragged out of the graph it goes", [("click", 64, 128), ("drag", (64, 128), (64, -60))], IDENTITY),
    ("the end points stay", [("drag", (0, 0), (-60, -60)), ("drag", (255, 255), (270, 270))], IDENTITY),
    ("an end point moves up", [("drag", (0, 0), (0, 40))], points((0, 40), (255, 255))),
    ("arrows move by a level, Shift by 16",
     [("click", 64, 128), ("keys", None, Keys.ARROW_RIGHT, Keys.ARROW_UP), ("keys", Keys.SHIFT, Keys.ARROW_UP)],
     points((0, 0), (65, 145), (255, 255))),
    ("Tab selects the next point, Delete removes it",
     [("click", 64, 128), ("click", 192, 64), ("keys", Keys.SHIFT, Keys.TAB), ("keys", None, Keys.DELETE)],
     points((0, 0), (192, 64), (255, 255))),
    ("Delete leaves an end point", [("click", 64, 128), ("keys", None, Keys.TAB, Keys.DELETE)], ADDED),
    ("undo takes back one gesture",
     [("click", 64, 128), ("drag", (64, 128), (96, 160)), ("keys", Keys.CONTROL, "z")], ADDED),
    ("redo puts it back",
     [("click", 64, 128), ("click", 192, 64), ("keys", Keys.CONTROL, "z"), ("keys", (Keys.CONTROL, Keys.SHIFT), "z")],
     points((0, 0), (64, 128), (192, 64), (255, 255))),
    ("the Input and Output fields move the point",
     [("click", 64, 128), ("field", "Input", 100), ("field", "Output", 50)], points((0, 0), (100, 50), (255, 255))),
    ("reset", [("click", 64, 128), ("button", "Reset")], IDENTITY),
    ("the Output field on a channel's tab", [("tab", "Blue"), ("click", 64, 128), ("field", "Output", 50)],
     f"-c {IDENTITY} -c {IDENTITY} -c {points((0, 0), (64, 50), (255, 255))}"),
    ("a channel's own curve", [("tab", "Green"), ("click", 64, 128)], f"-c {IDENTITY} -c {ADDED} -c {IDENTITY}"),
    ("undo per channel", [("tab", "Green"), ("click", 64, 128), ("tab", "Blue"), ("click", 192, 64),
                          ("keys", Keys.CONTROL, "z")], f"-c {IDENTITY} -c {ADDED} -c {IDENTITY}"),
    ("a channel copied to the others", [("tab", "Red"), ("click", 64, 128), ("button", "Copy to the other channels")],
     ADDED),
    ("a typed curve replaces the drawn one", [("click", 64, 128), ("type", "'srgb-inverse|gamma:0.8|srgb'")],
     "srgb-inverse|gamma:0.8|srgb"),
    ("a typed curve per channel", [("type", "-c invert -c gamma:2 -c 'levels:0.1,0.9'")],
     "-c invert -c gamma:2 -c levels:0.1,0.9"),
    ("a typed curve becomes points where dragged", [("type", "gamma:1"), ("drag", (128, 128), (128, 160))],
     points((0, 0), (32, 32), (64, 64), (96, 96), (128, 160), (159, 159), (191, 191), (223, 223), (255, 255))),
]


@pytest.fixture(scope="module")
def rgb_page_server(tmp_path_factory):
    from conftest import EditServer
    folder = tmp_path_factory.mktemp("page")
    server = EditServer(make_image(folder, "png"))
    yield server
    server.stop()


@pytest.mark.parametrize("what,steps,expected", GESTURES, ids=[g[0] for g in GESTURES])
def test_gestures_give_the_curve_text(browser, rgb_page_server, what, steps, expected):
    page = Page(browser, rgb_page_server)
    for step in steps:
        page.step(*step)
    wait_for(lambda: page.curve_text() == expected, what=f"{page.curve_text()!r}, not {expected!r},")
    curves = shlex.split(expected)[1::2] if expected.startswith("-c") else [expected]
    page.shown(curves)


@pytest.mark.parametrize("start,shown", [
    (["gamma:0.5"], "gamma:0.5"),
    (["invert", "gamma:2", "points:0,0/0.5,0.7/1,1"], "-c invert -c gamma:2 -c points:0,0/0.5,0.7/1,1"),
    (["{cube}"], "{cube}"),
], ids=["a curve", "one per channel", "a curve file"])
def test_start_up_curves_are_shown_as_given(browser, tmp_path, edit_server, start, shown):
    image = make_image(tmp_path, "png")
    cube = tmp_path / "grade.cube"
    assert kahost("curve", "-o", cube, "invert", "gamma:2", "linear:0.2,0.8").returncode == 0
    curves = [c.format(cube=cube) for c in start]
    page = Page(browser, edit_server(*sum((["-c", c] for c in curves), []), image))
    page.shown(curves)
    assert page.curve_text() == shown.format(cube=cube)


def test_an_error_shows_in_the_parsers_words(browser, rgb_page_server):
    page = Page(browser, rgb_page_server)
    page.type_curve("points:0,0/0.5,2/1,1")
    expected = kahost("curve", "points:0,0/0.5,2/1,1").stderr.strip().removeprefix("kahost: ")
    alert = browser.find_element(By.ID, "curve-error")
    wait_for(lambda: alert.text == expected, what="the error " + repr(alert.text))
    assert browser.find_element(By.XPATH, "//*[@aria-describedby='curve-error']") == page.control("Curve")
    page.control("Curve").send_keys(Keys.ESCAPE)
    assert page.curve_text() == IDENTITY


@pytest.mark.parametrize("kind", ["png", "double"])
def test_the_1_1_view_is_the_modules_mapping_of_the_image(browser, tmp_path, edit_server, kind):
    """A region of an image larger than its preview, at full size."""
    from PIL import Image
    curve = "points:0,0/0.3,0.6/1,1"
    big = pattern((900, 1300, 3), np.uint8, 255) if kind == "png" else pattern((900, 1300, 3), np.float64, 1)
    image = tmp_path / ("big.png" if kind == "png" else "big.npy")
    Image.fromarray(big).save(image) if kind == "png" else np.save(image, big)
    page = Page(browser, edit_server(image))
    page.type_curve(curve)
    page.shown([curve])
    canvas = browser.find_element(By.CSS_SELECTOR, "[aria-label='Preview']")
    assert (int(canvas.get_attribute("width")), int(canvas.get_attribute("height"))) == (650, 450)
    page.control("1:1").click()
    wait_for(lambda: canvas.get_attribute("data-region"), what="the 1:1 view")
    left, top = map(int, canvas.get_attribute("data-region").split(","))
    assert (left, top) == ((1300 - 1024) // 2, (900 - 768) // 2)
    mapped = tmp_path / "mapped.npy"
    source = tmp_path / "big-array.npy"
    np.save(source, big)
    assert kahost("map", "-c", curve, "-o", mapped, source).returncode == 0
    expected = display(np.load(mapped))[top:top + 768, left:left + 1024]
    wait_for(lambda: np.array_equal(page.canvas()[..., :3], expected), what="the region's pixels")


def test_ctrl_click_on_the_image_adds_its_value(browser, tmp_path, edit_server):
    image = make_image(tmp_path, "png")
    pixels = np.asarray(__import__("PIL.Image", fromlist=["Image"]).open(image))
    page = Page(browser, edit_server(image))
    left, top, width, height, w, h = browser.execute_script(
        "const c = document.querySelector(\"[aria-label='Preview']\"); const r = c.getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height, c.width, c.height];")
    x, y = round(left + 20.5 * width / w), round(top + 30.5 * height / h)
    column, row = int((x - left) / width * w), int((y - top) / height * h)
    value = int(pixels[row, column].max())
    assert 0 < value < 255
    chain = ActionChains(browser)
    chain.key_down(Keys.CONTROL)
    chain.w3c_actions.pointer_action.move_to_location(x, y)
    chain.w3c_actions.key_action.pause()
    chain.click()
    chain.key_up(Keys.CONTROL)
    chain.perform()
    expected = points((0, 0), (value, value), (255, 255))
    wait_for(lambda: page.curve_text() == expected, what=f"{page.curve_text()!r}, not {expected!r},")


def path_points(d):
    """(x, y) pairs of an M/L path as the page writes it."""
    pairs = []
    for part in d.replace("M", " ").split("L"):
        x, y = part.split()
        pairs.append((float(x), float(y)))
    return np.array(pairs)


@pytest.mark.parametrize("kind,curves", [
    ("png", ["points:0,0/0.25,0.4/0.75,0.8/1,1"]),
    ("tiff16", ["gamma:0.6", "points:0,0.1/0.5,0.3/1,1", "invert"]),
], ids=["8-bit", "16-bit per channel"])
def test_the_drawn_curve_is_the_curves_samples(browser, tmp_path, edit_server, kind, curves):
    image = make_image(tmp_path, kind)
    page = Page(browser, edit_server(image))
    page.type_curve(" ".join("-c " + shlex.quote(c) for c in curves) if len(curves) > 1 else curves[0])
    page.shown(curves)
    table = tmp_path / "samples.csv"
    run = kahost("curve", "-o", table, "--image", image, *curves)
    assert run.returncode == 0, run.stderr
    samples = np.loadtxt(table, delimiter=",", ndmin=2)
    for c in range(3):
        drawn = path_points(browser.find_element(By.CSS_SELECTOR, f"path[data-channel='{c}']").get_attribute("d"))
        levels = np.rint(drawn[:, 0] / 256 * (len(samples) - 1)).astype(int)
        assert levels[0] == 0 and levels[-1] == len(samples) - 1 and np.all(np.diff(levels) > 0)
        np.testing.assert_allclose(drawn[:, 0], levels / (len(samples) - 1) * 256, atol=6e-4)
        column = samples[:, c if samples.shape[1] > 1 else 0]
        np.testing.assert_allclose(drawn[:, 1], (1 - column[levels]) * 256, atol=6e-4)


def display(mapped):
    """The page's levels: integers to the nearest of 0 to 255, floating values over [0, 1]."""
    if mapped.dtype == np.uint16:
        return ((mapped.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)
    if mapped.dtype.kind == "f":
        return np.floor(np.clip(np.nan_to_num(mapped, nan=0.0), 0, 1) * 255 + 0.5).astype(np.uint8)
    return mapped


@pytest.mark.parametrize("kind,curves", [
    ("png", ["points:0,0/0.3,0.6/1,1"]),
    ("tiff16", ["invert", "gamma:2", "points:0,0/0.3,0.6/1,1"]),
    ("double", ["points:0,0/0.3,0.6/1,1"]),
], ids=["8-bit", "16-bit per channel", "double, mapped by the server"])
def test_the_preview_is_the_modules_mapping(browser, tmp_path, edit_server, kind, curves):
    image = make_image(tmp_path, kind)
    server = edit_server(image)
    page = Page(browser, server)
    page.type_curve(" ".join("-c " + c for c in curves) if len(curves) > 1 else curves[0])
    page.shown(curves)
    session = json.loads(server.request("GET", "/api/session")[2])
    dtype = np.uint16 if session["class"] == "uint16" else np.uint8
    raw = np.frombuffer(server.request("GET", "/api/preview")[2], "<u2" if dtype == np.uint16 else np.uint8)
    preview = tmp_path / "preview.npy"
    if session["tables"]:
        np.save(preview, raw.reshape(session["height"], session["width"], session["channels"]).astype(dtype))
    else:  # small enough to be its own preview, which the server sends as it shows it
        assert (session["width"], session["height"]) == (session["imageWidth"], session["imageHeight"])
        preview = image
        assert np.array_equal(raw.reshape(np.load(image).shape), display(np.load(image)))
    mapped = tmp_path / "mapped.npy"
    run = kahost("map", *sum((["-c", c] for c in curves), []), "-o", mapped, preview)
    assert run.returncode == 0, run.stderr
    canvas = page.canvas()
    assert np.array_equal(canvas[..., :3], display(np.load(mapped)))
    page.control("Before").click()
    wait_for(lambda: np.array_equal(page.canvas()[..., :3], display(np.load(preview))), what="the before view")


@pytest.mark.parametrize("kind,field", [
    ("jpeg", "points:0,0/0.25,0.35/0.75,0.8/1,1"),
    ("tiff16", "-c gamma:0.8 -c 'srgb-inverse|gamma:0.9|srgb' -c points:0,0.05/1,0.95"),
    ("rgba", "-c invert -c gamma:2 -c levels:0.1,0.9"),
], ids=["8-bit JPEG with EXIF", "16-bit TIFF", "RGBA PNG"])
def test_apply_writes_what_kahost_map_writes(browser, tmp_path, edit_server, kind, field):
    image = make_image(tmp_path, kind)
    output = tmp_path / ("applied" + image.suffix)
    page = Page(browser, edit_server("-o", output, image))
    page.type_curve(field)
    curves = shlex.split(field)[1::2] if field.startswith("-c") else [field]
    page.shown(curves)
    page.control("Apply").click()
    status = browser.find_element(By.ID, "status")
    wait_for(lambda: status.text == f"wrote {output}", what="Apply, " + repr(status.text))
    words = shlex.split(page.control("kahost map line").get_attribute("value"))
    assert words[:2] == ["kahost", "map"] and words[-1] == str(image)
    reference = tmp_path / ("reference" + image.suffix)
    words[words.index("-o") + 1] = str(reference)
    run = kahost(*words[1:])
    assert run.returncode == 0, run.stderr
    assert output.read_bytes() == reference.read_bytes()
    if kind == "jpeg":
        assert b"TestCam" in output.read_bytes()


def test_a_saved_cube_reads_back_in_kahost_curve(browser, tmp_path, edit_server):
    image = make_image(tmp_path, "png")
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    page = Page(browser, edit_server(image))
    page.drag((64, 128))
    expected = points((0, 0), (64, 128), (255, 255))
    page.shown([expected])
    page.control("Download .cube").click()
    saved = downloads / "curve.cube"
    wait_for(lambda: saved.exists() and not list(downloads.glob("*.crdownload")), what="the download")
    back, reference = tmp_path / "back.csv", tmp_path / "reference.csv"
    assert kahost("curve", "-o", back, saved).returncode == 0
    assert kahost("curve", "-o", reference, "--image", image, expected).returncode == 0
    assert np.array_equal(np.loadtxt(back, delimiter=","), np.loadtxt(reference, delimiter=","))


def scene():
    """A hazy landscape: sky, sun and hills, crowded into the middle levels."""
    h, w = 360, 540
    y, x = np.mgrid[0:h, 0:w] / np.array([h, w])[:, None, None]
    sky = np.stack([0.55 + 0.1 * y, 0.6 + 0.08 * y, 0.7 - 0.05 * y], axis=-1)
    sun = np.hypot(x - 0.72, y - 0.28) < 0.08
    sky[sun] = [0.8, 0.75, 0.55]
    hills = y > 0.62 + 0.08 * np.sin(x * 9) + 0.04 * np.sin(x * 23)
    sky[hills] = np.stack([0.35 + 0.1 * x, 0.45 + 0.05 * np.sin(x * 30), 0.3 + 0 * x], axis=-1)[hills]
    return (np.clip(sky, 0, 1) * 255).round().astype(np.uint8)


def test_screenshot_of_an_edit(browser, tmp_path, edit_server):
    """The page as docs/editor.md shows it: a curve lifting a hazy scene."""
    from PIL import Image
    image = tmp_path / "hazy.png"
    Image.fromarray(scene()).save(image)
    browser.set_window_size(1240, 900)
    # Named as a user in that folder would name them.
    page = Page(browser, edit_server("-o", "clear.png", "hazy.png", cwd=tmp_path))
    page.drag((110, 50))
    page.drag((160, 200))
    page.control("Log histogram").click()
    page.shown([points((0, 0), (110, 50), (160, 200), (255, 255))])
    shown = page.canvas()
    assert shown[..., :3].std() > np.asarray(Image.open(image)).std()
    try:
        browser.save_screenshot(os.environ.get("KAHOST_EDIT_SCREENSHOT", str(tmp_path / "editor.png")))
    finally:
        browser.set_window_size(1400, 1000)
