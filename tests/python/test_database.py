"""The Database class: its methods and their signatures and docstrings,
opening, paths, snapshots, compaction, collections, schema versions and rows,
the engine's errors as exceptions, the poisoned lock and threads."""
import inspect
import json
import os
import pathlib
import threading

import pytest

from conftest import USERS_FIELDS, USERS_INDEXES, field, fields_json

import velmo

METHODS = [
    "open", "path", "register_collection", "collection_names", "collection", "insert", "delete",
    "register_schema_version", "plan_schema_version", "backfill_top_level_field",
    "rebuild_indexes", "get", "open_in_memory", "open_snapshot_bytes", "snapshot_bytes",
    "compact_to", "compact", "transaction",
]

SIGNATURES = {
    "open": "(path)",
    "path": "($self)",
    "register_collection": "($self, name, fields_json, primary_field, indexes_json=None)",
    "collection_names": "($self)",
    "collection": "($self, name)",
    "insert": "($self, collection_name, row)",
    "delete": "($self, collection_name, pk)",
    "register_schema_version":
        "($self, collection_name, fields_json, indexes_json=None, force=False)",
    "plan_schema_version": "($self, collection_name, fields_json, indexes_json=None)",
    "backfill_top_level_field": "($self, collection_name, field, value)",
    "rebuild_indexes": "($self, collection_name)",
    "get": "($self, collection_name, pk)",
    "open_in_memory": "()",
    "open_snapshot_bytes": "(data)",
    "snapshot_bytes": "($self)",
    "compact_to": "($self, dest_path)",
    "compact": "($self)",
    "transaction": "($self)",
}

ONE_LINE_DOCS = {
    "collection_names": "Return all collection names in sorted order.",
    "collection": "Return a collection handle for building queries.",
    "compact_to": "Rewrite the database file into a compacted image at `dest_path`.",
    "compact": "Compact this database in place (rewrites the file).",
    "transaction": "Return a context manager for a multi-write transaction (commits on success, "
                   "rolls back on exception).",
    "plan_schema_version":
        "Plan a schema version bump and return a JSON-like dict describing required steps.",
    "rebuild_indexes": "Rebuild index entries for a collection based on the latest rows.",
    "backfill_top_level_field": "Backfill a missing top-level field with a fixed value for all rows.",
    "delete": "Delete the latest row for a primary key (no-op if absent).",
}

LONG_DOCS = {
    "open": [
        "Open or create an on-disk database at the given path.",
        "",
        "Args:",
        "    path (str): Filesystem path to the Velmo file (created if it does not exist).",
        "",
        "Returns:",
        "    Database: Handle backed by a file store.",
        "",
        "Raises:",
        "    OSError: File open/create or I/O failures from the engine.",
        "    ValueError: Invalid or unsupported on-disk format.",
        "    RuntimeError: Engine reports an unimplemented code path.",
    ],
    "path": [
        "Return the path string for this database.",
        "",
        'For in-memory databases this is ``":memory:"`` (see ``open_in_memory``).',
    ],
    "open_in_memory": [
        'Create a new empty in-memory database (``VecStore``; path ``":memory:"``).',
        "",
        "Returns:",
        "    Database: In-memory handle; use ``snapshot_bytes`` / ``open_snapshot_bytes`` to "
        "serialize.",
        "",
        "Raises:",
        "    OSError / RuntimeError: If the engine fails to initialize.",
    ],
    "open_snapshot_bytes": [
        "Restore an in-memory database from bytes produced by ``snapshot_bytes``.",
        "",
        "Args:",
        "    data (bytes): Full database image (same layout as a file).",
        "",
        "Returns:",
        "    Database: In-memory handle ready for reads and writes.",
    ],
    "snapshot_bytes": [
        "Serialize an in-memory database to bytes (not supported for on-disk databases).",
        "",
        "Returns:",
        "    bytes: Copy of the full store image.",
        "",
        "Raises:",
        "    ValueError: If this database is file-backed (only in-memory images can be "
        "snapshotted here).",
        "    OSError / RuntimeError: Engine errors when reading the buffer.",
    ],
    "register_schema_version": [
        "Register a new schema version for an existing collection.",
        "",
        "Returns the new schema version number.",
    ],
    "register_collection": [
        "Register a new collection at schema version 1.",
        "",
        "Args:",
        "    name (str): Collection name (trimmed; must be unique).",
        "    fields_json (str): JSON array of field objects, e.g.",
        '        ``[{"path": ["title"], "type": "string"}, ...]``. See the package README for '
        "the v1 shape.",
        "    primary_field (str): Top-level field name used as the primary key.",
        "    indexes_json (str | None): Optional JSON array of index objects",
        '        ``[{"name": "...", "path": ["field"], "kind": "unique"|"index"|"non_unique"}, '
        "...]``.",
        "        Each ``path`` must match a field in ``fields_json``; only scalar (or optional "
        "scalar)",
        "        fields may be indexed.",
        "",
        "Returns:",
        "    tuple[int, int]: ``(collection_id, schema_version)`` (both ``1`` for a new "
        "collection).",
        "",
        "Raises:",
        "    ValueError: Invalid JSON or schema rules (including unknown types for unsupported "
        "shapes).",
        "    OSError / RuntimeError: Mapped from engine errors where applicable.",
    ],
    "insert": [
        "Insert or replace one row (all top-level fields required per schema).",
        "",
        "Args:",
        "    collection_name (str): Registered collection name.",
        "    row (dict): Maps field name strings to Python values; must include the primary key.",
        "",
        "Raises:",
        "    ValueError: Unknown field, wrong Python type for schema, or missing required field.",
    ],
    "get": [
        "Fetch the latest row for a primary key, or ``None`` if absent.",
        "",
        "Args:",
        "    collection_name (str): Registered collection name.",
        "    pk: Primary-key value compatible with the schema type (e.g. ``str`` for ``string``).",
        "",
        "Returns:",
        "    dict | None: Row as a ``dict`` of field names to Python values, or ``None``.",
        "",
        "Raises:",
        "    ValueError: Unknown collection, missing primary in schema, type mismatch, or "
        "unsupported type.",
    ],
}


