"""velmo.dbapi: connect, Connection and Cursor over SQL SELECT; statement
preparation and its errors, parameters, description, the fetch methods and
their buffering, failing refills, ORDER BY runs and the database file."""
import inspect
import json
import threading
import uuid

import pytest

from conftest import field, fields_json

import velmo

connect = velmo.dbapi.connect
CLOSED = "cursor is closed"

PEOPLE_FIELDS = fields_json(
    field("id", "int64"),
    field("name", "string"),
    field("age", {"optional": "int64"}),
    {"path": ["address"], "type": {"object": [
        {"path": ["city"], "type": "string"},
        {"path": ["zip"], "type": {"optional": "string"}}]}},
)
# The engine stores no rows in a collection with a field nested in another
# (paths of two segments): such a collection stays empty here.
PLACES_FIELDS = fields_json(
    field("id", "int64"),
    {"path": ["address"], "type": {"object": [{"path": ["city"], "type": "string"}]}},
    {"path": ["address", "city"], "type": "string"},
)
PEOPLE = [
    {"id": i, "name": f"p{i}", "age": None if i == 3 else 20 + (i * 7) % 11,
     "address": {"city": f"c{i % 2}", "zip": None}}
    for i in range(1, 6)
]


def tuples(rows, *columns):
    return [tuple(r[c] for c in columns) for r in rows]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "d.velmo")


def populate(path, name, fields, rows, primary="id"):
    db = velmo.Database.open(path)
    db.register_collection(name, fields, primary)
    with db.transaction():
        for r in rows:
            db.insert(name, r)
    return db


@pytest.fixture
def people(path):
    populate(path, "people", PEOPLE_FIELDS, PEOPLE).register_collection(
        "places", PLACES_FIELDS, "id")
    return connect(path).cursor()


def numbers(path, n):
    """The collection nums of ids 0..n-1 whose score is (id * 37) % n."""
    return populate(path, "nums", fields_json(field("id", "int64"), field("score", "int64")),
                    [{"id": i, "score": (i * 37) % n} for i in range(n)])


def all_ids(cur):
    return sorted(r[0] for r in cur.fetchall())


# ---- Signatures and states ----

SIGNATURES = [
    (velmo.dbapi.Connection, "cursor", "($self)"),
    (velmo.dbapi.Connection, "close", "($self)"),
    (velmo.dbapi.Connection, "commit", "($self)"),
    (velmo.dbapi.Connection, "rollback", "($self)"),
    (velmo.dbapi.Cursor, "execute", "($self, sql, params=None)"),
    (velmo.dbapi.Cursor, "fetchone", "($self)"),
    (velmo.dbapi.Cursor, "fetchmany", "($self, size=1)"),
    (velmo.dbapi.Cursor, "fetchall", "($self)"),
    (velmo.dbapi.Cursor, "refill", "($self, want)"),
    (velmo.dbapi.Cursor, "close", "($self)"),
]


