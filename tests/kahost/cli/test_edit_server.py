"""kahost edit's server over plain HTTP: who may ask it anything, what it
refuses before it starts, how it stops, and that what it writes and hands
out is what kahost map and kahost curve write."""

import json
import signal

import numpy as np
import pytest

from conftest import kahost, make_image

CSP = "default-src 'self'; frame-ancestors 'none'"
OTHER_TOKEN = "0" * 64


@pytest.fixture
def server(tmp_path, edit_server):
    return edit_server(make_image(tmp_path, "png"))


# (what, method, path, request keywords, status)
SECURITY = [
    ("the page with its token", "GET", "/?token={token}", {"token": False}, 200),
    ("a page file by the cookie the page set", "GET", "/editor.js", {"token": False, "cookie": True}, 200),
    ("the API with its token", "GET", "/api/session", {}, 200),
    ("Host localhost", "GET", "/api/session", {"host": "localhost:{port}"}, 200),
    ("Host [::1]", "GET", "/api/session", {"host": "[::1]:{port}"}, 200),
    ("no token", "GET", "/api/session", {"token": False}, 403),
    ("another token", "GET", "/api/session", {"token": OTHER_TOKEN}, 403),
    ("the token a byte short", "GET", "/api/session", {"token": "{token_short}"}, 403),
    ("the page with another token", "GET", "/?token=" + OTHER_TOKEN, {"token": False}, 403),
    ("the token in the address, not the header, for the API", "GET", "/api/session?token={token}",
     {"token": False}, 403),
    ("a foreign Host", "GET", "/api/session", {"host": "attacker.example:{port}"}, 403),
    ("Host without the port", "GET", "/api/session", {"host": "127.0.0.1"}, 403),
    ("Host on another port", "GET", "/api/session", {"host": "127.0.0.1:1"}, 403),
    ("a foreign Origin", "POST", "/api/curves", {"body": {"curves": ["gamma:2"]}, "origin": "http://attacker.example"},
     403),
    ("no Origin on a change", "POST", "/api/apply", {"body": {"curves": ["gamma:2"]}, "origin": False}, 403),
    ("the page's Origin", "POST", "/api/curves", {"body": {"curves": ["gamma:2"]}}, 200),
    ("a path outside the table", "GET", "/../../etc/passwd", {}, 404),
    ("a folder of the page's files", "GET", "/editor/index.html", {}, 404),
    ("an oversized body", "POST", "/api/curves", {"body": "x" * (2 << 20)}, 413),
]


@pytest.mark.parametrize("what,method,path,keywords,status", SECURITY, ids=[case[0] for case in SECURITY])
def test_every_request_is_checked(server, what, method, path, keywords, status):
    names = {"token": server.token, "port": server.port, "token_short": server.token[:-1]}
    keywords = dict(keywords)
    if keywords.pop("cookie", False):
        keywords["headers"] = {"Cookie": f"kahost_edit_{server.port}={server.token}"}
    for key in ("token", "host"):
        if isinstance(keywords.get(key), str):
            keywords[key] = keywords[key].format(**names)
    got, headers, _ = server.request(method, path.format(**names), keywords.pop("body", None), **keywords)
    assert got == status
    assert headers.get("Content-Security-Policy") == CSP


@pytest.mark.parametrize("method,path,body", [
    ("GET", "/api/session", None),
    ("POST", "/api/region", {"x": 32, "y": 24, "curves": ["gamma:2"]}),
], ids=["session", "region"])
def test_replies_go_out_uncompressed_to_a_browser_that_accepts_brotli(server, method, path, body):
    # Chromium's Accept-Encoding: brotli at its slowest setting took five
    # seconds for a large image's 1:1 region.
    status, headers, reply = server.request(method, path, body, headers={"Accept-Encoding": "gzip, deflate, br"})
    assert status == 200 and "Content-Encoding" not in headers, headers
    assert json.loads(reply)


def test_it_listens_on_127_0_0_1_only(server):
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                local, state = line.split()[1], line.split()[3]
                address, port = local.split(":")
                if state == "0A" and int(port, 16) == server.port:
                    listening.append(address)
    assert listening == ["0100007F"]


