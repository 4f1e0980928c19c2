"""Wrong arguments and schemas that cannot hold rows: the exception each call
raises and its exact message."""
import pytest

from conftest import ClaimsHuge, HugeLenList, field, fields_json

import velmo

NOT_PRIMITIVE = ("validation error: primary key field must use a primitive type "
                 "(not optional/list/object/enum)")
NO_SUCH_PRIMARY = 'primary field "" not found as a top-level field'
TWO_KINDS = 'constraint object holds more than one kind: "min_length" and "max_length"'


@pytest.fixture
def db():
    """t: an int64 key and a string field, holding one row; and three
    collections whose primary field is not primitive, each holding no row."""
    d = velmo.Database.open_in_memory()
    d.register_collection("t", fields_json(field("id", "int64"), field("s", "string")), "id")
    d.insert("t", {"id": 1, "s": "a"})
    for name, type_ in [("opt", {"optional": "int64"}), ("lst", {"list": "int64"}),
                        ("enm", {"enum": ["a"]})]:
        d.register_collection(name, fields_json(field("id", type_)), "id")
    return d


CASES = [
    # a primary field that is not primitive: every key is refused as insert refuses rows
    ("get, optional primary", lambda d: d.get("opt", 1), ValueError, NOT_PRIMITIVE),
    ("delete, optional primary", lambda d: d.delete("opt", 1), ValueError, NOT_PRIMITIVE),
    ("insert, optional primary", lambda d: d.insert("opt", {"id": 1}), ValueError, NOT_PRIMITIVE),
    ("get, list primary", lambda d: d.get("lst", [1]), ValueError, NOT_PRIMITIVE),
    ("delete, enum primary", lambda d: d.delete("enm", "a"), ValueError, NOT_PRIMITIVE),
    ("get, enum primary, a key of no type", lambda d: d.get("enm", None), ValueError,
     NOT_PRIMITIVE),
    # an empty or blank primary field names the primary field
    ("empty primary field", lambda d: d.register_collection("c", fields_json(field("id", "int64")),
                                                            ""), ValueError, NO_SUCH_PRIMARY),
    ("blank primary field", lambda d: d.register_collection("c", fields_json(field("id", "int64")),
                                                            " \t"), ValueError, NO_SUCH_PRIMARY),
    # one kind per constraint object
    ("two constraint kinds", lambda d: d.register_collection("c", fields_json(
        field("id", "int64"),
        field("s", "string", constraints=[{"min_length": 1, "max_length": 2}])), "id"),
     ValueError, TWO_KINDS),
    # a path whose __len__ claims more than it holds: its own error, nothing reserved for the claim
    ("where, huge path", lambda d: d.collection("t").where(ClaimsHuge("id", "id"), 1),
     IndexError, "no more items"),
    ("and_where, huge path",
     lambda d: d.collection("t").where("id", 1).and_where(ClaimsHuge("id", "id"), 1),
     IndexError, "no more items"),
    ("all, huge fields", lambda d: d.collection("t").all(fields=ClaimsHuge("id", "id")),
     IndexError, "no more items"),
    ("all, huge path in fields", lambda d: d.collection("t").all(fields=[ClaimsHuge("id", "id")]),
     IndexError, "no more items"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_refusal(db, call, error, message):
    with pytest.raises(error) as e:
        call(db)
    assert str(e.value) == message
    assert db.collection_names() == ["enm", "lst", "opt", "t"]
    assert db.collection("t").all() == [{"id": 1, "s": "a"}]


def test_a_list_path_is_read_by_what_it_holds(db):
    assert db.collection("t").where(HugeLenList(["id"]), 1).all(fields=HugeLenList(["s"])) == \
        [{"s": "a"}]
    assert db.collection("t").where(("id",), 1).and_where(HugeLenList(["s"]), "a").explain()