@pytest.mark.parametrize("cls, name, signature", SIGNATURES)
def test_signatures_and_empty_docstrings(cls, name, signature):
    method = getattr(cls, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


def test_nothing_else_of_the_interface():
    cur = velmo.dbapi.Cursor
    assert not inspect.getdoc(cur.description)
    for name in ["rowcount", "arraysize", "executemany", "callproc", "__iter__", "__next__"]:
        assert not hasattr(cur, name)
    public = {n for n in dir(cur) if not n.startswith("_")}
    assert public == {"execute", "fetchone", "fetchmany", "fetchall", "refill", "close",
                      "description"}


def test_connect_creates_the_file_and_commit_rollback_do_nothing(tmp_path):
    p = tmp_path / "new.velmo"
    conn = connect(str(p))
    assert p.exists()
    assert conn.commit() is None and conn.rollback() is None
    assert conn.close() is None
    assert conn.commit() is None and conn.rollback() is None
    assert conn.close() is None


def test_closed_connection_refuses_cursors_but_old_cursors_work(path):
    numbers(path, 3)
    conn = connect(path)
    before = conn.cursor()
    conn.close()
    with pytest.raises(RuntimeError, match="^connection is closed$"):
        conn.cursor()
    before.execute("SELECT id FROM nums")
    assert len(before.fetchall()) == 3


def test_idle_cursor(people):
    assert people.description is None
    assert people.fetchone() is None
    assert people.fetchmany(5) == [] and people.fetchall() == []
    assert people.refill(3) is None


def test_closed_cursor(people):
    people.execute("SELECT id FROM people")
    people.refill(2)
    assert people.close() is None and people.close() is None
    assert people.description is None
    assert people.fetchone() is None
    assert people.fetchmany(3) == [] and people.fetchall() == []
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        people.execute("SELECT id FROM people")


@pytest.mark.parametrize("call, error", [
    (lambda c: c.fetchmany(-1), OverflowError),
    (lambda c: c.refill(-1), OverflowError),
    (lambda c: c.fetchmany("2"), TypeError),
    (lambda c: c.refill(1.5), TypeError),
    (lambda c: c.refill(), TypeError),
    (lambda c: c.execute(b"SELECT * FROM people"), TypeError),
    (lambda c: c.execute(sql="SELECT * FROM people", parameters=()), TypeError),
])
def test_argument_errors(people, call, error):
    with pytest.raises(error):
        call(people)


# ---- execute: errors and their precedence ----

EXECUTE_ERRORS = [
    # (closed first?, sql, params, exception, message)
    (True, "SELEC nonsense", {"a": 1}, RuntimeError, CLOSED),
    (False, "SELECT FROM", {"a": 1}, ValueError, None),  # the parser's message
    (False, "SELECT * FROM people", {"a": 1}, ValueError, "params must be a tuple or list"),
    (False, "SELECT * FROM people", "ab", ValueError, "params must be a tuple or list"),
    (False, "SELECT * FROM people WHERE id = ?", (1, 2), ValueError,
     "expected 1 SQL parameters, got 2"),
    (False, "SELECT * FROM people", [1], ValueError, "expected 0 SQL parameters, got 1"),
    (False, "SELECT * FROM nobody WHERE x = ?", (1, 2), ValueError,
     "expected 1 SQL parameters, got 2"),
    (False, "SELECT * FROM nobody", None, ValueError, None),  # the engine's error
    (False, "SELECT id, town FROM people", None, ValueError, 'unknown field path ["town"]'),
    (False, "SELECT id FROM people WHERE address.city = ?", (1,), ValueError,
     'unknown field path ["address", "city"]'),  # a member is no field of its own
    (False, "SELECT id FROM places WHERE address.city = ?", (1,), TypeError, None),
    (False, "SELECT id FROM people WHERE id = ?", (None,), TypeError, None),
    (False, "SELECT id FROM people WHERE id = ?", ("1",), TypeError, None),
    (False, "SELECT id FROM people WHERE age = ?", (None,), TypeError, None),
]


@pytest.mark.parametrize("closed, sql, params, error, message", EXECUTE_ERRORS)
def test_execute_errors(people, closed, sql, params, error, message):
    if closed:
        people.close()
    with pytest.raises(error) as e:
        people.execute(sql, params)
    if message is not None:
        assert str(e.value) == message


def test_closed_cursor_checks_the_type_of_sql_first(people):
    people.close()
    with pytest.raises(TypeError, match="'sql'"):
        people.execute(5)


def test_syntax_error_is_the_parsers_message(people):
    with pytest.raises(ValueError) as e:
        people.execute("SELECT FROM", {"a": 1})
    assert "params" not in str(e.value)


def test_failing_execute_keeps_the_earlier_statement(people):
    people.execute("SELECT id FROM people ORDER BY id")
    assert people.fetchone() == (1,)
    people.refill(2)
    for sql, params in [("SELECT nonsense", None), ("SELECT id FROM people", {"x": 1}),
                        ("SELECT town FROM people", None), ("SELECT * FROM nobody", None),
                        ("SELECT id FROM people WHERE id = ?", ("x",))]:
        with pytest.raises((ValueError, TypeError)):
            people.execute(sql, params)
    assert people.description == (("id",) + (None,) * 6,)
    assert people.fetchall() == [(2,), (3,), (4,), (5,)]


def test_execute_replaces_statement_and_buffer(people):
    people.execute("SELECT id FROM people ORDER BY id")
    people.refill(4)
    people.execute("SELECT name FROM people ORDER BY id DESC LIMIT 2")
    assert people.fetchall() == [("p5",), ("p4",)]


# ---- Description ----

def desc(*names):
    return tuple((n,) + (None,) * 6 for n in names)


@pytest.mark.parametrize("sql, names", [
    ("SELECT * FROM people", ("id", "name", "age", "address")),
    ("SELECT age, name FROM people", ("age", "name")),
    ("SELECT address.city, address FROM places", ("address.city", "address")),
    ("SELECT * FROM places", ("id", "address")),
    ("SELECT id, id, name FROM people", ("id", "id", "name")),
])
def test_description(people, sql, names):
    people.execute(sql)
    assert people.description == desc(*names)
    assert all(type(c[0]) is str for c in people.description)


COLUMN_VALUES = [
    ("SELECT * FROM people WHERE id = ?", (1,),
     (1, "p1", 27, {"city": "c1", "zip": None})),
    ("SELECT age, name FROM people WHERE id = ?", (3,), (None, "p3")),
    ("SELECT id, id FROM people WHERE id = ?", (2,), (2, 2)),
    ("SELECT address FROM people WHERE id > ? ORDER BY address.city DESC LIMIT 1", (0,),
     ({"city": "c1", "zip": None},)),
]


@pytest.mark.parametrize("sql, params, row", COLUMN_VALUES)
def test_column_values(people, sql, params, row):
    people.execute(sql, params)
    assert people.fetchall() == [row]


# ---- Parameters of each field type ----

TYPED_FIELDS = fields_json(
    field("id", "int64"), field("b", "bool"), field("u", "uint64"), field("f", "float64"),
    field("s", "string"), field("by", "bytes"), field("uu", "uuid"), field("ts", "timestamp"),
    field("oi", {"optional": {"optional": "int64"}}), field("e", {"enum": ["red", "blue"]}),
    field("oe", {"optional": {"enum": ["x", "y"]}}), field("l", {"list": "int64"}),
    {"path": ["o"], "type": {"object": [{"path": ["k"], "type": "int64"}]}},
)
U1, U2 = uuid.UUID(int=1), uuid.UUID(int=2)
TYPED_ROWS = [
    {"id": 1, "b": True, "u": 10, "f": 1.5, "s": "a", "by": b"\x01", "uu": U1, "ts": 100,
     "oi": 5, "e": "red", "oe": "x", "l": [1], "o": {"k": 1}},
    {"id": 2, "b": False, "u": 20, "f": 2.5, "s": "b", "by": b"\x02", "uu": U2, "ts": 200,
     "oi": None, "e": "blue", "oe": None, "l": [2], "o": {"k": 2}},
]


@pytest.fixture
def typed(path):
    populate(path, "t", TYPED_FIELDS, TYPED_ROWS)
    return connect(path).cursor()


@pytest.mark.parametrize("where, param, ids", [
    ("id = ?", 2, [2]),
    ("b = ?", True, [1]),
    ("u > ?", 15, [2]),
    ("f <= ?", 1.5, [1]),
    ("f < ?", 3, [1, 2]),
    ("s >= ?", "b", [2]),
    ("by = ?", b"\x02", [2]),
    ("uu = ?", U1, [1]),
    ("uu = ?", str(U2), [2]),
    ("ts < ?", 150, [1]),
    ("oi = ?", 5, [1]),  # optional: the inner type, through every layer
    ("e = ?", "blue", [2]),  # enum: a str
    ("oe = ?", "x", [1]),
])
def test_parameters_of_each_type(typed, where, param, ids):
    typed.execute(f"SELECT id FROM t WHERE {where}", [param])
    assert all_ids(typed) == ids


@pytest.mark.parametrize("where, param, error, message", [
    ("l = ?", 1, ValueError,
     "cannot filter on field l: only scalar and enum fields can be compared"),
    ("o = ?", 1, ValueError,
     "cannot filter on field o: only scalar and enum fields can be compared"),
    ("e = ?", 1, TypeError, "'int' object cannot be converted to 'str'"),
    ("oe = ?", None, TypeError, "'NoneType' object cannot be converted to 'str'"),
    ("oi = ?", None, TypeError, None),
    ("s = ?", 1, TypeError, None),
    ("u = ?", -1, OverflowError, None),
])
def test_parameter_refusals(typed, where, param, error, message):
    with pytest.raises(error) as e:
        typed.execute(f"SELECT id FROM t WHERE {where}", (param,))
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize("sql, params, ids", [
    ("SELECT id FROM people WHERE name = ? AND (id < ? OR id > ?)", ("p1", 2, 4), [1]),
    ("SELECT id FROM people WHERE (age > ? AND id < ?) OR id = ?", (25, 3, 5), [1, 5]),
    ("SELECT id FROM people WHERE age >= ? OR age < ?", (0, 0), [1, 2, 4, 5]),
    ("SELECT id FROM places WHERE address.city = ?", ("x",), []),
])
def test_where_trees(people, sql, params, ids):
    people.execute(sql, params)
    assert all_ids(people) == ids


def test_params_accept_subclasses(people):
    class T(tuple):
        pass

    class L(list):
        pass

    for params in [T((2,)), L([2])]:
        people.execute("SELECT id FROM people WHERE id = ?", params)
        assert people.fetchall() == [(2,)]


# ---- Fetching ----

def test_fetchone_to_the_end(people):
    people.execute("SELECT id FROM people ORDER BY id")
    assert [people.fetchone() for _ in range(5)] == [(i,) for i in range(1, 6)]
    assert people.fetchone() is None and people.fetchone() is None


def test_fetchmany_in_steps(people):
    people.execute("SELECT id FROM people ORDER BY id")
    assert [len(people.fetchmany(3)), len(people.fetchmany(3)), people.fetchmany(3)] == [3, 2, []]
    people.execute("SELECT id FROM people ORDER BY id")
    assert people.fetchmany() == [(1,)]
    assert people.fetchmany(size=0) == []
    assert people.fetchall() == [(i,) for i in range(2, 6)]


def test_fetchall_after_fetchones(people):
    people.execute("SELECT id FROM people")
    first = [people.fetchone(), people.fetchone()]
    rest = people.fetchall()
    assert sorted(first + rest) == [(i,) for i in range(1, 6)]
    assert people.fetchall() == []


def test_refill_buffers_rows(path):
    numbers(path, 30)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums ORDER BY id")
    cur.refill(10)
    assert cur.fetchmany(4) == [(i,) for i in range(4)]
    assert cur.fetchall() == [(i,) for i in range(4, 30)]


def test_buffered_rows_first_then_a_rerun_by_position(path):
    numbers(path, 30)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums ORDER BY id")
    cur.refill(10)
    cur._database().insert("nums", {"id": -1, "score": 0})  # sorts first
    assert cur.fetchmany(4) == [(i,) for i in range(4)]
    # 4..9 were buffered; the rerun skips 10 rows of -1, 0, 1, ... so 9 comes again
    assert cur.fetchall() == [(i,) for i in range(4, 10)] + [(i,) for i in range(9, 30)]


@pytest.mark.parametrize("limit, steps", [(0, [3]), (2, [1, 1, 1]), (2, [5]), (7, [3, 3, 3])])
def test_limit_however_fetched(path, limit, steps):
    numbers(path, 10)
    cur = connect(path).cursor()
    cur.execute(f"SELECT id FROM nums LIMIT {limit}")
    got = []
    for size in steps:
        got += cur.fetchmany(size)
    got += cur.fetchall()
    assert len(got) == limit and len(set(got)) == limit


@pytest.mark.parametrize("order, limit, size", [
    ("ASC", None, 700), ("DESC", None, 1500), ("", 1000, 100), ("DESC", 3, 2),
])
def test_order_by_across_fetchmany(path, order, limit, size):
    n = 5000  # more than one spill run
    numbers(path, n)
    cur = connect(path).cursor()
    sql = f"SELECT score, id FROM nums ORDER BY score {order}"
    cur.execute(sql + (f" LIMIT {limit}" if limit is not None else ""))
    got = []
    while page := cur.fetchmany(size):
        assert len(page) <= size
        got += page
    want = sorted(((i * 37) % n, i) for i in range(n))
    if order == "DESC":
        want.reverse()
    assert got == want[:limit]


def test_order_by_a_path_no_field_has(people):
    people.execute("SELECT id FROM people ORDER BY nothing.here")
    assert all_ids(people) == [1, 2, 3, 4, 5]


def test_order_by_optional_puts_missing_last(people):
    people.execute("SELECT id, age FROM people ORDER BY age")
    rows = people.fetchall()
    assert rows[-1] == (3, None)
    assert [a for _, a in rows[:-1]] == sorted(a for _, a in rows[:-1])


# ---- Failing refills ----

def test_fetchall_gives_back_its_rows_when_a_later_refill_fails(path):
    numbers(path, 3000)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums ORDER BY id")
    cur._fail_runs_at(1500)  # the second batch of 1024 meets the failure
    with pytest.raises(OSError, match="test failure after 1500 rows"):
        cur.fetchall()
    cur._fail_runs_at(None)
    assert cur.fetchmany(2) == [(0,), (1,)]
    assert cur.fetchall() == [(i,) for i in range(2, 3000)]


def test_error_among_the_skipped_rows_is_raised(path):
    numbers(path, 100)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums ORDER BY id")
    assert len(cur.fetchmany(50)) == 50
    cur._fail_runs_at(10)
    with pytest.raises(OSError, match="test failure after 10 rows"):
        cur.fetchone()
    cur._fail_runs_at(None)
    assert cur.fetchone() == (50,)


@pytest.mark.parametrize("fail_at, buffered_before_error", [(3, 3), (0, 0), (5, 5)])
def test_error_among_the_pulled_rows_keeps_those_before_it(path, fail_at, buffered_before_error):
    numbers(path, 20)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums ORDER BY id")
    cur._fail_runs_at(fail_at)
    with pytest.raises(OSError):
        cur.refill(8)
    cur._fail_runs_at(None)
    assert cur.fetchall() == [(i,) for i in range(20)]


def test_error_past_the_rows_wanted_is_not_raised(path):
    numbers(path, 20)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums ORDER BY id")
    cur._fail_runs_at(10)
    assert cur.fetchmany(4) == [(i,) for i in range(4)]
    with pytest.raises(OSError):
        cur.fetchmany(10)
    assert cur.fetchmany(6) == [(i,) for i in range(4, 10)]


def test_conversion_failure_keeps_earlier_tuples_and_rereads_the_rest(typed, monkeypatch):
    typed.execute("SELECT id, uu FROM t ORDER BY id")
    real_init = uuid.UUID.__init__
    calls = []

    def failing_init(self, *args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise KeyError("conversion")
        real_init(self, *args, **kwargs)

    monkeypatch.setattr(uuid.UUID, "__init__", failing_init)
    with pytest.raises(KeyError):
        typed.fetchall()
    monkeypatch.undo()
    assert typed.fetchall() == [(1, U1), (2, U2)]


def test_reentrant_calls_during_a_conversion_are_refused(typed, monkeypatch):
    typed.execute("SELECT uu FROM t ORDER BY id")
    real_init = uuid.UUID.__init__
    seen = []

    def reentrant_init(self, *args, **kwargs):
        for call in [typed.fetchone, lambda: typed.description]:
            try:
                call()
            except RuntimeError as e:
                seen.append(str(e))
        real_init(self, *args, **kwargs)

    monkeypatch.setattr(uuid.UUID, "__init__", reentrant_init)
    assert typed.fetchall() == [(U1,), (U2,)]
    assert seen == ["Already borrowed", "Already mutably borrowed"] * 2


def test_poisoned_lock_fails_the_refill(path):
    numbers(path, 3)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums")
    assert cur.fetchone() is not None
    with pytest.raises(BaseException, match="test fault"):
        cur._database()._fault_while_locked()
    with pytest.raises(RuntimeError, match="^database lock poisoned: poisoned lock"):
        cur.fetchall()
    assert cur.description == desc("id")


# ---- Writes through the cursor's own Database ----

def test_each_refill_sees_the_current_view(path):
    numbers(path, 5)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums ORDER BY id")
    assert cur.fetchone() == (0,)
    db = cur._database()
    db.insert("nums", {"id": -1, "score": 0})  # sorts first: the next rerun shifts by one
    assert cur.fetchone() == (0,)
    db.delete("nums", -1)
    db.delete("nums", 0)
    assert cur.fetchall() == [(3,), (4,)]


def test_open_transaction_rows_come_and_go(path):
    numbers(path, 4)
    cur = connect(path).cursor()
    db = cur._database()
    cur.execute("SELECT id FROM nums WHERE id > ? ORDER BY id", (1,))
    with pytest.raises(KeyError):
        with db.transaction():
            db.insert("nums", {"id": 9, "score": 9})
            assert cur.fetchall() == [(2,), (3,), (9,)]
            raise KeyError("roll back")
    cur.execute("SELECT id FROM nums WHERE id > ? ORDER BY id", (1,))
    assert cur.fetchall() == [(2,), (3,)]


# ---- ORDER BY and the database file ----

def test_order_by_leaves_the_database_file_as_it_was(path):
    numbers(path, 5000).get("nums", 1)
    with open(path, "rb") as f:
        before = f.read()
    cur = connect(path).cursor()
    for sql in ["SELECT id FROM nums ORDER BY score", "SELECT * FROM nums ORDER BY id DESC",
                "SELECT id FROM nums ORDER BY score LIMIT 10"]:
        cur.execute(sql)
        while cur.fetchmany(1000):
            with open(path, "rb") as f:
                assert f.read() == before
    with open(path, "rb") as f:
        assert f.read() == before


def test_writer_on_the_same_file_between_fetches_loses_nothing(path):
    writer = numbers(path, 5000)
    conn = connect(path)
    a, b = conn.cursor(), conn.cursor()
    a.execute("SELECT id FROM nums ORDER BY score")
    added = 0
    while page := a.fetchmany(700):
        writer.insert("nums", {"id": 10_000 + added, "score": added})
        added += 1
        b.execute("SELECT id FROM nums ORDER BY score DESC")  # a fresh sort at every page
        assert len(b.fetchmany(3)) == 3
    reopened = velmo.Database.open(path)
    cur = connect(path).cursor()
    cur.execute("SELECT id FROM nums")
    assert len(cur.fetchall()) == 5000 + added
    assert reopened.get("nums", 10_000 + added - 1) is not None


# ---- Threads ----

def test_cursors_on_one_connection_in_threads(path):
    numbers(path, 2000)
    conn = connect(path)
    results, errors = [], []

    def work():
        try:
            cur = conn.cursor()
            cur.execute("SELECT id FROM nums ORDER BY score")
            got = []
            while row := cur.fetchone():
                got.append(row)
            results.append(len(got))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [2000] * 4
