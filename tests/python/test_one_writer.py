"""Several connections on one database file, in one process and in two: one
writes at a time, a write after another connection's write raises OSError
and writes nothing, every acknowledged write survives, the file always
opens, and in-place compaction keeps symbolic links and refuses the
connections it replaced the file under."""
import fcntl
import json
import os
import re
import select
import subprocess
import sys
import threading
import time

import pytest

from conftest import USERS_FIELDS, USERS_INDEXES

import velmo

CHANGED = "database file was changed by another connection; reopen the database"
LOCKED = "database file is locked by another writer"

# A writer in another process: runs one command per input line against its
# own connection and answers with one JSON line. On a refusal it reopens,
# as an application would, and tries the same write once more.
CHILD = r"""
import json, sys, velmo
CHANGED, LOCKED = sys.argv[2], sys.argv[3]
path = sys.argv[1]
db = velmo.Database.open(path)


def insert_each(first, count):
    # Each row's email is contested by the other writer: a refusal reopens
    # and tries again, a unique clash means the other one won.
    global db
    acked = []
    for i in range(count):
        while True:
            try:
                db.insert("users", {"id": first + i, "email": "u" + str(i)})
                acked.append(first + i)
                break
            except OSError as e:
                assert str(e) in (CHANGED, LOCKED), str(e)
                db = velmo.Database.open(path)
            except ValueError:
                break
    return acked


for line in sys.stdin:
    op, arg = json.loads(line)
    if op == "race":
        print(json.dumps(["ok", insert_each(*arg)]), flush=True)
        continue
    for attempt in range(2):
        try:
            if op == "get":
                print(json.dumps(["ok", db.get("users", arg) is not None]), flush=True)
                break
            if op == "insert":
                db.insert("users", arg)
            elif op == "register":
                db.register_collection(arg, '[{"path": ["id"], "type": "int64"}]', "id")
            print(json.dumps(["ok", None]), flush=True)
            break
        except OSError as e:
            print(json.dumps(["refused" if attempt == 0 else "oserror", str(e)]), flush=True)
            db = velmo.Database.open(path)
        except ValueError as e:
            print(json.dumps(["valueerror", str(e)]), flush=True)
            break
"""


class Child:
    """The writer in the second process."""

    def __init__(self, path):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(velmo.__file__))
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, path, CHANGED, LOCKED],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)

    def send(self, op, arg):
        self.proc.stdin.write(json.dumps([op, arg]) + "\n")
        self.proc.stdin.flush()

    def answer(self):
        return json.loads(self.proc.stdout.readline())

    def run(self, op, arg):
        """Every answer of one command: a refusal is followed by the retry's."""
        self.send(op, arg)
        answers = [self.answer()]
        if answers[0][0] == "refused":
            answers.append(self.answer())
        return answers

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


@pytest.fixture
def child(db_path):
    made = []

    def start():
        made.append(Child(db_path))
        return made[-1]

    yield start
    for c in made:
        c.close()


@pytest.fixture
def users_file(db_path):
    velmo.Database.open(db_path).register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    return db_path


def refused(call, *args):
    with pytest.raises(OSError) as caught:
        call(*args)
    assert str(caught.value) == CHANGED
    assert not isinstance(caught.value, (FileNotFoundError, PermissionError))


def test_two_connections_in_one_process_interleave(users_file):
    a = velmo.Database.open(users_file)
    b = velmo.Database.open(users_file)
    acked = set()
    for i in range(12):
        writer = a if i % 2 == 0 else b
        if i > 0:
            refused(writer.insert, "users", {"id": i, "email": f"{i}@x"})
            assert writer.get("users", i) is None
            writer = velmo.Database.open(users_file)  # reopened, it sees the other's rows
            assert all(writer.get("users", j) is not None for j in acked)
        writer.insert("users", {"id": i, "email": f"{i}@x"})
        acked.add(i)
        if i % 2 == 0:
            a = writer
        else:
            b = writer
    reopened = velmo.Database.open(users_file)
    assert sorted(j for j in range(12) if reopened.get("users", j) is not None) == sorted(acked)


