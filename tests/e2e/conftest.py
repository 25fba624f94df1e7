"""Fixtures of the end-to-end suite: `mongo` (the MongoDB stand-in) and `start_server`."""

import pytest

import harness  # also puts tests/ on sys.path, so tests can import fakes.*


def pytest_addoption(parser):
    parser.addoption("--soak", action="store_true", default=False, help="run the long load tests marked soak")


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: long load test, run only with --soak")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--soak"):
        return
    skip = pytest.mark.skip(reason="soak test: run with --soak")
    for item in items:
        if "soak" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def _mongo_process():
    m = harness.MongoStandIn()
    m.start()
    yield m
    m.close()


@pytest.fixture
def mongo(_mongo_process):
    """The session's MongoDB stand-in (.uri, .port, .stop(), .start(), .client(), .db(name)).

    A test that stopped it gets it restarted here before the next test uses it.
    """
    _mongo_process.start()
    return _mongo_process


@pytest.fixture
def start_server(request):
    """start_server(env=None, with_mongo=True, wait=True, cwd=None) -> harness.Server."""

    def get_mongo():
        m = request.getfixturevalue("_mongo_process")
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
