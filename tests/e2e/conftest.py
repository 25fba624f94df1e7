"""Fixtures of the end-to-end suite: `mongo` (the MongoDB stand-in), `start_server`, the
outside services' stand-ins by name (`tmdb`, `cub`, `alloha`, `vibix`, `index`, `lookup`,
`fake_http`), and `server`, one server for a whole module.

A module whose tests share one server marks itself with what that server is wired to:

    pytestmark = pytest.mark.module_server("tmdb", env={"TMDB_ACCESS_TOKEN": TOKEN}, secrets=(TOKEN,))

    def test_popular(server, tmdb):   # tmdb: the server's stand-in, its earlier requests cleared
        ...

Elsewhere each test gets fresh stand-ins, closed after it, and starts its servers itself.
"""

import pytest

import harness  # also puts tests/ on sys.path, so tests can import fakes.*
import helpers
from fakes.alloha import FakeAlloha
from fakes.cub import FakeCub
from fakes.redapi import FakeRedAPI, FakeTitleLookup
from fakes.tmdb import FakeTMDB
from fakes.vibix import FakeVibix

# The stand-ins a test or a module's server asks for by fixture name.
STAND_INS = {
    "tmdb": FakeTMDB,
    "cub": FakeCub,
    "alloha": FakeAlloha,
    "vibix": FakeVibix,
    "index": FakeRedAPI,
    "lookup": FakeTitleLookup,
}


def pytest_addoption(parser):
    parser.addoption("--soak", action="store_true", default=False, help="run the long load tests marked soak")


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: long load test, run only with --soak")
    config.addinivalue_line(
        "markers",
        "module_server(*stand_ins, env=None, secrets=()): the module's `server` fixture, one server for "
        "the whole module wired to these stand-ins (which then live as long), with env added; "
        "nothing it prints may show a secret",
    )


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


def _module_server_mark(node):
    return node.get_closest_marker("module_server")


@pytest.fixture(scope="module")
def _module_stand_ins():
    """get(name): the module's one stand-in of that name, made on first use, closed with the module."""
    made = {}

    def get(name):
        if name not in made:
            made[name] = STAND_INS[name]()
        return made[name]

    yield get
    for fake in made.values():
        fake.close()


def _stand_in(request, name):
    """The stand-in `name` for this test: the module server's own where the module's mark names
    it (cleared of what earlier tests sent it), else a fresh one closed after the test."""
    mark = _module_server_mark(request.node)
    if mark is not None and name in mark.args:
        fake = request.getfixturevalue("_module_stand_ins")(name)
        fake.clear()
        return fake
    fake = STAND_INS[name]()
    request.addfinalizer(fake.close)
    return fake


def _stand_in_fixture(name):
    def fixture(request):
        return _stand_in(request, name)

    cls = STAND_INS[name]
    fixture.__doc__ = "The %s stand-in (%s.%s)." % (name, cls.__module__, cls.__name__)
    return pytest.fixture(name=name)(fixture)


# One fixture a stand-in, named as in STAND_INS: tmdb, cub, alloha, vibix, index, lookup.
for _name in STAND_INS:
    globals()["_fixture_" + _name] = _stand_in_fixture(_name)


@pytest.fixture(scope="module")
def server(request, mongo, _module_stand_ins):
    """One server for the whole module on the session's MongoDB stand-in, set up by the module's
    module_server mark; its stand-ins are the ones the module's tests get by name."""
    mark = _module_server_mark(request.node)
    if mark is None:
        pytest.fail("%s uses `server` without a module_server mark to say what it is wired to"
                    % request.module.__name__)
    env = {}
    for name in mark.args:
        env.update(_module_stand_ins(name).env())
    env.update(mark.kwargs.get("env") or {})
    with helpers.module_server(mongo, env) as srv:
        yield srv
        # Nothing the server printed in the whole module may show a secret.
        for secret in mark.kwargs.get("secrets", ()):
            assert secret not in srv.stdout_text()
            assert secret not in srv.stderr_text()
