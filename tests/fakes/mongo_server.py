"""A MongoDB stand-in: MockupDB speaks the wire protocol, mongomock keeps the data in memory.

    /usr/bin/python3 tests/fakes/mongo_server.py --port 27017

It answers what the C driver (libmongoc 1.23) and pymongo send to a standalone server:
the handshake, ping, buildInfo, find / getMore / killCursors, insert, update, delete,
findAndModify, createIndexes (unique indexes enforced, E11000 on a duplicate),
listIndexes, count, aggregate, listCollections, drop, dropDatabase and endSessions.
Any other command answers a command error (code 59), never a silent success.

Every request is handled on the thread of its connection, under MockupDB's server lock,
so requests of concurrent connections run one at a time against mongomock.
"""

import argparse
import datetime
import itertools
import os
import signal
import sys
import threading
import traceback

import bson
from bson.int64 import Int64
from bson.objectid import ObjectId
import mockupdb
import mongomock
from mongomock.collection import ReturnDocument

MAX_WIRE_VERSION = 13  # MongoDB 5.0; libmongoc 1.23 accepts 6 to 17
DEFAULT_BATCH = 101

# Envelope keys the driver adds to every command; they change nothing here.
ENVELOPE = {
    "$db",
    "lsid",
    "$readPreference",
    "$clusterTime",
    "txnNumber",
    "autocommit",
    "startTransaction",
    "writeConcern",
    "readConcern",
    "apiVersion",
    "apiStrict",
    "apiDeprecationErrors",
    "comment",
    "maxTimeMS",
    "bypassDocumentValidation",
    "$audit",
}


class CommandError(Exception):
    def __init__(self, code, errmsg, name=None):
        super().__init__(errmsg)
        self.code = code
        self.errmsg = errmsg
        self.name = name


class Store:
    """mongomock databases plus the open cursors."""

    def __init__(self):
        self.client = mongomock.MongoClient()
        self.cursors = {}
        self._ids = itertools.count(1 << 40)
        self.connection_ids = itertools.count(1)

    def coll(self, db, name):
        return self.client[db][name]

    def open_cursor(self, ns, docs, first_batch, single_batch=False):
        """Answer a cursor: the first batch now, the rest through getMore."""
        first = docs[:first_batch]
        rest = docs[first_batch:]
        cid = 0
        if rest and not single_batch:
            cid = next(self._ids)
            self.cursors[cid] = (ns, rest)
        return {"cursor": {"id": Int64(cid), "ns": ns, "firstBatch": first}, "ok": 1.0}


def dup_key_message(coll, db, doc=None):
    """The E11000 text MongoDB gives, naming the index whose key collides when we can tell."""
    text = "E11000 duplicate key error collection: %s.%s" % (db, coll.name)
    if doc is None:
        return text
    for name, info in coll.index_information().items():
        if not info.get("unique") and name != "_id_":
            continue
        keys = [k for k, _ in info["key"]]
        values = {}
        for k in keys:
            cur = doc
            for part in k.split("."):
                cur = cur.get(part) if isinstance(cur, dict) else None
            values[k] = cur
        if coll.count_documents(values) > 0:
            shown = ", ".join("%s: %r" % (k, v) for k, v in values.items())
            return "%s index: %s dup key: { %s }" % (text, name, shown)
    return text


def write_error(index, exc, coll, db, doc=None):
    if isinstance(exc, mongomock.DuplicateKeyError):
        return {"index": index, "code": 11000, "errmsg": dup_key_message(coll, db, doc)}
    code = getattr(exc, "code", None) or 2
    return {"index": index, "code": code, "errmsg": str(exc)}


def id_first(coll, _id):
    """Put _id first in an upserted document, where MongoDB puts it."""
    key = _id if not isinstance(_id, dict) else None
    try:
        doc = coll._store[key]
    except (KeyError, TypeError):
        return
    if next(iter(doc), None) != "_id":
        coll._store[key] = dict([("_id", doc["_id"])] + [(k, v) for k, v in doc.items() if k != "_id"])


def is_operator_update(u):
    return isinstance(u, dict) and u and all(k.startswith("$") for k in u)


