"""The query builder: Collection.where / all, Query.and_where / limit / all /
explain, path arguments, projections, filters on optional, enum and composite
fields, transactions, and the Database mutex around each call."""
import json

import pytest

from conftest import field, fields_json

import velmo

PEOPLE_FIELDS = fields_json(
    field("id", "int64"),
    field("name", "string"),
    field("age", "int64"),
    field("email", "string"),
    field("nick", {"optional": {"optional": "string"}}),
    field("color", {"enum": ["red", "blue"]}),
    field("shade", {"optional": {"enum": ["dark", "light"]}}),
    field("tags", {"list": "string"}),
    field("home", {"object": [field("city", "string")]}),
    field("maybe_tags", {"optional": {"list": "int64"}}),
)
PEOPLE_INDEXES = json.dumps([
    {"name": "by_age", "path": ["age"], "kind": "index"},
    {"name": "by_email", "path": ["email"], "kind": "unique"},
])


def person(i, **extra):
    row = {"id": i, "name": f"n{i}", "age": 20 + i % 3, "email": f"p{i}@x.org",
           "color": "red" if i % 2 else "blue", "tags": [], "home": {"city": "Oslo"}}
    row.update(extra)
    return row


@pytest.fixture
def db():
    d = velmo.Database.open_in_memory()
    d.register_collection("people", PEOPLE_FIELDS, "id", PEOPLE_INDEXES)
    for i in range(6):
        d.insert("people", person(i, **({"nick": "x", "shade": "dark"} if i < 2 else {})))
    return d


@pytest.fixture
def people(db):
    return db.collection("people")


def ids(rows):
    return sorted(r["id"] for r in rows)


@pytest.fixture
def nested():
    """A collection with a field whose path has two segments (no rows)."""
    d = velmo.Database.open_in_memory()
    d.register_collection(
        "n", json.dumps([field("id", "int64"), {"path": ["a", "b"], "type": "int64"}]), "id",
        json.dumps([{"name": "by_ab", "path": ["a", "b"], "kind": "index"}]))
    return d.collection("n")


# ---- Methods ----

