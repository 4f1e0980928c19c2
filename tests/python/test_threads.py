"""A Database shared by threads: the open transaction belongs to the thread
that began it; writes from other threads wait for it to end, then run on
their own; the interpreter lock is given up around the engine work."""
import contextlib
import functools
import gc
import glob
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time

import pytest

from conftest import USERS_FIELDS, USERS_INDEXES, field, fields_json

import velmo

NESTED = "nested transactions are not supported"
BUSY = "database is busy: a transaction is open in another thread"
ROLLED_BACK = "the transaction of this block was rolled back before the block ended"
WITH_SCORE = fields_json(
    field("id", "int64"),
    field("email", "string"),
    field("age", {"optional": "int64"}),
    field("score", {"optional": "int64"}),
)


@pytest.fixture
def file_db(db_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.insert("users", {"id": 9, "email": "old@x"})
    return db


def in_thread(fn):
    """Starts fn in a thread; the thread records its result or exception."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # noqa: B036 - checked by the test
            outcome["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, outcome


def begin_and_insert(db, key):
    with db.transaction():
        db.insert("users", {"id": key, "email": f"{key}@x"})


# Each write from another thread, and what it leaves behind once it has run.
WRITES = [
    ("insert", lambda db, p: db.insert("users", {"id": 5, "email": "t@x"}),
     lambda db, p, v: db.get("users", 5)["email"] == "t@x"),
    ("delete", lambda db, p: db.delete("users", 9),
     lambda db, p, v: db.get("users", 9) is None),
    ("register_collection", lambda db, p: db.register_collection("more", USERS_FIELDS, "id"),
     lambda db, p, v: db.collection_names() == ["more", "users"]),
    ("register_schema_version",
     lambda db, p: db.register_schema_version("users", WITH_SCORE, USERS_INDEXES),
     lambda db, p, v: v == 2),
    ("backfill_top_level_field", lambda db, p: db.backfill_top_level_field("users", "age", 3),
     lambda db, p, v: v is None),
    ("rebuild_indexes", lambda db, p: db.rebuild_indexes("users"), lambda db, p, v: v is None),
    ("compact", lambda db, p: db.compact(), lambda db, p, v: v is None),
    ("compact_to", lambda db, p: db.compact_to(p + ".copy"),
     lambda db, p, v: velmo.Database.open(p + ".copy").get("users", 9) is not None),
    ("transaction", lambda db, p: begin_and_insert(db, 6),
     lambda db, p, v: db.get("users", 6) is not None),
]


@pytest.mark.parametrize("name,write,check", WRITES, ids=[w[0] for w in WRITES])
def test_a_write_from_another_thread_waits_for_the_transaction(file_db, db_path, name, write,
                                                               check):
    db = file_db
    with pytest.raises(KeyError):
        with db.transaction():
            db.insert("users", {"id": 1, "email": "a@x"})
            worker, outcome = in_thread(lambda: write(db, db_path))
            worker.join(0.3)
            assert worker.is_alive()  # waiting, while this thread goes on
            reader, seen = in_thread(lambda: db.get("users", 1))
            reader.join()
            assert seen["value"]["email"] == "a@x"  # reads see the staged row at once
            db.insert("users", {"id": 2, "email": "b@x"})
            raise KeyError("roll back")
    worker.join()
    assert "error" not in outcome, outcome
    assert check(db, db_path, outcome["value"])  # ran on its own after the rollback
    for check_db in (db, velmo.Database.open(db_path)):
        assert check_db.get("users", 1) is None and check_db.get("users", 2) is None
        assert check(check_db, db_path, outcome["value"])


def test_a_waiting_write_runs_after_a_commit(file_db):
    db = file_db
    with db.transaction():
        db.insert("users", {"id": 1, "email": "a@x"})
        worker, outcome = in_thread(lambda: db.insert("users", {"id": 1, "email": "late@x"}))
        worker.join(0.2)
        assert worker.is_alive()
    worker.join()
    assert outcome == {"value": None}
    assert db.get("users", 1)["email"] == "late@x"


def test_a_write_waiting_too_long_fails_and_changes_nothing(file_db, db_path):
    db = file_db
    hook = getattr(db, "_set_busy_timeout", None)
    if hook is None:
        pytest.skip("built without VELMO_TEST_HOOKS")
    hook(200)
    size = os.path.getsize(db_path)
    with db.transaction():
        db.insert("users", {"id": 1, "email": "a@x"})
        for write in (lambda: db.insert("users", {"id": 5, "email": "t@x"}),
                      db.transaction().__enter__,
                      lambda: db.transaction().__exit__(ValueError)):
            worker, outcome = in_thread(write)
            worker.join()
            assert type(outcome["error"]) is RuntimeError
            assert str(outcome["error"]) == BUSY
        assert db.get("users", 1) is not None  # not rolled back by the other thread
        assert db.get("users", 5) is None
        assert os.path.getsize(db_path) == size
    assert db.get("users", 1) is not None and db.get("users", 5) is None


def test_the_owner_thread_still_gets_the_nested_error(file_db):
    db = file_db
    first, second = db.transaction(), db.transaction()
    first.__enter__()
    with pytest.raises(RuntimeError, match=f"^{NESTED}$"):
        second.__enter__()
    db.insert("users", {"id": 1, "email": "a@x"})  # through any object: part of it
    db.collection("users").where("email", "a@x").all()
    second.__exit__(ValueError)
    assert db.get("users", 1) is None


def suspended_in_a_transaction(db):
    """A generator that a thread entered into a transaction and that ended
    with the thread (which rolled the transaction back)."""
    def gen():
        with db.transaction():
            yield
    holder = []
    t = threading.Thread(target=lambda: (holder.append(gen()), next(holder[0])))
    t.start()
    t.join()
    return holder


def resume(holder):
    with pytest.raises(RuntimeError, match=f"^{ROLLED_BACK}$"):  # its block did not commit
        next(holder[0], None)


def collect(holder):
    holder.clear()
    gc.collect()


# How the generator's with block ends, later, in the main thread: closed by
# the collector (exit with GeneratorExit) or run to its end (a plain exit).
GENERATOR_ENDS = [("collected", collect), ("resumed", resume)]


@pytest.mark.parametrize("raises", [False, True], ids=["block_ends", "block_raises"])
@pytest.mark.parametrize("name,finish", GENERATOR_ENDS, ids=[g[0] for g in GENERATOR_ENDS])
def test_a_transaction_ended_with_its_thread_leaves_a_later_block_alone(file_db, db_path, name,
                                                                         finish, raises):
    db = file_db
    holder = suspended_in_a_transaction(db)
    with pytest.raises(KeyError) if raises else contextlib.nullcontext():
        with db.transaction():
            db.insert("users", {"id": 1, "email": "a@x"})
            finish(holder)
            assert db.get("users", 1) is not None  # neither lost
            assert velmo.Database.open(db_path).get("users", 1) is None  # nor committed
            db.insert("users", {"id": 2, "email": "b@x"})
            if raises:
                raise KeyError("from the block")
    for check_db in (db, velmo.Database.open(db_path)):
        assert [check_db.get("users", k) is not None for k in (1, 2)] == [not raises] * 2


def staged_block(db):
    """A block that stages row 1 in its transaction, pauses, then writes row 2."""
    with db.transaction():
        db.insert("users", {"id": 1, "email": "a@x"})
        yield
        db.insert("users", {"id": 2, "email": "b@x"})


def entered_in_a_thread_that_ends(db, block):
    worker = threading.Thread(target=next, args=(block,))
    worker.start()
    worker.join()  # the thread's end rolls its transaction back


def entered_here_then(end):
    def run(db, block):
        next(block)
        end(db)
    return run


def a_commit_that_fails(db):
    db._fail_store_call(1)
    try:
        with pytest.raises(OSError, match=r"\(os error 5\)$"):
            db.transaction().__exit__()  # a failed commit drops the transaction
    finally:
        db._fail_store_call(0)


# How the transaction that the block began ends before the block goes on in
# the main thread; whether row 1 is kept when the block then ends normally
# and when it raises; whether its normal exit raises RuntimeError ROLLED_BACK.
BLOCK_ENDINGS = [
    ("its_thread_ends", entered_in_a_thread_that_ends, (False, False), True),
    ("another_object_rolls_back",
     entered_here_then(lambda db: db.transaction().__exit__(ValueError)), (False, False), True),
    ("another_objects_commit_fails", entered_here_then(a_commit_that_fails), (False, False), True),
    ("another_object_commits", entered_here_then(lambda db: db.transaction().__exit__()),
     (True, True), False),
    ("its_own_exit", entered_here_then(lambda db: None), (True, False), False),
]


@pytest.mark.parametrize("raises", [False, True], ids=["block_ends", "block_raises"])
@pytest.mark.parametrize("name,end,kept,reported", BLOCK_ENDINGS,
                         ids=[e[0] for e in BLOCK_ENDINGS])
def test_a_block_whose_transaction_was_rolled_back_elsewhere_does_not_read_as_committed(
        file_db, db_path, name, end, kept, reported, raises):
    db = file_db
    if name == "another_objects_commit_fails" and not hasattr(db, "_fail_store_call"):
        pytest.skip("built without VELMO_TEST_HOOKS")
    block = staged_block(db)
    end(db, block)
    if raises:
        with pytest.raises(KeyError):  # the block's own error goes on
            block.throw(KeyError("from the block"))
    elif reported:
        with pytest.raises(RuntimeError, match=f"^{ROLLED_BACK}$"):
            next(block, None)
    else:
        assert next(block, None) is None
    # Row 2, written after the end, committed with the block's transaction
    # or, that one gone, on its own.
    rows = [kept[raises], not raises]
    for check_db in (db, velmo.Database.open(db_path)):
        assert [check_db.get("users", k) is not None for k in (1, 2)] == rows
    begin_and_insert(db, 3)  # no transaction was left open
    assert velmo.Database.open(db_path).get("users", 3) is not None


def test_an_ended_transactions_object_does_not_wait_for_another_thread(file_db, db_path):
    db = file_db
    hook = getattr(db, "_set_busy_timeout", None)
    if hook:
        hook(200)
    stale = db.transaction()
    with stale:
        pass
    entered, leave = threading.Event(), threading.Event()

    def other():
        with db.transaction():
            db.insert("users", {"id": 1, "email": "a@x"})
            entered.set()
            leave.wait()

    worker, outcome = in_thread(other)
    entered.wait()
    try:
        assert stale.__exit__(ValueError) is False
        assert stale.__exit__() is False
    finally:
        leave.set()
        worker.join()
    assert outcome == {"value": None}
    assert velmo.Database.open(db_path).get("users", 1) is not None


def test_stress_threads_on_one_file_database(db_path, tmp_path):
    db = velmo.Database.open(db_path)
    db.register_collection(
        "users", USERS_FIELDS, "id",
        json.dumps([{"name": "by_email", "path": ["email"], "kind": "unique"},
                    {"name": "by_age", "path": ["age"], "kind": "index"}]))
    model, model_lock, errors = {}, threading.Lock(), []
    deadline = time.monotonic() + 2.0
    workers = 8
    txn_base = 100_000

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: B036 - reported below
                errors.append(e)
        return run

    def writer(t):
        rnd = random.Random(t)
        mine = {}
        users = db.collection("users")
        while time.monotonic() < deadline:
            key = t * 1000 + rnd.randrange(50)
            op = rnd.random()
            if op < 0.5:  # insert, or replace when the key is there
                row = {"age": t, "email": f"{key}@x", "id": key}
                if rnd.random() < 0.3:
                    row["age"] = None
                db.insert("users", row)
                mine[key] = row
                with model_lock:
                    model[key] = row
            elif op < 0.7:
                db.delete("users", key)
                mine.pop(key, None)
                with model_lock:
                    model.pop(key, None)
            elif op < 0.9:
                assert db.get("users", key) == mine.get(key)
            else:
                got = sorted(r["id"] for r in users.where("age", t).all())
                assert got == sorted(k for k, r in mine.items() if r["age"] == t)

    def transactions():
        rnd = random.Random(99)
        n = 0
        while time.monotonic() < deadline:
            staged = {}
            commit = rnd.random() < 0.5
            try:
                with db.transaction():
                    for _ in range(rnd.randrange(1, 5)):
                        key = txn_base + n
                        n += 1
                        row = {"age": -1, "email": f"{key}@x", "id": key}
                        db.insert("users", row)
                        staged[key] = row
                        assert db.get("users", key) == row
                    time.sleep(0.002)  # other threads run while it is open
                    if not commit:
                        raise KeyError("roll back")
            except KeyError:
                pass
            if commit:
                with model_lock:
                    model.update(staged)
            time.sleep(0.002)

    copies = []

    def snapshots():
        n = 0
        while time.monotonic() < deadline:
            copy = str(tmp_path / f"copy{n % 2}.velmo")
            db.compact_to(copy)
            copies.append(len(velmo.Database.open(copy).collection("users").all()))
            n += 1
            time.sleep(0.01)

    threads = [threading.Thread(target=guarded(lambda t=t: writer(t))) for t in range(workers)]
    threads.append(threading.Thread(target=guarded(transactions)))
    threads.append(threading.Thread(target=guarded(snapshots)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert copies  # the snapshot thread got its turns

    def state(d):
        return {r["id"]: r for r in d.collection("users").all()}

    assert state(db) == model
    del db
    assert state(velmo.Database.open(db_path)) == model


HANG_BOUND = 20.0  # seconds a write may take before it counts as hung


def leave_open(db, key, entered=None, leave=None):
    """Begins a transaction, stages one row and ends the thread without
    leaving the transaction."""
    db.transaction().__enter__()
    db.insert("users", {"id": key, "email": f"{key}@x"})
    if entered:
        entered.set()
        leave.wait()
    return threading.get_ident()


def write_from_a_thread_with_the_same_id(db, ended):
    """Writes from a new thread that the runtime gave the ended thread's id."""
    for _ in range(50):
        time.sleep(0.02)  # the ended thread's stack, and with it its id, is free again
        worker, outcome = in_thread(lambda: threading.get_ident() == ended["value"] and
                                    db.insert("users", {"id": 5, "email": "5@x"}) is None)
        worker.join(HANG_BOUND)
        assert not worker.is_alive()
        if outcome != {"value": False}:
            return outcome
    pytest.skip("the runtime gave no new thread the ended thread's id")


def write_from_the_main_thread(db, ended):
    try:
        return {"value": db.insert("users", {"id": 5, "email": "5@x"}) is None}
    except BaseException as e:  # noqa: B036 - checked by the test
        return {"error": e}


# Who writes next, once the thread that left its transaction open has ended.
NEXT_WRITERS = [
    ("thread_with_the_same_id", write_from_a_thread_with_the_same_id),
    ("main_thread", write_from_the_main_thread),
]


@pytest.mark.parametrize("name,write", NEXT_WRITERS, ids=[w[0] for w in NEXT_WRITERS])
def test_a_transaction_left_open_by_an_ended_thread_is_rolled_back(file_db, db_path, name, write):
    db = file_db
    hook = getattr(db, "_set_busy_timeout", None)
    if hook:
        hook(int(2 * HANG_BOUND * 1000))  # a missed wake-up shows as a hang
    ender, ended = in_thread(lambda: leave_open(db, 1))
    ender.join()
    assert "error" not in ended, ended
    assert write(db, ended) == {"value": True}
    for check_db in (db, velmo.Database.open(db_path)):
        assert check_db.get("users", 1) is None  # never acknowledged
        assert check_db.get("users", 5)["email"] == "5@x"  # committed on its own
    begin_and_insert(db, 6)
    assert velmo.Database.open(db_path).get("users", 6) is not None


def test_a_write_waiting_for_a_thread_that_ends_in_its_transaction_goes_on(file_db, db_path):
    db = file_db
    hook = getattr(db, "_set_busy_timeout", None)
    if hook:
        hook(int(2 * HANG_BOUND * 1000))  # a missed wake-up shows as a hang
    entered, leave = threading.Event(), threading.Event()
    ender, _ = in_thread(lambda: leave_open(db, 1, entered, leave))
    entered.wait()
    waiter, outcome = in_thread(lambda: db.insert("users", {"id": 5, "email": "5@x"}))
    waiter.join(0.3)
    assert waiter.is_alive()  # waits for the open transaction
    leave.set()
    ender.join()
    waiter.join(HANG_BOUND)
    assert not waiter.is_alive()  # woken when the owner ended
    assert outcome == {"value": None}
    reopened = velmo.Database.open(db_path)
    assert reopened.get("users", 1) is None and reopened.get("users", 5) is not None


def test_a_thread_may_end_in_a_transaction_of_a_database_already_freed(db_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    holder = [db]
    del db
    entered, leave = threading.Event(), threading.Event()

    def run():
        leave_open(holder[0], 1)
        holder.clear()
        entered.set()
        leave.wait()

    ender, outcome = in_thread(run)
    entered.wait()
    gc.collect()
    leave.set()
    ender.join()
    assert outcome == {"value": None}
    assert velmo.Database.open(db_path).get("users", 1) is None


# A child whose daemon threads are inside calls when its main thread ends:
# each records the calls that returned; the main thread prints them once 60
# have returned, then ends, and the interpreter ends the threads.
INSIDE_CALLS_AT_EXIT = r"""
import json, sys, threading, velmo
path, op = sys.argv[1], sys.argv[2]
db = velmo.Database.open(path)
db.register_collection("t", json.dumps([{"path": ["id"], "type": "int64"}]), "id")
db.insert("t", {"id": 0})
returned, busy = [], threading.Event()

def spin(base):
    for key in range(base, base + 1_000_000, 2):
        if op == "insert":
            db.insert("t", {"id": key})
        elif op == "transaction":  # two rows that stand or fall together
            with db.transaction():
                db.insert("t", {"id": key})
                db.insert("t", {"id": key + 1})
        else:
            db.get("t", 0)
        returned.append(key)
        if len(returned) >= 60:
            busy.set()

for t in range(1, 7):
    threading.Thread(target=spin, args=(t * 1_000_000,), daemon=True).start()
busy.wait()
print(json.dumps(list(returned)))
"""
CHILD_RUNS = 20


@pytest.mark.parametrize("op", ["insert", "transaction", "get"])
def test_daemon_threads_inside_calls_end_quietly_at_exit(tmp_path, op):
    paths = [tmp_path / f"{i}.velmo" for i in range(CHILD_RUNS)]
    children = [subprocess.Popen([sys.executable, "-c", INSIDE_CALLS_AT_EXIT, str(p), op],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for p in paths]
    for path, child in zip(paths, children):
        out, err = child.communicate(timeout=120)
        assert (child.returncode, err) == (0, "")
        returned = json.loads(out)
        assert len(returned) >= 60
        stored = {r["id"] for r in velmo.Database.open(str(path)).collection("t").all()}
        if op == "get":
            assert stored == {0}
            continue
        assert set(returned) <= stored  # acknowledged writes are in the file
        if op == "transaction":
            assert all(k ^ 1 in stored for k in stored - {0})  # no transaction in part


# A child whose daemon thread loops on one call that releases the last
# reference to an object with a finalizer (fetched from the caller's objects,
# or made by velmo). The finalizer gives up the interpreter lock long enough
# for the interpreter to begin shutting down, so the thread is ended inside
# that release. The call is first made twice on the main thread, which
# checks that it released such a reference.
RELEASE_AT_EXIT = r"""
import json, sys, threading, time, uuid
import velmo

path, body = sys.argv[1], sys.argv[2]
released, looping, entered = [], [False], threading.Event()


def finalize(self, released=released, looping=looping, entered=entered, sleep=time.sleep,
             ident=threading.get_ident, main=threading.get_ident()):
    released.append(type(self).__name__)
    if looping[0] and ident() != main:
        entered.set()
        sleep(0.2)  # the interpreter begins to shut down meanwhile


class Waiter:
    # Kept by the looping thread: freed with the thread's state as the
    # interpreter shuts down, it gives the thread time to wake meanwhile.
    def __del__(self, sleep=time.sleep):
        sleep(0.4)


class Finalized:
    __del__ = finalize


Int = type("Int", (int,), {"__del__": finalize})
Seg = type("Seg", (str,), {"__del__": finalize})
Bytes = type("Bytes", (bytes,), {"__del__": finalize})


class Path(Finalized):  # the path "id" as a new Seg
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError
        return Seg("id")


class Items:  # the byte 7 as a new Int
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError
        return Int(7)


class Dropped(Finalized):  # converted as 1 once it has taken itself out of its holder
    def __init__(self, holder, key):
        self.holder, self.key = holder, key
        holder[key] = self

    def __index__(self):
        self.holder[self.key] = 1
        return 1


made, refusing = [0], [False]


class MadeUuid(uuid.UUID):  # the class velmo makes uuids with
    __del__ = finalize

    def __new__(cls, *args, **kwargs):
        made[0] += 1
        if refusing[0] and made[0] % 2 == 0:
            raise ValueError("refused")
        return super().__new__(cls)


class BytesUuid(MadeUuid):  # its bytes as a new Bytes
    @property
    def bytes(self):
        return Bytes(super().bytes)


uuid.UUID = MadeUuid  # looked up by velmo on first need
db = velmo.Database.open(path)
db.register_collection("t", json.dumps(
    [{"path": ["id"], "type": "int64"}, {"path": ["b"], "type": {"optional": "bytes"}},
     {"path": ["l"], "type": {"optional": {"list": "int64"}}}]
    + [{"path": ["u%02d" % i], "type": {"optional": "uuid"}} for i in range(16)]), "id")
db.register_collection("k", json.dumps([{"path": ["id"], "type": "bytes"}]), "id")
db.register_collection("q", json.dumps([{"path": ["id"], "type": "uuid"}]), "id")
for key in range(1, 4):
    db.insert("t", {"id": key, "u00": bytes(16), "u01": bytes(16)})
cursor = velmo.dbapi.connect(path).cursor()
exec("def step():\n    " + body)


def run():
    try:
        step()
    except BaseException as e:
        return type(e).__name__
    return None


outcome = sorted({str(run()) for _ in range(2)})
assert released, "no reference released"


def loop(local=threading.local()):
    local.waiter = Waiter()
    while True:
        run()


looping[0] = True
threading.Thread(target=loop, daemon=True).start()
print(json.dumps({"outcome": outcome, "entered": entered.wait(30)}))
"""
# (what velmo releases last, the call, what it raises)
RELEASE_AT_EXIT_CASES = [
    # The query path.
    ("where_path_segment", 'db.collection("t").where(Path(), 1)', None),
    ("where_value_item", 'db.collection("t").where("b", Items())', None),
    ("projected_path_segment", 'db.collection("t").all(fields=[Path()])', None),
    ("sql_parameter_item", 'cursor.execute("SELECT id FROM t WHERE b = ?", [Items()])', None),
    ("sql_parameter_taken_out",
     'cursor.execute("SELECT id FROM t WHERE id = ?", Dropped([None], 0).holder)', None),
    ("get_key_uuid_bytes", 'db.get("q", BytesUuid(int=5))', None),
    # A row of 19 fields whose second uuid is refused: the first one made.
    ("row_cut_short", 'refusing[0] = True; db.get("t", 1)', "ValueError"),
    ("buffered_rows_replaced", 'cursor.execute("SELECT u00 FROM t"); cursor.refill(3)', None),
    ("buffered_rows_of_a_freed_cursor",
     'c = velmo.dbapi.connect(path).cursor(); c.execute("SELECT u00 FROM t"); c.refill(3)', None),
    # The insert path.
    ("insert_key_item", 'db.insert("k", {"id": Items()})', None),
    ("row_value_taken_out", 'db.insert("t", Dropped({}, "id").holder)', None),
    ("list_item_taken_out", 'db.insert("t", {"id": 9, "l": Dropped([None], 0).holder})', None),
    ("bytes_value_item", 'db.insert("t", {"id": 9, "b": Items()})', None),
    ("uuid_value_bytes", 'db.insert("t", {"id": 9, "u00": BytesUuid(int=5)})', None),
    ("delete_key_item", 'db.delete("k", Items())', None),
    # Released while a fault unwinds the call.
    ("dropped_by_a_fault",
     'import velmo_probe; velmo_probe.Probe.new().fail_holding(Finalized)', "PanicException"),
]
RELEASE_AT_EXIT_RUNS = 3  # per interpreter


def with_this_velmo():
    """The environment in which a child imports this velmo."""
    return dict(os.environ, PYTHONPATH=os.path.dirname(velmo.__file__))


@functools.lru_cache(maxsize=None)
def interpreters():
    """Every CPython 3.9 or later on the PATH or under pyenv that imports this
    velmo, once each."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    names = [sys.executable, shutil.which("python3")]
    names += [shutil.which(f"python3.{minor}") for minor in range(9, 20)]
    names += sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3")))
    found = {}
    for name in filter(None, names):
        probe = subprocess.run(
            [name, "-c", "import os, sys; assert sys.version_info >= (3, 9); import velmo; "
                         "print(os.path.realpath(sys.executable))"],
            capture_output=True, text=True, env=with_this_velmo(), timeout=60)
        if probe.returncode == 0:
            found.setdefault(probe.stdout.strip(), name)
    return list(found.values())


@pytest.mark.parametrize("body,raised", [c[1:] for c in RELEASE_AT_EXIT_CASES],
                         ids=[c[0] for c in RELEASE_AT_EXIT_CASES])
def test_a_thread_ended_inside_a_release_of_a_reference_ends_quietly(tmp_path, body, raised):
    runs = [(python, tmp_path / f"{i}-{n}.velmo")
            for i, python in enumerate(interpreters()) for n in range(RELEASE_AT_EXIT_RUNS)]
    children = [subprocess.Popen([python, "-c", RELEASE_AT_EXIT, str(path), body],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=with_this_velmo())
                for python, path in runs]
    for (python, _), child in zip(runs, children):
        out, err = child.communicate(timeout=120)
        assert (python, child.returncode, err) == (python, 0, "")
        assert json.loads(out) == {"outcome": [str(raised)], "entered": True}


# A child that makes calls on a thread after exit handlers have run, and
# prints how many references to a value it passed were kept and how much the
# resident memory grew. The calls: an insert holding `marker` while it
# converts the row, then a read of 200 rows of 1 KiB.
CALLS_AFTER_EXIT_HANDLERS = r"""
import atexit, json, os, queue, sys, threading
case = sys.argv[1]
jobs, start = queue.Queue(), threading.Event()
atexit.register(jobs.join)  # registered before the import: run after what it registers
atexit.register(start.set)
import velmo

db = velmo.Database.open_in_memory()
db.register_collection("t", json.dumps([{"path": ["id"], "type": "int64"},
                                        {"path": ["s"], "type": "string"}]), "id")
db.register_collection("m", json.dumps([{"path": ["id"], "type": "int64"},
                                        {"path": ["s"], "type": "string"}]), "id")
for key in range(200):
    db.insert("t", {"id": key, "s": "x" * 1024})
marker = "marker %d" % os.getpid()  # made at run time: held by no code object
STEPS, WARM = 600, 50

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)

def calls(next_step=lambda: None, step_done=lambda: None):
    for i in range(STEPS):
        next_step()
        if i == 0:
            refs = sys.getrefcount(marker)
        db.insert("m", {"id": 0, "s": marker})
        db.delete("m", 0)
        db.collection("t").all()
        if i == WARM:
            rss = rss_mib()
        if i == STEPS - 1:
            print(json.dumps({"refs": sys.getrefcount(marker) - refs, "rss": rss_mib() - rss}),
                  flush=True)
        step_done()

def on_thread(daemon=False, **kw):
    t = threading.Thread(target=calls, kwargs=kw, daemon=daemon)
    t.start()
    return t

if case == "thread":
    on_thread().join()
elif case == "queue_drained_by_exit_handler":
    on_thread(daemon=True, next_step=lambda: (start.wait(), jobs.get()), step_done=jobs.task_done)
    for i in range(STEPS):
        jobs.put(i)
elif case == "handlers_run_early_then_thread":
    atexit._run_exitfuncs()
    on_thread().join()
elif case == "handlers_run_early_then_main_thread":
    atexit._run_exitfuncs()
    calls()
"""
EXIT_HANDLER_CASES = ["thread", "queue_drained_by_exit_handler", "handlers_run_early_then_thread",
                      "handlers_run_early_then_main_thread"]


@pytest.mark.parametrize("case", EXIT_HANDLER_CASES)
def test_calls_after_exit_handlers_release_their_references(case):
    child = subprocess.run([sys.executable, "-c", CALLS_AFTER_EXIT_HANDLERS, case],
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stderr) == (0, "")
    kept = json.loads(child.stdout)
    assert kept["refs"] == 0
    assert kept["rss"] < 32  # MiB; a call that keeps its rows grows it by about 150


def test_join_returns_after_the_ended_threads_transaction_is_rolled_back(users):
    db = users
    seen = []
    for key in range(2000):
        ender = threading.Thread(target=leave_open, args=(db, key))
        ender.start()
        ender.join()
        if db.get("users", key) is not None:
            seen.append(key)
    assert seen == []
    assert db.collection("users").all() == []