def test_refused_writes_of_every_kind_leave_the_file_openable(users_file):
    velmo.Database.open(users_file).insert("users", {"id": 0, "email": "zero@x"})
    a = velmo.Database.open(users_file)
    b = velmo.Database.open(users_file)
    a.insert("users", {"id": 1, "email": "same@x"})
    a.register_collection("pets", USERS_FIELDS, "id")
    refused(b.insert, "users", {"id": 2, "email": "same@x"})
    refused(b.register_collection, "birds", USERS_FIELDS, "id")
    refused(b.delete, "users", 0)
    with pytest.raises(OSError, match=CHANGED):
        with b.transaction():
            b.insert("users", {"id": 3, "email": "three@x"})
    # b still reads the state it loaded; none of its writes are in it.
    assert b.collection_names() == ["users"]
    assert [b.get("users", i) is not None for i in (0, 1, 2, 3)] == [True, False, False, False]

    reopened = velmo.Database.open(users_file)
    assert reopened.collection_names() == ["pets", "users"]
    assert reopened.get("users", 1)["email"] == "same@x"
    assert reopened.get("users", 0) is not None and reopened.get("users", 2) is None
    with pytest.raises(ValueError):
        reopened.insert("users", {"id": 2, "email": "same@x"})


def test_a_held_lock_makes_a_write_fail_after_a_bounded_wait(users_file):
    db = velmo.Database.open(users_file)
    with open(users_file, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        started = time.monotonic()
        with pytest.raises(OSError, match=f"^{LOCKED}$"):
            db.insert("users", {"id": 1, "email": "x"})
        assert 1.5 < time.monotonic() - started < 30
    db.insert("users", {"id": 1, "email": "x"})
    assert velmo.Database.open(users_file).get("users", 1) is not None


def test_a_writer_in_another_process_interleaves(users_file, child):
    other = child()
    assert other.run("get", 1) == [["ok", False]]  # it has opened the file
    mine = velmo.Database.open(users_file)
    mine.insert("users", {"id": 1, "email": "same@x"})
    # Its connection predates that write: refused; reopened, it finds the
    # unique email taken.
    (first, second) = other.run("insert", {"id": 2, "email": "same@x"})
    assert first == ["refused", CHANGED] and second[0] == "valueerror"
    assert other.run("insert", {"id": 3, "email": "three@x"}) == [["ok", None]]
    refused(mine.insert, "users", {"id": 4, "email": "four@x"})
    mine = velmo.Database.open(users_file)
    mine.insert("users", {"id": 4, "email": "four@x"})
    assert other.run("register", "pets") == [["refused", CHANGED], ["ok", None]]
    refused(mine.register_collection, "birds", USERS_FIELDS, "id")
    mine = velmo.Database.open(users_file)
    mine.register_collection("birds", USERS_FIELDS, "id")
    # A compaction here replaces the file under the other connection.
    mine.compact()
    assert other.run("insert", {"id": 5, "email": "five@x"}) == [["refused", CHANGED], ["ok", None]]

    reopened = velmo.Database.open(users_file)
    assert reopened.collection_names() == ["birds", "pets", "users"]
    assert [reopened.get("users", i) is not None for i in range(1, 6)] == [
        True, False, True, True, True]


def test_writers_racing_in_two_processes_lose_no_acknowledged_write(users_file, child):
    other = child()
    assert other.run("get", 1) == [["ok", False]]
    count = 120
    other.send("race", [1000, count])
    mine = velmo.Database.open(users_file)
    acked = []
    for i in range(count):
        while True:
            try:
                mine.insert("users", {"id": i, "email": f"u{i}"})
                acked.append(i)
                break
            except OSError as e:
                assert str(e) in (CHANGED, LOCKED)
                mine = velmo.Database.open(users_file)
            except ValueError:
                break
    status, theirs = other.answer()
    assert status == "ok"
    acked += theirs

    reopened = velmo.Database.open(users_file)  # no unique clash, no damage
    ids = list(range(count)) + list(range(1000, 1000 + count))
    present = [i for i in ids if reopened.get("users", i) is not None]
    assert sorted(present) == sorted(acked)
    assert sorted(reopened.get("users", i)["email"] for i in present) == sorted(
        f"u{i}" for i in range(count))


# A writer in another process for the given seconds: every other insert's
# superblock write (the third file change of an insert: the log write, its
# sync, the superblock) fails, and the insert is undone and raises. Answers
# with the ids acknowledged and the ids whose insert raised.
FAILING_WRITER = r"""
import json, os, sys, time, velmo
path, seconds = sys.argv[1], float(sys.argv[2])
db = velmo.Database.open(path)
print(json.dumps("ready"), flush=True)
acked, raised = [], []
deadline = time.monotonic() + seconds
i = 0
while time.monotonic() < deadline:
    fail = i % 2 == 0
    size = os.path.getsize(path)
    db._fail_store_call(3 if fail else 0)
    try:
        db.insert("users", {"id": i, "email": str(i)})
        assert not fail
        acked.append(i)
    except OSError as e:
        assert fail and str(e) == "Input/output error (os error 5)", str(e)
        assert os.path.getsize(path) == size  # undone
        raised.append(i)
    db._fail_store_call(0)
    i += 1
print(json.dumps([acked, raised]), flush=True)
"""


def test_opens_racing_a_writer_whose_appends_fail_see_only_acknowledged_rows(users_file):
    if not hasattr(velmo.Database, "_fail_store_call"):
        pytest.skip("built without VELMO_TEST_HOOKS")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(velmo.__file__))
    writer = subprocess.Popen([sys.executable, "-c", FAILING_WRITER, users_file, "2"],
                              stdout=subprocess.PIPE, text=True, env=env)
    assert json.loads(writer.stdout.readline()) == "ready"
    seen, opened, errors = set(), 0, set()
    while writer.poll() is None:
        try:
            db = velmo.Database.open(users_file)
        except OSError as e:
            errors.add(str(e))
            continue
        opened += 1
        seen.update(row["id"] for row in db.collection("users").all())
    acked, raised = json.loads(writer.stdout.readline())
    assert writer.wait(timeout=60) == 0
    assert acked and raised and opened > 0
    assert errors <= {CHANGED}
    assert not seen & set(raised)
    assert seen <= set(acked)
    reopened = velmo.Database.open(users_file)
    assert sorted(row["id"] for row in reopened.collection("users").all()) == acked


