"""Python values to rows and back: what each field type accepts, how it is
stored and what comes back."""
import uuid

import pytest

from conftest import ClaimsHuge, HugeLenList, field, fields_json, single_field_db

import velmo


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.5


class Text(str):
    pass


U = uuid.UUID("12345678-1234-5678-1234-567812345678")

# (field type, value given, value read back)
ROUND_TRIPS = [
    ("bool", True, True),
    ("bool", False, False),
    ("int64", 2**63 - 1, 2**63 - 1),
    ("int64", -(2**63), -(2**63)),
    ("int64", True, 1),
    ("int64", Index(7), 7),
    ("uint64", 2**64 - 1, 2**64 - 1),
    ("uint64", 2**63, 2**63),
    ("float64", 1.5, 1.5),
    ("float64", 3, 3.0),
    ("float64", Floaty(), 2.5),
    ("string", "héllo \x00 ☃", "héllo \x00 ☃"),
    ("string", Text("sub"), "sub"),
    ("bytes", b"\x00\xff", b"\x00\xff"),
    ("bytes", bytearray(b"ab"), b"ab"),
    ("bytes", [1, 2, 255], b"\x01\x02\xff"),
    ("bytes", (0, 9), b"\x00\x09"),
    ("uuid", U, U),
    ("uuid", U.bytes, U),
    ("uuid", list(U.bytes), U),
    ("uuid", tuple(U.bytes), U),
    ("uuid", bytearray(U.bytes), U),
    ("uuid", U.hex, U),
    ("uuid", str(U), U),
    ("uuid", "{" + str(U).upper() + "}", U),
    ("timestamp", 1_700_000_000_123, 1_700_000_000_123),
    ("timestamp", -5, -5),
    ({"optional": "int64"}, None, None),
    ({"optional": {"optional": "string"}}, "x", "x"),
    ({"list": "int64"}, [3, 1, 2], [3, 1, 2]),
    ({"list": {"list": "string"}}, [["a"], []], [["a"], []]),
    ({"optional": {"list": "int64"}}, None, None),
    ({"list": "uuid"}, [U.bytes], [U]),
    ({"enum": ["red", "green"]}, "green", "green"),
]


@pytest.mark.parametrize("type_, given, back", ROUND_TRIPS)
def test_round_trip(type_, given, back):
    db = single_field_db(type_)
    db.insert("t", {"id": 1, "v": given})
    got = db.get("t", 1)["v"]
    assert got == back
    assert type(got) is type(back)


# (field type, value given, exception class, message or None)
REFUSED = [
    ("bool", 0, TypeError, "'int' object cannot be converted to 'bool'"),
    ("bool", 1, TypeError, None),
    ("bool", None, TypeError, None),
    ("int64", 2**63, OverflowError, None),
    ("int64", -(2**63) - 1, OverflowError, None),
    ("int64", 1.0, TypeError, None),
    ("int64", "1", TypeError, None),
    ("int64", None, TypeError, None),
    ("uint64", -1, OverflowError, None),
    ("uint64", 2**64, OverflowError, None),
    ("timestamp", 2**63, OverflowError, None),
    ("float64", 2**1024, OverflowError, None),
    ("float64", "1.5", TypeError, None),
    ("string", b"x", TypeError, "'bytes' object cannot be converted to 'str'"),
    ("string", 1, TypeError, None),
    ("bytes", "ab", TypeError, None),
    ("bytes", [1, 2, 256], OverflowError, None),
    ("bytes", [-1], OverflowError, None),
    ("bytes", [1.5], TypeError, None),
    ("bytes", 5, TypeError, None),
    ("uuid", U.bytes[:15], ValueError, "uuid must be 16 bytes"),
    ("uuid", b"\x00" * 17, ValueError, "uuid must be 16 bytes"),
    ("uuid", "not a uuid", ValueError, "badly formed hexadecimal UUID string"),
    ("uuid", list(range(15)), AttributeError, None),  # uuid.UUID's own refusal, passed on
    ({"list": "int64"}, (1, 2), ValueError, "expected list for list type"),
    ({"list": "int64"}, None, ValueError, "expected list for list type"),
    ({"list": "int64"}, [1, "2"], TypeError, None),
    ({"enum": ["a"]}, 1, ValueError, "expected string for enum"),
    ({"enum": ["a"]}, None, ValueError, "expected string for enum"),
    ({"object": [field("a", "int64")]}, [1], ValueError, "expected dict for object type"),
    ({"object": [field("a", "int64")]}, None, ValueError, "expected dict for object type"),
]


@pytest.mark.parametrize("type_, given, exc, message", REFUSED)
def test_refused(type_, given, exc, message):
    db = single_field_db(type_)
    with pytest.raises(exc) as e:
        db.insert("t", {"id": 1, "v": given})
    if message is not None:
        assert str(e.value) == message
    assert db.get("t", 1) is None


def test_bytes_from_a_sequence_claiming_a_huge_length():
    db = single_field_db("bytes")
    with pytest.raises(IndexError, match="no more items"):
        db.insert("t", {"id": 1, "v": ClaimsHuge(1, 2, 3)})
    assert db.get("t", 1) is None


def test_list_whose_len_claims_a_huge_size_converts_its_items():
    db = single_field_db({"list": "int64"})
    db.insert("t", {"id": 1, "v": HugeLenList([1, 2, 3])})
    assert db.get("t", 1)["v"] == [1, 2, 3]