@pytest.mark.parametrize("cls, name, signature, doc", [
    (velmo.Collection, "where", "($self, path, value)", None),
    (velmo.Collection, "all", "($self, fields=None)", None),
    (velmo.Query, "and_where", "($self, path, value)",
     "Add another equality predicate; combined with previous filters using logical AND."),
    (velmo.Query, "limit", "($self, n)", None),
    (velmo.Query, "all", "($self, fields=None)", None),
    (velmo.Query, "explain", "($self)", None),
])
def test_signatures_and_docstrings(cls, name, signature, doc):
    method = getattr(cls, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize("call, fragment", [
    (lambda c: c.where("age"), "'value'"),
    (lambda c: c.where("age", 1, 2), "positional"),
    (lambda c: c.where(path="age", val=1), "'val'"),
    (lambda c: c.all(field="age"), "'field'"),
    (lambda c: c.where("age", 20).limit(), "'n'"),
    (lambda c: c.where("age", 20).limit(1.5), "'n'"),
    (lambda c: c.where("age", 20).and_where("age"), "'value'"),
    (lambda c: c.where("age", 20).explain(1), "positional"),
    (lambda c: velmo.Query.all(c), "Query"),
])
def test_argument_errors_are_type_errors(people, call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call(people)


def test_keywords_are_accepted(people):
    q = people.where(path="age", value=21).and_where(path="color", value="blue").limit(n=5)
    assert ids(q.all(fields=["id"])) == [4]
    assert ids(people.all(fields="id")) == list(range(6))


# ---- Builder ----

def test_where_all_and_where(people):
    assert ids(people.where("age", 20).all()) == [0, 3]
    assert ids(people.where("age", 20).and_where("color", "red").all()) == [3]
    assert people.where("age", 20).and_where("age", 21).all() == []
    assert ids(people.all()) == list(range(6))


def test_rows_come_back_whole(people):
    (row,) = people.where("id", 1).all()
    assert row == {"id": 1, "name": "n1", "age": 21, "email": "p1@x.org", "nick": "x",
                   "color": "red", "shade": "dark", "tags": [], "home": {"city": "Oslo"},
                   "maybe_tags": None}
    assert list(row) == sorted(row)  # keys in the row's bytewise name order


def test_queries_never_change(people):
    q = people.where("age", 20)
    narrower = q.and_where("color", "red")
    limited = q.limit(1)
    assert ids(q.all()) == [0, 3]
    assert ids(narrower.all()) == [3]
    assert len(limited.all()) == 1
    assert ids(narrower.limit(0).limit(5).all()) == [3]
    assert "Limit" not in q.explain()


def test_limit(people):
    q = people.where("color", "red")
    assert q.limit(0).all() == []
    assert len(q.limit(2).all()) == 2
    assert len(q.limit(2).limit(10).all()) == 3  # the second limit replaces the first
    assert len(q.limit(2**64 - 1).all()) == 3
    with pytest.raises(OverflowError):
        q.limit(-1)
    with pytest.raises(OverflowError):
        q.limit(2**64)


def test_a_poisoned_lock_fails_every_call_but_limit(people, db):
    if not hasattr(db, "_fault_while_locked"):
        pytest.skip("needs a build with test hooks")
    q = people.where("age", 20)
    with pytest.raises(BaseException):
        db._fault_while_locked()
    poisoned = "database lock poisoned: poisoned lock: another task failed inside"
    for call in (lambda: people.where("age", 20), lambda: q.and_where("age", 20), q.all,
                 people.all, q.explain):
        with pytest.raises(RuntimeError, match=poisoned):
            call()
    assert isinstance(q.limit(3), velmo.Query)


def test_conversions_run_without_the_mutex(db, people):
    # Python code run by a conversion calls back into the same Database: a
    # held mutex would make it wait for ever.
    class Age:
        def __index__(self):
            assert len(people.all()) == 6
            return 20

    class Path:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError(i)
            db.collection_names()
            return "age"

    assert ids(people.where("age", Age()).all()) == [0, 3]
    assert ids(people.where(Path(), 20).all()) == [0, 3]
    assert people.where("age", 20).all(Path()) == [{"age": 20}] * 2


# ---- Paths ----

@pytest.mark.parametrize("path", ["a.b", "  a.b\u3000", ("a", "b"), ["a", "b"]])
def test_path_forms_name_the_same_field(nested, path):
    assert nested.where(path, 1).explain() == 'Plan:\n  IndexLookup index="by_ab" kind=NonUnique\n'
    assert nested.all([path]) == []


def test_a_dot_inside_a_tuple_segment_stays(people):
    with pytest.raises(ValueError, match="^unknown field path$"):
        people.where(("home.city",), "Oslo")


PATH_ERRORS = [
    ("a..b", "invalid path"),
    ("a.", "invalid path"),
    (".", "invalid path"),
    ("", "path must be non-empty"),
    ("  \t\n", "path must be non-empty"),
    ((), "path must have at least one segment"),
    ([], "path must have at least one segment"),
    (("a", ""), "path segments must be non-empty"),
    (5, 'path must be a dotted string ("a.b") or a tuple of strings ("a","b")'),
    (("a", 5), 'path must be a dotted string ("a.b") or a tuple of strings ("a","b")'),
    ({"a": 1}, 'path must be a dotted string ("a.b") or a tuple of strings ("a","b")'),
    (None, 'path must be a dotted string ("a.b") or a tuple of strings ("a","b")'),
]


@pytest.mark.parametrize("path, message", PATH_ERRORS)
@pytest.mark.parametrize("use", ["where", "and_where", "fields"])
def test_path_errors(people, path, message, use):
    calls = {
        "where": lambda: people.where(path, 1),
        "and_where": lambda: people.where("age", 20).and_where(path, 1),
        "fields": lambda: people.all([path]),
    }
    with pytest.raises(ValueError) as e:
        calls[use]()
    assert str(e.value) == message


def test_unknown_path_in_where_does_not_name_it(people):
    with pytest.raises(ValueError) as e:
        people.where("home.town", 1)
    assert str(e.value) == "unknown field path"


def test_path_is_parsed_before_and_checked_after_the_collection_lookup(db):
    with pytest.raises(LookupError):
        with db.transaction():
            db.register_collection("temp", fields_json(field("id", "int64")), "id")
            temp = db.collection("temp")
            raise LookupError
    with pytest.raises(ValueError, match="^path must be non-empty$"):
        temp.where("", 1)
    with pytest.raises(ValueError, match='unknown collection name "temp"'):
        temp.where("a..b", 1)


# ---- Projection ----

@pytest.mark.parametrize("fields, keys", [
    ("age", ["age"]),
    (" age ", ["age"]),
    (["age", "id"], ["age", "id"]),
    (("age", "id"), ["age", "id"]),
    ([("home",)], ["home"]),
    (["nick"], ["nick"]),
])
def test_projection(people, fields, keys):
    rows = people.where("color", "red").all(fields)
    assert [sorted(r) for r in rows] == [keys] * 3


def test_nested_projection_needs_a_field_of_its_own(people):
    # home.city is inside the object home but is no field of the schema.
    with pytest.raises(ValueError) as e:
        people.all([("home", "city")])
    assert str(e.value) == 'unknown field path for this collection: ["home", "city"]'


def test_projection_of_list_and_tuple_subclasses(people):
    class L(list):
        pass

    class T(tuple):
        pass

    assert people.where("id", 1).all(L(["age", "id"])) == [{"age": 21, "id": 1}]
    assert people.where("id", 1).all(T(("age", "id"))) == [{"age": 21, "id": 1}]


@pytest.mark.parametrize("fields", [[], ()])
def test_empty_projection(people, fields):
    with pytest.raises(ValueError) as e:
        people.all(fields)
    assert str(e.value) == "fields must list at least one schema path"


@pytest.mark.parametrize("fields, message", [
    (["zip"], 'unknown field path for this collection: ["zip"]'),
    ([("home", "zip")], 'unknown field path for this collection: ["home", "zip"]'),
    (["id", 'q"uote'], 'unknown field path for this collection: ["q\\"uote"]'),
])
def test_unknown_projection_path(people, fields, message):
    for run in (people.all, people.where("age", 20).all):
        with pytest.raises(ValueError) as e:
            run(fields)
        assert str(e.value) == message


# ---- Filter values by field type ----

def test_optional_fields_compare_with_the_inner_type(people):
    assert ids(people.where("nick", "x").all()) == [0, 1]
    assert people.where("nick", "y").all() == []
    with pytest.raises(TypeError):
        people.where("nick", None)
    with pytest.raises(TypeError):
        people.where("nick", 5)


def test_enum_fields_compare_as_str(people):
    assert ids(people.where("color", "red").all()) == [1, 3, 5]
    assert people.where("color", "green").all() == []  # no variant: no row
    assert ids(people.where("shade", "dark").all()) == [0, 1]
    assert "String(\"red\")" in people.where("color", "red").explain()
    for value in (1, None, b"red"):
        with pytest.raises(TypeError):
            people.where("color", value)
        with pytest.raises(TypeError):
            people.where("shade", value)


@pytest.mark.parametrize("path, shown", [
    ("tags", "tags"), ("home", "home"), ("maybe_tags", "maybe_tags"),
])
def test_list_and_object_fields_cannot_be_filtered(people, path, shown):
    for call in (lambda: people.where(path, []), lambda: people.where("age", 20).and_where(path, 1)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == (
            f"cannot filter on field {shown}: only scalar and enum fields can be compared")


def test_dotted_path_in_the_composite_message():
    d = velmo.Database.open_in_memory()
    d.register_collection("n", json.dumps([
        field("id", "int64"), {"path": ["a", "b"], "type": {"list": "int64"}}]), "id")
    with pytest.raises(ValueError, match="^cannot filter on field a.b: only scalar and enum"):
        d.collection("n").where(("a", "b"), 1)


@pytest.mark.parametrize("path, value, error", [
    ("age", "20", TypeError),
    ("age", 2**63, OverflowError),
    ("name", 1, TypeError),
])
def test_value_conversion_errors(people, path, value, error):
    with pytest.raises(error):
        people.where(path, value)


@pytest.mark.parametrize("indexes", [None, [{"name": "by_v", "path": ["v"], "kind": "index"}]])
def test_signed_zero_with_and_without_an_index(indexes):
    d = velmo.Database.open_in_memory()
    d.register_collection("t", fields_json(field("id", "int64"), field("v", "float64")), "id",
                          json.dumps(indexes) if indexes else None)
    for i, v in enumerate([0.0, -0.0, 1.0]):
        d.insert("t", {"id": i, "v": v})
    t = d.collection("t")
    assert ids(t.where("v", 0.0).all()) == [0, 1]
    assert ids(t.where("v", -0.0).all()) == [0, 1]
    assert t.where("v", float("nan")).all() == []


# ---- Explain ----

def test_explain(people):
    assert people.where("email", "p1@x.org").explain() == (
        'Plan:\n  IndexLookup index="by_email" kind=Unique\n')
    assert people.where("age", 20).limit(5).explain() == (
        'Plan:\n  IndexLookup index="by_age" kind=NonUnique\n  Limit 5\n')
    assert people.where("name", "x").and_where("nick", "y").limit(0).explain() == (
        'Plan:\n  CollectionScan\n'
        '  Filter And([Eq { path: FieldPath(["name"]), value: String("x") }, '
        'Eq { path: FieldPath(["nick"]), value: String("y") }])\n'
        '  Limit 0\n')
    assert people.where("age", 20).and_where("email", "e").explain() == (
        'Plan:\n  IndexLookup index="by_email" kind=Unique\n'
        '  ResidualFilter Eq { path: FieldPath(["age"]), value: Int64(20) }\n')


# ---- Current view ----

def test_queries_follow_an_open_transaction(db, people):
    with pytest.raises(RuntimeError):
        with db.transaction():
            db.insert("people", person(7, age=20))
            assert ids(people.where("age", 20).all()) == [0, 3, 7]
            assert 7 in ids(people.all())
            raise RuntimeError("roll back")
    assert ids(people.where("age", 20).all()) == [0, 3]
    with db.transaction():
        db.insert("people", person(8, age=20))
    assert ids(people.where("age", 20).all()) == [0, 3, 8]


def test_collections_registered_in_a_transaction_vanish_on_rollback(db):
    try:
        with db.transaction():
            db.register_collection("temp", fields_json(field("id", "int64")), "id")
            db.insert("temp", {"id": 1})
            temp = db.collection("temp")
            q = temp.where("id", 1)
            assert q.all() == [{"id": 1}]
            raise KeyError
    except KeyError:
        pass
    for call in (q.all, q.explain, temp.all, lambda: temp.where("id", 1)):
        with pytest.raises(ValueError, match='unknown collection name "temp"'):
            call()


def test_a_query_sees_a_new_schema_version(db, people):
    q = people.where("age", 20)
    fields = json.loads(PEOPLE_FIELDS) + [field("extra", {"optional": "int64"})]
    db.register_schema_version("people", json.dumps(fields), PEOPLE_INDEXES)
    assert people.where("extra", 1).all() == []
    # Rows written before the new version hold no value for extra: the
    # projection leaves the key out.
    assert sorted(q.all(["id", "extra"]), key=lambda r: r["id"]) == [{"id": 0}, {"id": 3}]