def test_compaction_through_a_symlink_keeps_the_link_and_refuses_a_second_handle(
        users_file, tmp_path):
    link = tmp_path / "link.velmo"
    os.symlink(os.path.basename(users_file), link)
    db = velmo.Database.open(str(link))
    for i in range(40):
        db.insert("users", {"id": i, "email": f"{i}@x"})
    for i in range(0, 40, 2):
        db.delete("users", i)
    second = velmo.Database.open(users_file)
    before = os.stat(users_file)
    db.compact()

    assert os.path.islink(link) and os.readlink(link) == os.path.basename(users_file)
    after = os.stat(users_file)
    assert after.st_ino != before.st_ino and after.st_size < before.st_size
    assert (after.st_mode, after.st_uid, after.st_gid) == (
        before.st_mode, before.st_uid, before.st_gid)
    assert sorted(os.listdir(tmp_path)) == sorted([link.name, os.path.basename(users_file)])

    # The second handle still reads what it loaded, and writes nothing.
    assert second.get("users", 1)["email"] == "1@x"
    refused(second.insert, "users", {"id": 100, "email": "100@x"})
    with pytest.raises(ValueError, match=f"^i/o error: {re.escape(CHANGED)}$"):
        second.compact()
    db.insert("users", {"id": 41, "email": "41@x"})  # the compacting handle writes on

    reopened = velmo.Database.open(str(link))
    assert [i for i in range(101) if reopened.get("users", i) is not None] == list(
        range(1, 40, 2)) + [41]


