"""The schema texts: what register_collection reads from fields_json and
indexes_json, and the exact message of every refusal."""
import json
import uuid

import pytest

import velmo

ID = {"path": ["id"], "type": "int64"}


def register(fields, indexes=None):
    db = velmo.Database.open_in_memory()
    fields_text = fields if isinstance(fields, str) else json.dumps([ID] + fields)
    db.register_collection("c", fields_text, "id", indexes)
    return db


def refusal(fields, indexes=None):
    with pytest.raises(ValueError) as e:
        register(fields, indexes)
    return str(e.value)


FIELD_REFUSALS = [
    # the JSON reader, with the position of the fault
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ('[{"path"', "EOF while parsing an object at line 1 column 8"),
    ('["ab', "EOF while parsing a string at line 1 column 4"),
    ('[{"path" 1}]', "expected `:` at line 1 column 10"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('[{"a": 1 "b": 2}]', "expected `,` or `}` at line 1 column 10"),
    ("[tru]", "expected ident at line 1 column 5"),
    ("[nul]", "expected ident at line 1 column 5"),
    ("[#]", "expected value at line 1 column 2"),
    ("[{1: 2}]", "expected `\"` at line 1 column 3"),
    ('["\\q"]', "invalid escape at line 1 column 4"),
    ('["\\uDC00"]', "lone leading surrogate in hex escape at line 1 column 8"),
    ('["\\uD800"]', "unexpected end of hex escape at line 1 column 9"),
    ('["\\u12"]', "invalid escape at line 1 column 8"),
    ('["a\tb"]', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"),
    ("[01]", "invalid number at line 1 column 3"),
    ("[1e999]", "number out of range at line 1 column 6"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ("[] x", "trailing characters at line 1 column 4"),
    ("[\n  [\n] x", "expected `,` or `]` at line 3 column 3"),
    ("[" * 129 + "]" * 129, "recursion limit exceeded at line 1 column 129"),
    # the document and its fields
    ("{}", "fields_json must be a JSON array"),
    ("null", "fields_json must be a JSON array"),
    ("[1]", "each field must be a JSON object"),
    ([{"type": "int64"}], 'missing "path"'),
    ([{"path": "a", "type": "int64"}], '"path" must be an array of strings'),
    ([{"path": [1], "type": "int64"}], "path segment must be a string"),
    ([{"path": [], "type": "int64"}], "schema error: invalid field path"),
    ([{"path": [""], "type": "int64"}], "schema error: invalid field path"),
    ([{"path": ["a"]}], 'missing "type"'),
    ([{"path": ["a"], "type": "Int64"}], 'unknown primitive type "Int64"'),
    ([{"path": ["a"], "type": 5}], '"type" must be a string or object'),
    ([{"path": ["a"], "type": None}], '"type" must be a string or object'),
    ([{"path": ["a"], "type": {}}], 'unsupported "type" shape'),
    ([{"path": ["a"], "type": {"object": "x"}}], 'unsupported "type" shape'),
    ([{"path": ["a"], "type": {"enum": "x"}}], 'unsupported "type" shape'),
    ([{"path": ["a"], "type": {"enum": ["x", 1]}}], "enum variant must be a string"),
    ([{"path": ["a"], "type": {"optional": "nope"}}], 'unknown primitive type "nope"'),
    ([{"path": ["a"], "type": {"list": {"object": [{"path": ["b"]}]}}}], 'missing "type"'),
    ([{"path": ["a"], "type": "int64", "constraints": None}], '"constraints" must be an array'),
    ([{"path": ["a"], "type": "int64", "constraints": [1]}], "each constraint must be a JSON object"),
    ([{"path": ["a"], "type": "int64", "constraints": [{}]}], "unknown constraint shape"),
    ([{"path": ["a"], "type": "int64", "constraints": [{"min_i64": 1.5}]}],
     "unknown constraint shape"),
    ([{"path": ["a"], "type": "int64", "constraints": [{"min_i64": 9223372036854775808}]}],
     "unknown constraint shape"),
    ([{"path": ["a"], "type": "uint64", "constraints": [{"min_u64": -1}]}],
     "unknown constraint shape"),
    ([{"path": ["a"], "type": "string", "constraints": [{"email": False}]}],
     "unknown constraint shape"),
]


@pytest.mark.parametrize("fields, message", FIELD_REFUSALS)
def test_fields_json_refusals(fields, message):
    assert refusal(fields) == message


A = {"path": ["a"], "type": "int64"}
INDEX_REFUSALS = [
    ("{}", "indexes_json must be a JSON array"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ([1], "each index must be a JSON object"),
    ([{"path": ["a"], "kind": "unique"}], 'index missing "name" or name is not a string'),
    ([{"name": 1, "path": ["a"], "kind": "unique"}], 'index missing "name" or name is not a string'),
    ([{"name": " \u3000", "path": ["a"], "kind": "unique"}], 'index "name" must be non-empty'),
    ([{"name": "i", "path": ["a"], "kind": "unique"}, {"name": " i ", "path": ["a"], "kind": "index"}],
     'duplicate index name "i"'),
    ([{"name": "i", "kind": "unique"}], 'index missing "path"'),
    ([{"name": "i", "path": "a", "kind": "unique"}], 'index "path" must be an array of strings'),
    ([{"name": "i", "path": [1], "kind": "unique"}], "index path segment must be a string"),
    ([{"name": "i", "path": [], "kind": "unique"}], "schema error: invalid field path"),
    ([{"name": " i", "path": ["b"], "kind": "unique"}],
     'index "i" path does not match any field in fields_json'),
    ([{"name": "i", "path": ["l"], "kind": "unique"}],
     'index "i" path must resolve to a scalar field (not list or object root)'),
    ([{"name": "i", "path": ["o"], "kind": "unique"}],
     'index "i" path must resolve to a scalar field (not list or object root)'),
    ([{"name": "i", "path": ["a"]}], 'index missing "kind" or kind is not a string'),
    ([{"name": "i", "path": ["a"], "kind": "Unique"}],
     'index "i": kind must be "unique", "index", or "non_unique" (got "Unique")'),
]


@pytest.mark.parametrize("indexes, message", INDEX_REFUSALS)
def test_indexes_json_refusals(indexes, message):
    fields = [A, {"path": ["l"], "type": {"list": "int64"}},
              {"path": ["o"], "type": {"object": [{"path": ["x"], "type": "int64"}]}}]
    text = indexes if isinstance(indexes, str) else json.dumps(indexes)
    assert refusal(fields, text) == message


def test_nesting_of_128_levels_is_read():
    # Read (129 levels is the reader's refusal above), then refused by shape.
    assert refusal("[" * 128 + "]" * 128) == "each field must be a JSON object"


U = uuid.UUID(int=7)

TYPE_SHAPES = [
    # (type object, the type it is read as, a value it holds, a value it refuses)
    ({"optional": "int64", "list": "string"}, {"optional": "int64"}, 5, ["a"]),
    ({"object": "not an array", "enum": ["a", "b"]}, {"enum": ["a", "b"]}, "b", "c"),
    ({"enum": ["a", "a"]}, {"enum": ["a", "a"]}, "a", "b"),
    ({"enum": []}, {"enum": []}, None, "a"),
    ({"list": {"object": [{"path": ["x"], "type": {"optional": "uuid"},
                           "constraints": [{"nonempty": True}]}]}},
     {"list": {"object": [{"path": ["x"], "type": {"optional": "uuid"},
                           "constraints": [{"nonempty": True}]}]}},
     [{"x": None}], [{"x": U}]),  # the member keeps nonempty, which no uuid meets
]


@pytest.mark.parametrize("type_, read_as, held, refused", TYPE_SHAPES)
def test_type_shapes_accepted(type_, read_as, held, refused):
    db = register([{"path": ["v"], "type": type_, "ignored key": 1}])
    # The same type: proposing it again changes nothing.
    plan = db.plan_schema_version("c", json.dumps([ID, {"path": ["v"], "type": read_as}]))
    assert plan == {"change": "safe", "steps": []}
    if held is not None:
        db.insert("c", {"id": 1, "v": held})
        assert db.get("c", 1) == {"id": 1, "v": held}
    with pytest.raises((ValueError, TypeError)):
        db.insert("c", {"id": 2, "v": refused})
    assert db.get("c", 2) is None


def test_later_duplicate_key_replaces_the_earlier_and_escapes_are_read():
    db = register('[{"path": ["id"], "type": "string", "type": "int64"},'
                  ' {"path": ["\\u00e9\\ud83d\\ude00"], "type": "bool"}]')
    db.insert("c", {"id": 1, "é😀": True})
    assert db.get("c", 1) == {"id": 1, "é😀": True}


TWO_KINDS = 'constraint object holds more than one kind: "min_length" and "max_length"'


@pytest.mark.parametrize("fields", [
    [{"path": ["a"], "type": "string", "constraints": [{"min_length": 1, "max_length": 2}]}],
    [{"path": ["a"], "type": {"object": [
        {"path": ["b"], "type": "string", "constraints": [{"max_length": 2, "min_length": 1}]}]}}],
])
def test_constraint_object_with_two_kinds_is_refused_by_every_schema_method(fields):
    assert refusal(fields) == TWO_KINDS
    db = register([{"path": ["a"], "type": {"optional": "string"}}])
    text = json.dumps([ID] + fields)
    for call in (lambda: db.register_schema_version("c", text),
                 lambda: db.plan_schema_version("c", text),
                 lambda: db.register_collection("d", text, "id")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == TWO_KINDS
    assert db.collection_names() == ["c"]


def test_int64_bounds_of_min_i64():
    top = 9223372036854775807
    db = register([{"path": ["a"], "type": "int64", "constraints": [{"min_i64": top}]}])
    db.insert("c", {"id": 1, "a": top})
    with pytest.raises(ValueError):
        db.insert("c", {"id": 2, "a": top - 1})
    assert db.get("c", 1) == {"id": 1, "a": top}
    assert db.get("c", 2) is None


def test_index_name_trimmed_and_kinds():
    db = register(
        [A, {"path": ["e"], "type": {"optional": {"enum": ["x", "y"]}}}],
        json.dumps([{"name": "  by_a  ", "path": ["a"], "kind": "non_unique"},
                    {"name": "by_e", "path": ["e"], "kind": "index"}]))
    plan = db.plan_schema_version(
        "c", json.dumps([ID, A, {"path": ["e"], "type": {"optional": {"enum": ["x", "y"]}}}]),
        json.dumps([{"name": "by_a", "path": ["a"], "kind": "index"},
                    {"name": "by_e", "path": ["e"], "kind": "non_unique"}]))
    assert plan == {"change": "safe", "steps": []}


@pytest.mark.parametrize("blank", [None, "", "  \n\t", "\u3000"])
def test_blank_indexes_json_means_no_indexes(blank):
    db = velmo.Database.open_in_memory()
    db.register_collection("c", json.dumps([ID, A]), "id", blank)
    db.insert("c", {"id": 1, "a": 5})
    db.insert("c", {"id": 2, "a": 5})
    assert db.collection("c").where("a", 5).explain().splitlines()[1] == "  CollectionScan"
    # Proposing the same fields without indexes changes nothing.
    assert db.plan_schema_version("c", json.dumps([ID, A]), "[]") == {"change": "safe", "steps": []}