class Handler:
    def __init__(self, store):
        self.store = store

    # -- the handshake and server state

    def hello(self, db, cmd, name):
        reply = {
            "helloOk": True,
            "maxBsonObjectSize": 16 * 1024 * 1024,
            "maxMessageSizeBytes": 48000000,
            "maxWriteBatchSize": 100000,
            "localTime": datetime.datetime.utcnow(),
            "logicalSessionTimeoutMinutes": 30,
            "connectionId": next(self.store.connection_ids),
            "minWireVersion": 0,
            "maxWireVersion": MAX_WIRE_VERSION,
            "readOnly": False,
            "ok": 1.0,
        }
        if name.lower() == "hello":
            reply["isWritablePrimary"] = True
        else:
            reply["ismaster"] = True
        return reply

    def ping(self, db, cmd, name):
        return {"ok": 1.0}

    def buildinfo(self, db, cmd, name):
        return {"version": "5.0.0", "versionArray": [5, 0, 0, 0], "maxBsonObjectSize": 16 * 1024 * 1024, "ok": 1.0}

    def endsessions(self, db, cmd, name):
        return {"ok": 1.0}

    # -- reads

    def find(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        kwargs = {}
        if cmd.get("sort"):
            kwargs["sort"] = list(cmd["sort"].items())
        skip = int(cmd.get("skip") or 0)
        limit = int(cmd.get("limit") or 0)
        single = bool(cmd.get("singleBatch"))
        if limit < 0:
            limit, single = -limit, True
        docs = list(coll.find(cmd.get("filter") or {}, cmd.get("projection") or None, skip=skip, limit=limit, **kwargs))
        batch = cmd.get("batchSize")
        first = int(batch) if batch else DEFAULT_BATCH
        if batch == 0:
            first = 0
        return self.store.open_cursor("%s.%s" % (db, cmd[name]), docs, first, single)

    def getmore(self, db, cmd, name):
        cid = int(cmd[name])
        if cid not in self.store.cursors:
            raise CommandError(43, "cursor id %d not found" % cid, "CursorNotFound")
        ns, rest = self.store.cursors.pop(cid)
        n = int(cmd.get("batchSize") or 0) or len(rest)
        batch, rest = rest[:n], rest[n:]
        if rest:
            self.store.cursors[cid] = (ns, rest)
        else:
            cid = 0
        return {"cursor": {"id": Int64(cid), "ns": ns, "nextBatch": batch}, "ok": 1.0}

    def killcursors(self, db, cmd, name):
        killed, missing = [], []
        for cid in cmd.get("cursors") or []:
            (killed if self.store.cursors.pop(int(cid), None) is not None else missing).append(cid)
        return {"cursorsKilled": killed, "cursorsNotFound": missing, "cursorsAlive": [], "cursorsUnknown": [], "ok": 1.0}

    def count(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        return {"n": coll.count_documents(cmd.get("query") or {}), "ok": 1.0}

    def aggregate(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        docs = list(coll.aggregate(list(cmd.get("pipeline") or [])))
        batch = (cmd.get("cursor") or {}).get("batchSize")
        return self.store.open_cursor("%s.%s" % (db, cmd[name]), docs, int(batch) if batch else DEFAULT_BATCH)

    def listcollections(self, db, cmd, name):
        names = self.store.client[db].list_collection_names()
        docs = [{"name": n, "type": "collection", "options": {}, "info": {"readOnly": False}} for n in sorted(names)]
        flt = cmd.get("filter") or {}
        if "name" in flt:
            docs = [d for d in docs if d["name"] == flt["name"]]
        if cmd.get("nameOnly"):
            docs = [{"name": d["name"], "type": d["type"]} for d in docs]
        return self.store.open_cursor("%s.$cmd.listCollections" % db, docs, DEFAULT_BATCH)

    def listindexes(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        docs = []
        for iname, info in coll.index_information().items():
            d = {"v": 2, "key": dict(info["key"]), "name": iname}
            if info.get("unique"):
                d["unique"] = True
            docs.append(d)
        return self.store.open_cursor("%s.%s" % (db, cmd[name]), docs, DEFAULT_BATCH)

    # -- writes

    def insert(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        ordered = cmd.get("ordered", True)
        n, errors = 0, []
        for i, doc in enumerate(cmd.get("documents") or []):
            try:
                coll.insert_one(doc)
                n += 1
            except (mongomock.WriteError, mongomock.OperationFailure) as exc:
                errors.append(write_error(i, exc, coll, db, doc))
                if ordered:
                    break
        reply = {"n": n, "ok": 1.0}
        if errors:
            reply["writeErrors"] = errors
        return reply

    def update(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        ordered = cmd.get("ordered", True)
        n = modified = 0
        upserted, errors = [], []
        for i, st in enumerate(cmd.get("updates") or []):
            q, u = st.get("q") or {}, st.get("u")
            upsert, multi = bool(st.get("upsert")), bool(st.get("multi"))
            try:
                if isinstance(u, list):
                    raise CommandError(9, "update pipelines are not supported by this stand-in")
                if is_operator_update(u):
                    res = (coll.update_many if multi else coll.update_one)(q, u, upsert=upsert)
                else:
                    if multi:
                        raise CommandError(9, "multi update is not supported with a replacement document")
                    res = coll.replace_one(q, u, upsert=upsert)
                if res.upserted_id is not None:
                    id_first(coll, res.upserted_id)
                    upserted.append({"index": i, "_id": res.upserted_id})
                    n += 1
                else:
                    n += res.matched_count
                    modified += res.modified_count
            except CommandError as exc:
                errors.append({"index": i, "code": exc.code, "errmsg": exc.errmsg})
            except (mongomock.WriteError, mongomock.OperationFailure, ValueError) as exc:
                errors.append(write_error(i, exc, coll, db))
            if errors and ordered:
                break
        reply = {"n": n, "nModified": modified, "ok": 1.0}
        if upserted:
            reply["upserted"] = upserted
        if errors:
            reply["writeErrors"] = errors
        return reply

    def delete(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        n = 0
        for st in cmd.get("deletes") or []:
            q = st.get("q") or {}
            if int(st.get("limit") or 0) == 1:
                n += coll.delete_one(q).deleted_count
            else:
                n += coll.delete_many(q).deleted_count
        return {"n": n, "ok": 1.0}

    def findandmodify(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        query = cmd.get("query") or {}
        sort = list(cmd["sort"].items()) if cmd.get("sort") else None
        fields = cmd.get("fields") or None
        new = bool(cmd.get("new"))
        upsert = bool(cmd.get("upsert"))
        before = coll.find_one(query, sort=sort)
        last = {"n": 0, "updatedExisting": False}
        try:
            if cmd.get("remove"):
                value = coll.find_one_and_delete(query, projection=fields, sort=sort)
                last = {"n": 1 if value is not None else 0}
                return {"lastErrorObject": last, "value": value, "ok": 1.0}
            u = cmd.get("update")
            if u is None:
                raise CommandError(9, "Either an update or remove=true must be specified", "FailedToParse")
            ret = ReturnDocument.AFTER if (new or (before is None and upsert)) else ReturnDocument.BEFORE
            op = coll.find_one_and_update if is_operator_update(u) else coll.find_one_and_replace
            value = op(query, u, projection=None, sort=sort, upsert=upsert, return_document=ret)
        except (mongomock.WriteError, mongomock.OperationFailure) as exc:
            if isinstance(exc, mongomock.DuplicateKeyError):
                raise CommandError(11000, dup_key_message(coll, db), "DuplicateKey")
            raise CommandError(getattr(exc, "code", None) or 2, str(exc))
        if before is not None:
            last = {"n": 1, "updatedExisting": True}
        elif value is not None:
            id_first(coll, value["_id"])
            value = coll.find_one({"_id": value["_id"]})
            last = {"n": 1, "updatedExisting": False, "upserted": value["_id"]}
            if not new:
                value = None
        if value is not None and fields:
            value = coll.find_one({"_id": value["_id"]}, fields) if new else _project(value, fields)
        return {"lastErrorObject": last, "value": value, "ok": 1.0}

    def createindexes(self, db, cmd, name):
        coll = self.store.coll(db, cmd[name])
        existing = coll.index_information()
        before = len(existing) or 1
        created_coll = cmd[name] not in self.store.client[db].list_collection_names()
        for spec in cmd.get("indexes") or []:
            keys = list(spec["key"].items())
            iname = spec.get("name") or "_".join("%s_%s" % (k, v) for k, v in keys)
            unique = bool(spec.get("unique"))
            if iname in existing:
                old = existing[iname]
                if list(old["key"]) != keys or bool(old.get("unique")) != unique:
                    raise CommandError(
                        86, "An existing index has the same name as the requested index", "IndexKeySpecsConflict"
                    )
                continue
            try:
                coll.create_index(keys, unique=unique, name=iname)
            except mongomock.DuplicateKeyError:
                raise CommandError(11000, dup_key_message(coll, db), "DuplicateKey")
        after = len(coll.index_information())
        return {
            "createdCollectionAutomatically": created_coll,
            "numIndexesBefore": before,
            "numIndexesAfter": after,
            "ok": 1.0,
        }

    def drop(self, db, cmd, name):
        if cmd[name] not in self.store.client[db].list_collection_names():
            raise CommandError(26, "ns not found", "NamespaceNotFound")
        self.store.client[db].drop_collection(cmd[name])
        return {"ns": "%s.%s" % (db, cmd[name]), "nIndexesWas": 1, "ok": 1.0}

    def dropdatabase(self, db, cmd, name):
        self.store.client.drop_database(db)
        return {"dropped": db, "ok": 1.0}

    COMMANDS = {
        "hello": hello,
        "ismaster": hello,
        "ping": ping,
        "buildinfo": buildinfo,
        "endsessions": endsessions,
        "find": find,
        "getmore": getmore,
        "killcursors": killcursors,
        "count": count,
        "aggregate": aggregate,
        "listcollections": listcollections,
        "listindexes": listindexes,
        "insert": insert,
        "update": update,
        "delete": delete,
        "findandmodify": findandmodify,
        "createindexes": createindexes,
        "drop": drop,
        "dropdatabase": dropdatabase,
    }

    def run(self, db, cmd):
        if not cmd:
            raise CommandError(59, "no such command: ''", "CommandNotFound")
        name = next(iter(cmd))
        fn = self.COMMANDS.get(name.lower())
        if fn is None:
            raise CommandError(59, "no such command: '%s'" % name, "CommandNotFound")
        return fn(self, db, cmd, name)


def _project(doc, fields):
    include = {k for k, v in fields.items() if v}
    if include:
        out = {k: doc[k] for k in doc if k in include or (k == "_id" and fields.get("_id", 1))}
    else:
        out = {k: v for k, v in doc.items() if k not in fields}
    return out


def command_of(request):
    """The command document of a request without the driver's envelope, and its database."""
    doc = dict(request.doc)
    if isinstance(request, mockupdb.OpMsg):
        db = doc.get("$db") or request.namespace
    else:
        db = (request.namespace or "admin").split(".", 1)[0]
        if "$query" in doc:
            doc = dict(doc["$query"])
        elif "query" in doc and len(doc) <= 3 and "$readPreference" in doc:
            doc = dict(doc["query"])
    cmd = {k: v for k, v in doc.items() if k not in ENVELOPE}
    return db, cmd


def make_responder(store):
    handler = Handler(store)

    def respond(request):
        try:
            if not isinstance(request, (mockupdb.OpMsg, mockupdb.Command)):
                # Legacy opcodes: the drivers we serve never send them to a 3.6+ server.
                if isinstance(request, mockupdb.OpQuery):
                    request.fail("legacy OP_QUERY on a collection is not supported")
                return True
            db, cmd = command_of(request)
            try:
                reply = handler.run(db, cmd)
            except CommandError as exc:
                reply = {"ok": 0.0, "errmsg": exc.errmsg, "code": exc.code}
                if exc.name:
                    reply["codeName"] = exc.name
            except Exception as exc:  # a fault of the stand-in itself: say so, don't hang
                traceback.print_exc()
                reply = {"ok": 0.0, "errmsg": "stand-in failure: %s" % exc, "code": 1}
            if isinstance(request, mockupdb.OpMsg) and request.flags & mockupdb.OP_MSG_FLAGS["moreToCome"]:
                return True  # unacknowledged write: no answer
            request.replies(reply)
        except OSError:
            pass  # the client went away
        return True

    return respond


def serve(port):
    store = Store()
    server = mockupdb.MockupDB(port=port, request_timeout=10**9)
    server.autoresponds(make_responder(store))
    bound = server.run()
    print("mongo stand-in listening on 127.0.0.1:%d" % bound, flush=True)
    return server, bound


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    serve(args.port)
    while not done.wait(3600):
        pass
    sys.stdout.flush()
    os._exit(0)  # connection threads are daemons; no need to wait for them


if __name__ == "__main__":
    main()