def test_compact_to_onto_a_file_another_connection_writes_takes_its_lock(users_file, tmp_path):
    dest = str(tmp_path / "dest.velmo")
    on_dest = velmo.Database.open(dest)
    on_dest.register_collection("pets", USERS_FIELDS, "id")
    on_dest.insert("pets", {"id": 1, "email": "cat@x"})
    source = velmo.Database.open(users_file)
    for i in range(3):
        source.insert("users", {"id": i, "email": f"{i}@x"})

    with open(dest, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        with pytest.raises(ValueError, match=f"^i/o error: {LOCKED}$"):
            source.compact_to(dest)
    assert velmo.Database.open(dest).collection_names() == ["pets"]

    source.compact_to(dest)
    refused(on_dest.insert, "pets", {"id": 2, "email": "dog@x"})
    reopened = velmo.Database.open(dest)
    assert reopened.collection_names() == ["users"]
    assert [reopened.get("users", i)["email"] for i in range(3)] == ["0@x", "1@x", "2@x"]


OWN_FILE = "compaction destination is the database's own file; compact it in place instead"


@pytest.mark.parametrize("through_link", [False, True], ids=["path", "symlink"])
def test_a_stale_connection_may_not_compact_onto_its_own_path(users_file, tmp_path, through_link):
    stale = velmo.Database.open(users_file)
    stale.insert("users", {"id": 1, "email": "1@x"})
    other = velmo.Database.open(users_file)
    other.insert("users", {"id": 2, "email": "2@x"})
    other.compact()  # a new file at the path: not the one `stale` holds
    other.insert("users", {"id": 3, "email": "3@x"})
    dest = users_file
    if through_link:
        dest = str(tmp_path / "link.velmo")
        os.symlink(users_file, dest)
    with open(users_file, "rb") as f:
        image = f.read()

    with pytest.raises(ValueError, match=f"^i/o error: {re.escape(OWN_FILE)}$"):
        stale.compact_to(dest)
    with open(users_file, "rb") as f:
        assert f.read() == image
    reopened = velmo.Database.open(users_file)
    assert [reopened.get("users", i)["email"] for i in (1, 2, 3)] == ["1@x", "2@x", "3@x"]

    # Onto any other path it copies what it loaded.
    stale.compact_to(str(tmp_path / "copy.velmo"))
    copy = velmo.Database.open(str(tmp_path / "copy.velmo"))
    assert [copy.get("users", i) is not None for i in (1, 2, 3)] == [True, False, False]
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["copy.velmo", os.path.basename(users_file)] + (["link.velmo"] if through_link else []))


# Compacts the database at the path in place once per line read, each time
# through a fresh connection; answers "done".
COMPACT_EACH_LINE = r"""
import sys, velmo
for line in sys.stdin:
    velmo.Database.open(sys.argv[1]).compact()
    print("done", flush=True)
"""

STRADDLE_ATTEMPTS = 20


def holds_file(st):
    """Whether this process has the file st was taken of open."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            held = os.stat(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if (held.st_dev, held.st_ino) == (st.st_dev, st.st_ino):
            return True
    return False


def test_a_connection_whose_open_straddled_a_compaction_may_not_compact_onto_its_place(tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    path = str(folder / "a.velmo")
    db = velmo.Database.open(path)
    db.register_collection("t", '[{"path": ["id"], "type": "int64"}, '
                                '{"path": ["s"], "type": "string"}]', "id")
    with db.transaction():
        for i in range(20000):
            db.insert("t", {"id": i, "s": f"row {i}"})
    del db

    # Opens the file again and again while another process compacts it, until
    # an open finds the file it opened replaced under the path by the time it
    # returns.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(velmo.__file__))
    compactor = subprocess.Popen([sys.executable, "-c", COMPACT_EACH_LINE, path],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    stale = None
    try:
        for _ in range(STRADDLE_ATTEMPTS):
            compactor.stdin.write("go\n")
            compactor.stdin.flush()
            done = False
            while stale is None and not done:
                done = bool(select.select([compactor.stdout], [], [], 0)[0])
                before = os.stat(path)
                db = velmo.Database.open(path)
                if os.stat(path).st_ino != before.st_ino and holds_file(before):
                    stale = db
                del db
            assert compactor.stdout.readline() == "done\n"
            if stale is not None:
                break
    finally:
        compactor.stdin.close()
        assert compactor.wait(timeout=60) == 0
    if stale is None:
        pytest.skip(f"no open straddled a compaction in {STRADDLE_ATTEMPTS} attempts")

    os.rename(folder, tmp_path / "d2")
    moved = str(tmp_path / "d2" / "a.velmo")
    velmo.Database.open(moved).insert("t", {"id": -1, "s": "acked"})
    with pytest.raises(ValueError, match=f"^i/o error: {re.escape(OWN_FILE)}$"):
        stale.compact_to(moved)
    reopened = velmo.Database.open(moved)
    assert reopened.get("t", -1) == {"id": -1, "s": "acked"}
    assert reopened.get("t", 19999) == {"id": 19999, "s": "row 19999"}


# Compacts two databases onto one path in turn until the time is up; prints
# how many compactions it made.
COMPACTOR = r"""
import json, sys, time, velmo
a, b = velmo.Database.open(sys.argv[1]), velmo.Database.open(sys.argv[2])
dest, seconds = sys.argv[3], float(sys.argv[4])
done = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    (a if done % 2 == 0 else b).compact_to(dest)
    done += 1