def test_method_table_order():
    public = [n for n in vars(velmo.Database) if not n.startswith("_")]
    assert public == METHODS


@pytest.mark.parametrize("name", METHODS)
def test_text_signature(name):
    assert getattr(velmo.Database, name).__text_signature__ == SIGNATURES[name]


@pytest.mark.parametrize("name", ONE_LINE_DOCS)
def test_one_line_docstrings(name):
    assert getattr(velmo.Database, name).__doc__ == ONE_LINE_DOCS[name]


@pytest.mark.parametrize("name", LONG_DOCS)
def test_long_docstrings(name):
    lines = getattr(velmo.Database, name).__doc__.split("\n")
    if name in ("insert", "get"):
        last = lines.pop()
        assert last.startswith("    ") and "OSError / RuntimeError" in last and "C++" in last
    assert lines == LONG_DOCS[name]


def test_static_and_instance_methods():
    assert isinstance(inspect.getattr_static(velmo.Database, "open"), staticmethod)
    assert not isinstance(inspect.getattr_static(velmo.Database, "get"), staticmethod)
    assert str(inspect.signature(velmo.Database.open)) == "(path)"
    db = velmo.Database.open_in_memory()
    assert str(inspect.signature(db.get)) == "(collection_name, pk)"


# ---- Opening and paths ----

def test_path_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert velmo.Database.open("x.db").path() == "x.db"
    assert (tmp_path / "x.db").exists()
    assert velmo.Database.open_in_memory().path() == ":memory:"


def test_open_refuses_a_path_object(tmp_path):
    with pytest.raises(TypeError, match="'path'"):
        velmo.Database.open(pathlib.Path(tmp_path / "a.db"))


@pytest.mark.parametrize("where", ["open", "compact_to"])
def test_path_with_nul_is_refused_before_anything_is_opened(tmp_path, where):
    target = str(tmp_path / "a.db") + "\x00.tail"
    with pytest.raises(ValueError, match="^embedded null byte$"):
        if where == "open":
            velmo.Database.open(target)
        else:
            velmo.Database.open(str(tmp_path / "b.db")).compact_to(target)
    assert not (tmp_path / "a.db").exists()


# compact_to refuses an empty destination with the error of an open of an
# empty path, in the form of its other i/o errors.
@pytest.mark.parametrize("where, error, prefix", [
    ("open", OSError, ""),
    ("compact_to", ValueError, "i/o error: "),
])
def test_an_empty_path_is_refused_before_anything_is_looked_at(tmp_path, monkeypatch, where, error,
                                                                prefix):
    db = velmo.Database.open(str(tmp_path / "b.db"))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as caught:
        if where == "open":
            velmo.Database.open("")
        else:
            db.compact_to("")
    assert str(caught.value) == prefix + "Invalid argument (os error 22)"
    assert os.listdir(tmp_path) == ["b.db"]


