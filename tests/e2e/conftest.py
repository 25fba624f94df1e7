"""Fixtures of the end-to-end suite: `mongo` (the MongoDB stand-in) and `start_server`."""

import pytest

import harness  # also puts tests/ on sys.path, so tests can import fakes.*


def pytest_addoption(parser):
    parser.addoption("--soak", action="store_true", default=False, help="run the long load tests marked soak")


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: long load test, run only with --soak")


def pytest_collection_modifyitems(config, items):
    # The long forms are not part of an ordinary run at all: they are left out, not skipped.
    if config.getoption("--soak"):
        return
    long_forms = [item for item in items if "soak" in item.keywords]
    if long_forms:
        config.hook.pytest_deselected(items=long_forms)
        items[:] = [item for item in items if "soak" not in item.keywords]


_session = {"mongo": None}


@pytest.fixture(scope="session")
def mongo():
    """The session's MongoDB stand-in (.uri, .port, .stop(), .start(), .client(), .db(name))."""
    m = harness.MongoStandIn()
    m.start()
    _session["mongo"] = m
    yield m
    _session["mongo"] = None
    m.close()


@pytest.fixture(autouse=True)
def _mongo_restarted():
    """A test that stopped the stand-in (a fault test) gets it running again for the next."""
    yield
    m = _session["mongo"]
    if m is not None and not m.running():
        m.start()


@pytest.fixture
def start_server(request):
    """start_server(env=None, with_mongo=True, wait=True, cwd=None) -> harness.Server."""

    def get_mongo():
        m = request.getfixturevalue("mongo")
        m.start()
        return m

    factory = harness.ServerFactory(get_mongo)
    yield factory
    factory.close()


@pytest.fixture
def fake_http():
    """A fresh FakeHTTP, closed after the test."""
    from fakes.http_fake import FakeHTTP

    f = FakeHTTP()
    yield f
    f.close()