def test_numpy_bool_is_accepted():
    np = pytest.importorskip("numpy")
    db = single_field_db("bool")
    db.insert("t", {"id": 1, "v": np.bool_(True)})
    assert db.get("t", 1)["v"] is True


def test_uuid_given_any_way_is_the_same_key():
    db = single_field_db("int64")
    db.register_collection("u", '[{"path": ["k"], "type": "uuid"}]', "k")
    db.insert("u", {"k": U})
    for form in (U, U.bytes, list(U.bytes), str(U), U.hex):
        assert db.get("u", form) == {"k": U}
    assert db.get("u", uuid.UUID(int=0)) is None


OBJECT = {"object": [field("a", "int64"), field("b", {"optional": "string"})]}


@pytest.mark.parametrize(
    "given, back",
    [
        ({"a": 1, "b": "x"}, {"a": 1, "b": "x"}),
        ({"a": 1}, {"a": 1, "b": None}),
        ({"b": None, "a": 2}, {"a": 2, "b": None}),
    ],
)
def test_object_values(given, back):
    db = single_field_db(OBJECT)
    db.insert("t", {"id": 1, "v": given})
    got = db.get("t", 1)["v"]
    assert got == back and list(got) == ["a", "b"]


@pytest.mark.parametrize(
    "given, exc, message",
    [
        ({"b": "x"}, ValueError, 'missing object field "a"'),
        ({"a": None}, ValueError, 'unexpected None for required field "a"'),
        ({"a": 1, "c": 2}, ValueError, 'unknown field in object: "c"'),
        ({"a": 1, 5: 2}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"a": "1"}, TypeError, None),
    ],
)
def test_object_refusals(given, exc, message):
    db = single_field_db(OBJECT)
    with pytest.raises(exc) as e:
        db.insert("t", {"id": 1, "v": given})
    if message:
        assert str(e.value) == message


def test_row_keys_come_back_sorted_bytewise():
    db = velmo.Database.open_in_memory()
    db.register_collection(
        "t", '[{"path": ["b"], "type": "int64"}, {"path": ["a"], "type": "int64"},'
        ' {"path": ["B"], "type": "int64"}]', "b")
    db.insert("t", {"b": 1, "a": 2, "B": 3})
    assert list(db.get("t", 1)) == ["B", "a", "b"]


@pytest.mark.parametrize(
    "row, exc, message",
    [
        ({"id": 1, "w": 2}, ValueError, 'unknown field "w"'),
        ({"id": 1, 'we"ird\n': 2}, ValueError, 'unknown field "we\\"ird\\n"'),
        ({"id": 1, 3: 2}, TypeError, "'int' object cannot be converted to 'str'"),
        # the first bad key ends the conversion; later values are not looked at
        ({7: object(), "v": object()}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"id": None}, TypeError, None),
    ],
)
def test_row_refusals(row, exc, message):
    db = single_field_db("int64")
    with pytest.raises(exc) as e:
        db.insert("t", row)
    if message:
        assert str(e.value) == message


def test_key_naming_a_nested_path_is_unknown():
    db = velmo.Database.open_in_memory()
    db.register_collection(
        "t", '[{"path": ["id"], "type": "int64"}, {"path": ["a", "b"], "type": "int64"}]', "id")
    with pytest.raises(ValueError, match='^unknown field "a"$'):
        db.insert("t", {"id": 1, "a": 1})


def test_missing_required_field_is_left_to_validation():
    db = single_field_db("int64")
    with pytest.raises(ValueError, match="missing field"):
        db.insert("t", {"id": 1})


def test_enum_outside_the_variants_is_refused_by_validation_not_conversion():
    db = single_field_db({"enum": ["red"]})
    with pytest.raises(ValueError) as e:
        db.insert("t", {"id": 1, "v": "blue"})
    assert "expected string" not in str(e.value)


def db_with_note():
    db = velmo.Database.open_in_memory()
    db.register_collection("t", fields_json(field("id", "int64"), field("v", "int64"),
                                            field("note", {"optional": "int64"})), "id")
    return db


def grow(row):
    row["extra"] = 1


def swap_visited_key(row):
    # "id", already walked, goes; "note" comes in after "v": same size, one
    # more key to walk.
    del row["id"]
    row["note"] = None


@pytest.mark.parametrize("change, message", [
    (grow, "dictionary changed size during iteration"),
    (swap_visited_key, "dictionary keys changed during iteration"),
])
def test_dict_changed_during_conversion_raises_runtime_error(change, message):
    db = db_with_note()
    row = {"id": 1}

    class Change:
        def __index__(self):
            change(row)
            return 5

    row["v"] = Change()
    with pytest.raises(RuntimeError) as e:
        db.insert("t", row)
    assert str(e.value) == message
    assert db.get("t", 1) is None
    db.insert("t", {"id": 1, "v": 2})  # nothing is poisoned
    assert db.get("t", 1) == {"id": 1, "v": 2, "note": None}


def test_many_distinct_keys_and_names_convert_correctly():
    # More distinct str objects than the name caches hold.
    db = velmo.Database.open_in_memory()
    names = [f"f{i}" for i in range(700)]
    db.register_collection(
        "wide", "[" + ",".join(f'{{"path": ["{n}"], "type": "int64"}}' for n in names) + "]", "f0")
    for k in range(3):
        db.insert("wide", {"".join(list(n)): i + k for i, n in enumerate(names)})
        assert db.get("wide", k) == {n: i + k for i, n in enumerate(names)}