print(json.dumps(done))
"""


def test_opens_during_compactions_onto_their_path_see_one_whole_image(tmp_path):
    # Two images of one length that differ in every row.
    rows = {}
    for name in ("a", "b"):
        db = velmo.Database.open(str(tmp_path / f"{name}.velmo"))
        db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
        db.register_collection("marks", '[{"path": ["id"], "type": "int64"}]', "id")
        rows[name] = [{"id": i, "email": f"{name}{i:04}@x", "age": i} for i in range(200)]
        with db.transaction():
            for row in rows[name]:
                db.insert("users", row)
        db.compact_to(str(tmp_path / f"{name}.copy"))
    assert os.path.getsize(tmp_path / "a.copy") == os.path.getsize(tmp_path / "b.copy")
    dest = str(tmp_path / "dest.velmo")
    velmo.Database.open(str(tmp_path / "a.velmo")).compact_to(dest)

    env = dict(os.environ, PYTHONPATH=os.path.dirname(velmo.__file__))
    compactor = subprocess.Popen(
        [sys.executable, "-c", COMPACTOR, str(tmp_path / "a.velmo"), str(tmp_path / "b.velmo"), dest, "3"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    seen = {"a": 0, "b": 0, CHANGED: 0}
    mark = 0
    try:
        while compactor.poll() is None:
            try:
                db = velmo.Database.open(dest)
            except OSError as e:
                assert str(e) == CHANGED
                seen[CHANGED] += 1
                continue
            got = [db.get("users", i) for i in range(200)]
            assert got in (rows["a"], rows["b"])
            seen["a" if got == rows["a"] else "b"] += 1
            # A connection that read one image writes into that one or is
            # refused; it never appends to the other.
            mark += 1
            try:
                db.insert("marks", {"id": mark})
            except OSError as e:
                assert str(e) == CHANGED
    finally:
        out, err = compactor.communicate(timeout=60)
    assert compactor.returncode == 0, err
    assert int(out) > 10
    assert seen["a"] > 0 and seen["b"] > 0, seen
    db = velmo.Database.open(dest)
    assert [db.get("users", i) for i in range(200)] in (rows["a"], rows["b"])


# Superblock slots A and B: bytes 32 to 8224 of the file.
SLOTS = slice(32, 8224)


def unpublished_file(path):
    """Makes path a file whose last acknowledged insert (row 2) lies after the
    end its superblock publishes, as a power loss leaves it when the insert's
    log was synced and its superblock write was not: the superblock slots are
    put back as they were before that insert. Returns the file as the insert
    left it."""
    db = velmo.Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.insert("users", {"id": 1, "email": "one@x"})
    with open(path, "rb") as f:
        slots = f.read()[SLOTS]
    db.insert("users", {"id": 2, "email": "two@x"})
    with open(path, "rb") as f:
        written = f.read()
    with open(path, "r+b") as f:
        f.seek(SLOTS.start)
        f.write(slots)
    return written


# Holds the file's writer lock for the given seconds, after saying so.
LOCK_HOLDER = r"""
import fcntl, sys, time
with open(sys.argv[1], "rb") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    print("locked", flush=True)
    time.sleep(float(sys.argv[2]))