def test_open_failure_is_os_error(tmp_path):
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        velmo.Database.open(str(tmp_path / "missing" / "a.db"))


def test_open_damaged_file_is_value_error(tmp_path):
    path = tmp_path / "bad.db"
    path.write_bytes(b"NOPE" + b"\x00" * 9000)
    with pytest.raises(ValueError):
        velmo.Database.open(str(path))


# ---- Collections ----

def test_collection_names(mem):
    assert mem.collection_names() == []
    for name in ("b", "a", "B", "  c  "):
        mem.register_collection(name, fields_json(field("id", "int64")), "id")
    assert mem.collection_names() == ["B", "a", "b", "c"]


def test_register_collection_ids_and_versions(mem):
    f = fields_json(field("id", "int64"))
    assert mem.register_collection("one", f, "id") == (1, 1)
    assert mem.register_collection("two", f, "id", "   ") == (2, 1)


def test_collection_name_with_nul_is_kept_whole(mem):
    f = fields_json(field("id", "int64"))
    mem.register_collection("a\x00b", f, "id")
    assert mem.collection_names() == ["a\x00b"]
    mem.insert("a\x00b", {"id": 1})
    assert mem.get("a\x00b", 1) == {"id": 1}
    with pytest.raises(ValueError, match='^unknown collection name "a"$'):
        mem.get("a", 1)