@pytest.mark.parametrize("content", [b"", b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0", b"not an image at all\n"],
                         ids=["empty", "cut short", "text"])
def test_a_damaged_image_is_refused_as_kahost_call_refuses_it(tmp_path, content):
    image = tmp_path / "bad.png"
    image.write_bytes(content)
    edit = kahost("edit", "--no-browser", "-o", tmp_path / "out.png", image)
    call = kahost("call", "tonelut", image, "gamma:2")
    assert (edit.returncode, edit.stderr) == (call.returncode, call.stderr)
    assert edit.returncode == 2 and edit.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.png"]


@pytest.mark.parametrize("args,message", [
    (["-c", "points:0,0/0.5"], "expected points:X,Y"),
    (["-c", "gamma:2", "-c", "invert"], "2 curves given for 3 colour channels"),
    (["-o", "{image}"], "{image}"),
    (["--port", "0"], "--port"),
], ids=["curve", "curve count", "output over the image", "port"])
def test_start_up_refusals(tmp_path, args, message):
    image = make_image(tmp_path, "png")
    run = kahost("edit", "--no-browser", *[a.format(image=image) for a in args], image)
    assert run.returncode == 2 and run.stdout == ""
    assert message.format(image=image) in run.stderr


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGTERM, "quit"], ids=["ctrl-c", "sigterm", "quit"])
def test_stopping_leaves_no_process_and_no_file(tmp_path, edit_server, how):
    image = make_image(tmp_path, "png")
    server = edit_server("-o", tmp_path / "out.png", image, cwd=tmp_path)
    status, _, _ = server.request("POST", "/api/curves", {"curves": ["gamma:0.5"]})
    assert status == 200
    assert server.stop(how) == 0
    assert server.process.poll() == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ramp.png"]


def test_curve_errors_come_in_the_parsers_words(server):
    status, _, body = server.request("POST", "/api/curves", {"curves": ["points:0,0/0.5,2/1,1"]})
    check = kahost("curve", "points:0,0/0.5,2/1,1")
    assert status == 400
    assert "kahost: " + json.loads(body)["error"] == check.stderr.strip()


def test_without_output_apply_is_refused_and_writes_nothing(tmp_path, server):
    status, _, body = server.request("GET", "/api/session")
    assert json.loads(body)["applyRefusal"]
    status, _, body = server.request("POST", "/api/apply", {"curves": ["gamma:0.5"]})
    assert status == 400 and "-o OUTPUT" in json.loads(body)["error"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ramp.png"]


@pytest.mark.parametrize("curves", [["gamma:0.5"], ["equalize"], ["invert", "gamma:2", "points:0,0/0.3,0.6/1,1"]],
                         ids=["one", "made from the image", "one per channel"])
@pytest.mark.parametrize("format", ["cube", "csv", "npy"])
def test_downloads_are_what_kahost_curve_writes(tmp_path, server, curves, format):
    status, headers, body = server.request("POST", "/api/download", {"curves": curves, "format": format})
    assert status == 200
    reference = tmp_path / f"reference.{format}"
    written = kahost("curve", "-o", reference, "--image", tmp_path / "ramp.png", *curves)
    assert written.returncode == 0, written.stderr
    assert body == reference.read_bytes()


def test_table_is_the_modules_mapping_of_every_level(tmp_path, server):
    curves = ["invert", "gamma:2", "points:0,0/0.3,0.6/1,1"]
    status, _, body = server.request("POST", "/api/curves", {"curves": curves})
    assert status == 200
    import base64
    tables = [np.frombuffer(base64.b64decode(c["table"]), np.uint8) for c in json.loads(body)["channels"]]
    ramp = tmp_path / "ramp.npy"
    np.save(ramp, np.repeat(np.arange(256, dtype=np.uint8)[:, None, None], 3, axis=2))
    mapped = tmp_path / "mapped.npy"
    run = kahost("map", *sum((["-c", c] for c in curves), []), "-o", mapped, ramp)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(np.stack(tables, axis=-1), np.load(mapped)[:, 0, :])


def test_bits_apply_as_kahost_map_bits(tmp_path, edit_server):
    """--bits 12: the curves are defined on the low 12 bits, as map's are."""
    data = tmp_path / "data.npy"
    np.save(data, (np.arange(40 * 56 * 3).reshape(40, 56, 3) * 7 % 4096).astype(np.uint16))
    image = tmp_path / "data.tif"
    assert kahost("map", "-c", "linear:0,1", "-o", image, data).returncode == 0
    output, reference = tmp_path / "applied.tif", tmp_path / "reference.tif"
    server = edit_server("--bits", "12", "-o", output, image)
    curves = ["gamma:0.5", "invert", "points:0,0/0.5,0.7/1,1"]
    status, _, body = server.request("POST", "/api/apply", {"curves": curves})
    assert status == 200, body
    run = kahost("map", "--bits", "12", *sum((["-c", c] for c in curves), []), "-o", reference, image)
    assert run.returncode == 0, run.stderr
    assert output.read_bytes() == reference.read_bytes()