"""


def hold_in_another_process(path, seconds):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(velmo.__file__))
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path, str(seconds)],
                              stdout=subprocess.PIPE, text=True, env=env)
    assert holder.stdout.readline() == "locked\n"
    return lambda: holder.wait(timeout=60) == 0


def hold_in_a_thread(path, seconds):
    # The thread lets go of the lock only if the open gives up the
    # interpreter lock while it waits.
    f = open(path, "rb")
    fcntl.flock(f, fcntl.LOCK_EX)

    def let_go():
        time.sleep(seconds)
        fcntl.flock(f, fcntl.LOCK_UN)
        f.close()

    thread = threading.Thread(target=let_go)
    thread.start()
    return lambda: thread.join(timeout=60) is None and not thread.is_alive()


@pytest.mark.parametrize("hold", [hold_in_another_process, hold_in_a_thread])
def test_an_open_waits_for_a_held_lock_and_keeps_the_last_acknowledged_write(db_path, hold):
    written = unpublished_file(db_path)
    ended = hold(db_path, 0.5)
    db = velmo.Database.open(db_path)
    assert ended()
    assert [db.get("users", i) is not None for i in (1, 2)] == [True, True]
    # The open published it: the file is as the insert left it.
    with open(db_path, "rb") as f:
        assert f.read() == written
    db.insert("users", {"id": 3, "email": "three@x"})


# Opens the file once told to, and says whether it holds rows 1 and 2.
OPENER = r"""
import json, sys, velmo
sys.stdin.readline()
db = velmo.Database.open(sys.argv[1])
print(json.dumps([db.get("users", i) is not None for i in (1, 2)]), flush=True)
"""


def test_processes_opening_such_a_file_at_once_all_keep_the_last_acknowledged_write(db_path):
    written = unpublished_file(db_path)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(velmo.__file__))
    openers = [subprocess.Popen([sys.executable, "-c", OPENER, db_path], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, env=env) for _ in range(6)]
    for opener in openers:
        opener.stdin.write("go\n")
    for opener in openers:
        opener.stdin.flush()
    seen = [json.loads(opener.stdout.readline()) for opener in openers]
    for opener in openers:
        opener.stdin.close()
        assert opener.wait(timeout=60) == 0
    assert seen == [[True, True]] * 6
    with open(db_path, "rb") as f:
        assert f.read() == written


def reopen_with_dbapi(path):
    velmo.dbapi.connect(path).close()


def reopen_with_database(path):
    velmo.Database.open(path)


@pytest.mark.parametrize("reopen", [reopen_with_dbapi, reopen_with_database])
def test_an_open_publishes_what_it_keeps_before_a_cut_append(db_path, reopen):
    # Row 2's transaction lies whole after the published end, and row 3's
    # append began after it (its TxnBegin and part of its record landed), as
    # a power loss leaves them. The open that keeps row 2 publishes it, so
    # any later open, even through dbapi, leaves the file alone.
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    snaps = []
    for i in (1, 2, 3):
        db.insert("users", {"id": i, "email": f"u{i}@x"})
        with open(db_path, "rb") as f:
            snaps.append(f.read())
    s1, s2, s3 = snaps
    with open(db_path, "wb") as f:
        f.write(s1 + s3[len(s1):len(s2) + 70])
    a = velmo.Database.open(db_path)
    assert [a.get("users", i) is not None for i in (1, 2, 3)] == [True, True, False]
    with open(db_path, "rb") as f:
        assert f.read() == s2
    reopen(db_path)
    with open(db_path, "rb") as f:
        assert f.read() == s2
    a.insert("users", {"id": 4, "email": "u4@x"})
    assert velmo.Database.open(db_path).get("users", 4) is not None