def test_collection_handle(users):
    assert isinstance(users.collection("  users "), velmo.Collection)
    with pytest.raises(ValueError, match='^unknown collection name "nope"$'):
        users.collection(" nope ")
    with pytest.raises(TypeError, match="'name'"):
        users.collection(1)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda db: db.register_collection(1, "[]", "id"), "name"),
        (lambda db: db.register_collection("c", None, "id"), "fields_json"),
        (lambda db: db.register_collection("c", "[]", b"id"), "primary_field"),
        (lambda db: db.register_collection("c", "[]", "id", 5), "indexes_json"),
        (lambda db: db.register_schema_version(1, "[]"), "collection_name"),
        (lambda db: db.register_schema_version("users", USERS_FIELDS, None, 1), "force"),
        (lambda db: db.register_schema_version("users", USERS_FIELDS, force=None), "force"),
        (lambda db: db.plan_schema_version("users", USERS_FIELDS, b"[]"), "indexes_json"),
        (lambda db: db.rebuild_indexes(None), "collection_name"),
        (lambda db: db.backfill_top_level_field("users", 1, 2), "field"),
        (lambda db: db.insert("users", [("id", 1)]), "row"),
        (lambda db: db.insert("nope", [("id", 1)]), "row"),
        (lambda db: db.get(b"users", 1), "collection_name"),
        (lambda db: db.delete(None, 1), "collection_name"),
        (lambda db: db.compact_to(1), "dest_path"),
        (lambda db: velmo.Database.open_snapshot_bytes(bytearray(b"")), "data"),
        (lambda db: velmo.Database.open_snapshot_bytes(memoryview(b"")), "data"),
    ],
)
def test_argument_type_errors_name_the_argument(users, call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(users)


def test_missing_arguments(users):
    with pytest.raises(TypeError, match="missing 1 required argument: 'pk'"):
        users.get("users")
    with pytest.raises(TypeError, match="unexpected keyword argument 'key'"):
        users.get("users", key=1)


def test_schema_json_error_comes_before_unknown_collection(mem):
    with pytest.raises(ValueError, match="^fields_json must be a JSON array$"):
        mem.register_schema_version("nope", "{}")
    with pytest.raises(ValueError, match='^unknown collection name "nope"$'):
        mem.register_schema_version("nope", "[]")


# ---- Schema versions ----

WITH_SCORE = fields_json(field("id", "int64"), field("email", "string"),
                         field("age", {"optional": "int64"}), field("score", "int64"))


def test_plan_schema_version(users):
    reason = 'new required field ["score"] needs backfill'
    plan = users.plan_schema_version("users", WITH_SCORE, USERS_INDEXES)
    assert plan == {"change": "needs_migration", "reason": reason,
                    "steps": ["backfill_top_level_field:" + reason]}
    assert list(plan) == ["change", "reason", "steps"]

    more_indexes = json.dumps(json.loads(USERS_INDEXES) + [
        {"name": "by_age", "path": ["age"], "kind": "unique"}])
    plan = users.plan_schema_version("users", USERS_FIELDS, more_indexes)
    assert plan["change"] == "needs_migration" and plan["steps"] == ["rebuild_indexes"]

    plan = users.plan_schema_version("users", USERS_FIELDS, USERS_INDEXES)
    assert plan == {"change": "safe", "steps": []} and list(plan) == ["change", "steps"]

    plan = users.plan_schema_version("users", fields_json(field("id", "string")))
    assert plan["change"] == "breaking" and plan["steps"] == []


def test_register_schema_version(users):
    users.insert("users", {"id": 1, "email": "a@x"})
    with pytest.raises(ValueError, match="^migration required: "):
        users.register_schema_version("users", WITH_SCORE, USERS_INDEXES)
    with pytest.raises(ValueError, match="^incompatible schema change: "):
        users.register_schema_version("users", fields_json(field("id", "string")))
    with_name = fields_json(field("id", "int64"), field("email", "string"),
                            field("age", {"optional": "int64"}),
                            field("name", {"optional": "string"}))
    assert users.register_schema_version("users", with_name, USERS_INDEXES) == 2
    assert users.register_schema_version("users", WITH_SCORE, USERS_INDEXES, force=True) == 3
    with pytest.raises(ValueError, match='^schema update must retain top-level primary field "id"$'):
        users.register_schema_version("users", fields_json(field("x", "int64")), force=True)
    assert users.get("users", 1) == {"age": None, "email": "a@x", "id": 1}


def test_backfill_and_rebuild(users):
    for i in range(3):
        users.insert("users", {"id": i, "email": f"{i}@x"})
    users.register_schema_version("users", WITH_SCORE, USERS_INDEXES, force=True)
    with pytest.raises(ValueError, match='^unknown field " score"$'):
        users.backfill_top_level_field("users", " score", 5)
    with pytest.raises(TypeError):
        users.backfill_top_level_field("users", "score", "five")
    users.backfill_top_level_field("users", "score", 5)
    assert [users.get("users", i)["score"] for i in range(3)] == [5, 5, 5]
    users.rebuild_indexes(" users ")
    with pytest.raises(ValueError, match="unique"):
        users.insert("users", {"id": 9, "email": "0@x", "score": 1})


def test_backfill_and_rebuild_refused_inside_a_transaction(users):
    with users.transaction():
        for call in (lambda: users.rebuild_indexes("users"),
                     lambda: users.backfill_top_level_field("users", "age", 1)):
            with pytest.raises(RuntimeError, match="^nested transactions are not supported$"):
                call()


# ---- Rows ----

def test_insert_get_replace_delete(users):
    assert users.get("users", 1) is None
    users.insert("users", {"id": 1, "email": "a@x", "age": 30})
    assert users.get(" users", 1) == {"age": 30, "email": "a@x", "id": 1}
    users.insert("users", {"id": 1, "email": "b@x"})
    assert users.get("users", 1) == {"age": None, "email": "b@x", "id": 1}
    assert users.delete("users", 1) is None
    assert users.get("users", 1) is None
    assert users.delete("users", 1) is None


def test_rows_come_back_as_new_objects(users):
    users.insert("users", {"id": 1, "email": "a@x"})
    first = users.get("users", 1)
    first["email"] = "changed"
    assert users.get("users", 1)["email"] == "a@x"


def test_engine_errors(users):
    users.insert("users", {"id": 1, "email": "a@x"})
    with pytest.raises(ValueError, match="^unique index violation"):
        users.insert("users", {"id": 2, "email": "a@x"})
    with pytest.raises(ValueError, match='^insert row missing primary key field "id"$'):
        users.insert("users", {"email": "c@x"})
    with pytest.raises(ValueError, match='^unknown collection name "nope"$'):
        users.insert("nope", {"id": 1})
    with pytest.raises(ValueError, match='^unknown collection name "nope"$'):
        users.get(" nope", "not even an int")  # the collection is looked up first
    with pytest.raises(TypeError):
        users.get("users", "1")
    with pytest.raises(TypeError):
        users.delete("users", None)
    assert users.get("users", 2) is None


def test_delete_of_absent_key_writes_nothing(db_path, tmp_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    size = os.path.getsize(db_path)
    db.delete("users", 42)
    assert os.path.getsize(db_path) == size


# ---- Snapshots and compaction ----

def test_snapshot_round_trip(users):
    users.insert("users", {"id": 1, "email": "a@x"})
    image = users.snapshot_bytes()
    copy = velmo.Database.open_snapshot_bytes(image)
    assert copy.get("users", 1) == {"age": None, "email": "a@x", "id": 1}
    copy.insert("users", {"id": 2, "email": "b@x"})
    assert users.get("users", 2) is None
    assert copy.path() == ":memory:"
    fresh = velmo.Database.open_snapshot_bytes(b"")
    assert fresh.collection_names() == []


def test_snapshot_leaves_out_an_open_transaction(users):
    with users.transaction():
        users.insert("users", {"id": 1, "email": "a@x"})
        image = users.snapshot_bytes()
    assert velmo.Database.open_snapshot_bytes(image).get("users", 1) is None


def test_variant_refusals(db_path, mem):
    with pytest.raises(ValueError, match="^snapshot_bytes is only supported for in-memory databases$"):
        velmo.Database.open(db_path).snapshot_bytes()
    with pytest.raises(ValueError, match="^compact_to is only supported for file-backed databases$"):
        mem.compact_to(db_path)
    with pytest.raises(ValueError,
                       match="^compact_in_place is only supported for file-backed databases$"):
        mem.compact()


def test_compact_to_unopenable_destination(db_path, tmp_path):
    db = velmo.Database.open(db_path)
    bad = str(tmp_path / "missing" / "out.db")
    with pytest.raises(ValueError, match="^i/o error: "):
        db.compact_to(bad)
    with pytest.raises(OSError):
        velmo.Database.open(bad)


def test_compaction_keeps_live_rows(db_path, tmp_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    for i in range(50):
        db.insert("users", {"id": i, "email": f"{i}@x"})
    for i in range(0, 50, 2):
        db.delete("users", i)
    before = os.path.getsize(db_path)
    out = str(tmp_path / "out.db")
    db.compact_to(out)
    db.compact()
    assert os.path.getsize(db_path) < before
    for path in (db_path, out):
        other = velmo.Database.open(path)
        assert [other.get("users", i) is not None for i in range(50)] == [i % 2 == 1 for i in range(50)]
    db.insert("users", {"id": 100, "email": "new@x"})  # the compacted file takes writes
    assert velmo.Database.open(db_path).get("users", 100)["email"] == "new@x"


def test_reopen_after_a_schema_version(db_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.insert("users", {"id": 1, "email": "a@x"})
    db.insert("users", {"id": 2, "email": "b@x"})
    db.delete("users", 2)
    db.register_schema_version("users", WITH_SCORE, USERS_INDEXES, force=True)
    db.insert("users", {"id": 3, "email": "c@x", "age": 7, "score": 9})
    del db
    again = velmo.Database.open(db_path)
    assert again.get("users", 1) == {"age": None, "email": "a@x", "id": 1}
    assert again.get("users", 2) is None
    assert again.get("users", 3) == {"age": 7, "email": "c@x", "id": 3, "score": 9}
    with pytest.raises(ValueError, match="migration required|incompatible"):
        again.register_schema_version("users", USERS_FIELDS + " ", "[]")


# A forced version whose fields include a two-segment path: rows can no longer
# be stored, while get and delete still work. Every write that returns must
# leave a file that reopens to the state it produced.
NESTED_BASE = [field("id", "int64"), field("v", "string")]
NESTED = NESTED_BASE + [{"path": ["o", "x"], "type": {"optional": "int64"}}]
BY_V = json.dumps([{"name": "by_v", "path": ["v"], "kind": "index"}])


def _delete_in_a_transaction(db):
    with db.transaction():
        db.delete("t", 1)
        db.delete("t", 2)


NOT_IMPLEMENTED = "^not implemented$"


@pytest.mark.parametrize("write, raises", [
    (lambda db: db.delete("t", 1), None),
    (lambda db: db.delete("t", 99), None),
    (_delete_in_a_transaction, None),
    (lambda db: db.insert("t", {"id": 7, "v": "x"}), (RuntimeError, NOT_IMPLEMENTED)),
    (lambda db: db.backfill_top_level_field("t", "v", "z"), None),
    (lambda db: db.rebuild_indexes("t"), None),
    (lambda db: db.register_schema_version(
        "t", json.dumps(NESTED + [field("w", {"optional": "int64"})]), BY_V, force=True), None),
    (lambda db: db.register_schema_version(
        "t", json.dumps(NESTED), json.dumps([{"name": "u", "path": ["v"], "kind": "unique"}]),
        force=True), (ValueError, "^unique index violation$")),
    (lambda db: db.compact(), (ValueError, NOT_IMPLEMENTED)),
], ids=["delete", "delete-absent", "delete-in-transaction", "insert", "backfill", "rebuild",
        "forced-version", "forced-unique-index", "compact"])
def test_writes_on_a_collection_with_a_nested_path_reopen(db_path, write, raises):
    db = velmo.Database.open(db_path)
    db.register_collection("t", json.dumps(NESTED_BASE), "id", BY_V)
    db.register_collection("other", json.dumps(NESTED_BASE), "id")
    for i in range(3):
        db.insert("t", {"id": i, "v": str(i % 2)})
        db.insert("other", {"id": i, "v": "o"})
    db.register_schema_version("t", json.dumps(NESTED), BY_V, force=True)
    if raises:
        with pytest.raises(raises[0], match=raises[1]):
            write(db)
    else:
        write(db)

    def state(d):
        def rows(q):
            return sorted(q.all(), key=lambda row: row["id"])
        t = d.collection("t")
        return rows(t), rows(t.where("v", "1")), rows(d.collection("other"))
    before = state(db)
    del db
    assert state(velmo.Database.open(db_path)) == before


# ---- The lock ----

POISONED = "database lock poisoned: poisoned lock: another task failed inside"


def test_fault_while_locked_poisons_the_database(users):
    hook = getattr(users, "_fault_while_locked", None)
    if hook is None:
        pytest.skip("built without VELMO_TEST_HOOKS")
    users.insert("users", {"id": 1, "email": "a@x"})
    with pytest.raises(BaseException) as e:
        hook()
    assert not isinstance(e.value, Exception)
    assert str(e.value) == "test fault while the database lock is held"
    for call in (users.path, users.collection_names, lambda: users.get("users", 1),
                 lambda: users.insert("users", {"id": 2, "email": "b@x"}),
                 lambda: users.register_collection("c", "[]", "id"), hook):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == POISONED
    t = users.transaction()
    assert isinstance(t, velmo.Transaction)
    with pytest.raises(RuntimeError, match=f"^{POISONED}$"):
        t.__enter__()
    with pytest.raises(RuntimeError, match=f"^{POISONED}$"):
        t.__exit__(None, None, None)
    # Argument errors still come first, and other databases are untouched.
    with pytest.raises(TypeError):
        users.insert("users", [])
    other = velmo.Database.open_snapshot_bytes(b"")
    assert other.collection_names() == []


# ---- Threads ----

def test_threads_insert_and_read_one_database(db_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    threads, per_thread, errors = 6, 40, []

    def work(t):
        try:
            for i in range(per_thread):
                key = t * 1000 + i
                db.insert("users", {"id": key, "email": f"{key}@x", "age": t})
                assert db.get("users", key)["email"] == f"{key}@x"
                db.get("users", (t + 1) % threads * 1000)  # another thread's row, or None
                db.collection_names()
        except BaseException as e:  # noqa: B036 - reported below
            errors.append(e)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    for check in (db, velmo.Database.open(db_path)):
        for t in range(threads):
            for i in range(per_thread):
                assert check.get("users", t * 1000 + i)["age"] == t


def test_conversions_run_outside_the_lock(users):
    # Python code run by a conversion may call back into the same Database:
    # it would wait for ever if the conversion ran while the mutex was held.
    class Reentrant:
        def __index__(self):
            assert users.collection_names() == ["users"]
            users.get("users", 0)
            return 7

    users.insert("users", {"id": Reentrant(), "email": "r@x", "age": Reentrant()})
    assert users.get("users", Reentrant()) == {"age": 7, "email": "r@x", "id": 7}
    users.register_schema_version(
        "users", WITH_SCORE, USERS_INDEXES, force=True)
    users.backfill_top_level_field("users", "score", Reentrant())
    assert users.get("users", 7)["score"] == 7
    users.delete("users", Reentrant())
    assert users.get("users", 7) is None
