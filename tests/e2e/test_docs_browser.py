"""The API-reference page of GET / in headless Chromium (browser_page.js with playwright-core):
the viewer script, answered from its npm package at the version the page pins, renders the
document's title and its tag groups; the page's specUrl follows the forwarding headers."""

import json
import os
import re
import shutil
import subprocess

import pytest
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "browser_page.js")
VIEWER = os.path.join(HERE, "node_modules", "@scalar", "api-reference")


def chromium():
    return os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


def render(url, headers=None):
    """Runs browser_page.js on url; returns its report."""
    assert os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")), (
        "playwright-core is not installed: run `npm ci` in tests/e2e")
    assert chromium(), "no chromium on PATH: run scripts/setup"
    cmd = ["node", SCRIPT, url]
    for name, value in (headers or {}).items():
        cmd += ["--header", "%s: %s" % (name, value)]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=180, cwd=HERE)
    assert p.returncode == 0, p.stdout + p.stderr
    return json.loads(p.stdout)


def document_tags(doc):
    """The document's tags: its tag list, then those its operations name, each once."""
    names = [t["name"] for t in doc.get("tags", [])]
    for item in doc["paths"].values():
        for op in item.values():
            names += op.get("tags", [])
    return list(dict.fromkeys(names))


@pytest.fixture
def srv(start_server):
    return start_server()


def test_viewer_pin_matches_the_package(srv):
    page = requests.get(srv.url + "/", timeout=30).text
    src = re.search(r'<script src="([^"]+)"></script>', page).group(1)
    m = re.fullmatch(r"https://[^/]+/npm/@scalar/api-reference@([^/]+)/(dist/browser/standalone\.js)", src)
    assert m, src
    with open(os.path.join(HERE, "package.json")) as f:
        pinned = json.load(f)["devDependencies"]["@scalar/api-reference"]
    with open(os.path.join(VIEWER, "package.json")) as f:
        installed = json.load(f)["version"]
    assert m.group(1) == pinned == installed
    assert os.path.isfile(os.path.join(VIEWER, m.group(2)))


def test_page_renders_the_title_and_every_tag_group(srv):
    doc = requests.get(srv.url + "/openapi.json", timeout=30).json()
    tags = document_tags(doc)
    assert len(tags) > 1, tags

    got = render(srv.url + "/")
    assert got["viewer"] is not None and got["viewer"]["file"] == "dist/browser/standalone.js", got
    assert got["title"] == doc["info"]["title"], got
    assert got["pageErrors"] == [], got["pageErrors"]
    groups = got["tagGroups"]
    assert len(groups) == len(set(groups)), groups
    # One group per tag and, for the schemas, the viewer's "Models"; an operation without a
    # tag would add a group of its own.
    assert set(groups) - {"Models"} == set(tags), groups
    assert ("Models" in groups) == bool(doc["components"]["schemas"]), groups


@pytest.mark.parametrize(
    "headers,base",
    [
        ({}, None),
        ({"X-Forwarded-Proto": "https", "X-Forwarded-Host": "api.example"}, "https://api.example"),
        ({"Forwarded": 'proto=https;host="docs.example:8443"'}, "https://docs.example:8443"),
    ],
)
def test_spec_url_in_the_browser_follows_forwarding_headers(srv, headers, base):
    if base is None:
        base = srv.url
    title = requests.get(srv.url + "/openapi.json", timeout=30).json()["info"]["title"]
    got = render(srv.url + "/", headers)
    assert got["specUrl"] == base + "/openapi.json", got
    # The page carries the document itself, so it renders behind a proxy too.
    assert got["title"] == title, got
