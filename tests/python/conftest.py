"""Shared fixtures of the Database tests: schemas as JSON and small databases."""
import json
import sys

import pytest

import velmo


def field(name, type_, **extra):
    return dict({"path": [name], "type": type_}, **extra)


def fields_json(*fields):
    return json.dumps(list(fields))


USERS_FIELDS = fields_json(
    field("id", "int64"),
    field("email", "string"),
    field("age", {"optional": "int64"}),
)
USERS_INDEXES = json.dumps([{"name": "by_email", "path": ["email"], "kind": "unique"}])


@pytest.fixture
def mem():
    """An empty in-memory database."""
    return velmo.Database.open_in_memory()


@pytest.fixture
def users(mem):
    """An in-memory database with the collection users (id, unique email, optional age)."""
    mem.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    return mem


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "test.velmo")


class ClaimsHuge:
    """A sequence holding the given items whose __len__ claims far more."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError("no more items")
        return self.items[i]


class HugeLenList(list):
    """A list whose __len__ claims far more items than it holds."""

    def __len__(self):
        return sys.maxsize


def single_field_db(type_):
    """An in-memory database whose collection t has the int64 key id and one field v."""
    db = velmo.Database.open_in_memory()
    db.register_collection("t", fields_json(field("id", "int64"), field("v", type_)), "id")
    return db
