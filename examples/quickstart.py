"""A short walk through velmo: a file database with one collection, writes in
a transaction, reads, a schema version with a backfill, compaction, reopening."""
import json
import os
import tempfile
import uuid

import velmo

FIELDS = [
    {"path": ["id"], "type": "int64"},
    {"path": ["email"], "type": "string", "constraints": [{"email": True}]},
    {"path": ["name"], "type": "string", "constraints": [{"nonempty": True}]},
    {"path": ["token"], "type": {"optional": "uuid"}},
]
INDEXES = [{"name": "by_email", "path": ["email"], "kind": "unique"}]

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "people.velmo")
    db = velmo.Database.open(path)
    print("opened", db.path())

    cid, version = db.register_collection("people", json.dumps(FIELDS), "id", json.dumps(INDEXES))
    print(f"collection 'people': id {cid}, schema version {version}")

    # Several writes, one durable transaction.
    with db.transaction():
        db.insert("people", {"id": 1, "email": "ada@example.com", "name": "Ada",
                             "token": uuid.UUID(int=1)})
        db.insert("people", {"id": 2, "email": "alan@example.com", "name": "Alan"})
        db.insert("people", {"id": 3, "email": "grace@example.com", "name": "Grace"})
    print("get 1 ->", db.get("people", 1))

    # The unique index refuses a second row with the same email.
    try:
        db.insert("people", {"id": 4, "email": "ada@example.com", "name": "Another Ada"})
    except ValueError as e:
        print("refused:", e)

    # A row with the same primary key replaces the old one; delete removes it.
    db.insert("people", {"id": 2, "email": "alan@example.org", "name": "Alan T."})
    print("get 2 ->", db.get("people", 2))
    db.delete("people", 3)
    print("get 3 ->", db.get("people", 3))

    # Queries: equality filters combined with AND, an optional limit and a
    # projection onto some fields; explain shows the plan the engine picks.
    people = db.collection("people")
    query = people.where("email", "ada@example.com").and_where("name", "Ada")
    print("query ->", query.all(["id", "name"]))
    print("explain ->")
    print(query.explain(), end="")
    print("first two ->", people.where("name", "Alan T.").limit(2).all("email"))

    # A new required field needs a migration: plan it, then force it and backfill.
    fields_v2 = FIELDS + [{"path": ["active"], "type": "bool"}]
    plan = db.plan_schema_version("people", json.dumps(fields_v2), json.dumps(INDEXES))
    print("plan ->", plan)
    version = db.register_schema_version("people", json.dumps(fields_v2), json.dumps(INDEXES),
                                         force=True)
    db.backfill_top_level_field("people", "active", True)
    print(f"schema version {version}; get 1 ->", db.get("people", 1))

    # Compaction rewrites the file with only the live rows.
    before = os.path.getsize(path)
    db.compact()
    print(f"compacted: {before} -> {os.path.getsize(path)} bytes")

    # Everything is on disk: a fresh handle sees the same rows.
    del db
    again = velmo.Database.open(path)
    print("reopened; collections:", again.collection_names())
    for key in (1, 2, 3):
        print(f"  get {key} ->", again.get("people", key))
