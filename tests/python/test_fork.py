"""A Database after fork(): the child shares the parent's file description
and its writer lock, and may find the Database's mutex or its open
transaction held by a thread that does not exist there. Every call of the
child that takes the Database's lock therefore fails at once with OSError;
the parent goes on, and the child can open the file again."""
import contextlib
import ctypes
import fcntl
import gc
import json
import os
import select
import signal
import threading
import time
import warnings

import pytest

from conftest import USERS_FIELDS, USERS_INDEXES

import velmo

OTHER_PROCESS = "database was opened in another process; open it again in this one"
HANG_BOUND = 20.0  # seconds a child may take before it counts as hung


def fork(body):
    """Forks a child that runs body, then ends (with status 1 when body
    raised); returns its pid."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        finally:
            os._exit(code)
    return pid


def fork_and_run(fn):
    """Runs fn in a forked child and returns what it printed (a JSON value),
    or "hung" when the child did not answer within HANG_BOUND seconds."""
    read_end, write_end = os.pipe()

    def child():
        os.close(read_end)
        os.write(write_end, json.dumps(fn()).encode())

    pid = fork(child)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], HANG_BOUND)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        chunks = []
        while chunk := os.read(read_end, 65536):
            chunks.append(chunk)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        return json.loads(b"".join(chunks))
    finally:
        os.close(read_end)


def outcome(call):
    """What a call did in the child: ["ok"] or [exception type name, message]."""
    try:
        call()
        return ["ok"]
    except BaseException as e:  # noqa: B036 - reported to the parent
        return [type(e).__name__, str(e)]


def users_file(path):
    db = velmo.Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.insert("users", {"id": 1, "email": "1@x"})
    return db


# Every call of the child through an object the parent made, file-backed
# or in memory.
CHILD_CALLS = [
    ("insert", lambda db, conn: db.insert("users", {"id": 2, "email": "big@x" * 100_000})),
    ("delete", lambda db, conn: db.delete("users", 1)),
    ("get", lambda db, conn: db.get("users", 1)),
    ("collection_names", lambda db, conn: db.collection_names()),
    ("path", lambda db, conn: db.path()),
    ("register_collection", lambda db, conn: db.register_collection("more", USERS_FIELDS, "id")),
    ("transaction", lambda db, conn: db.transaction().__enter__()),
    ("query", lambda db, conn: db.collection("users").all()),
    ("compact", lambda db, conn: db.compact()),
    ("cursor", lambda db, conn: conn.cursor().execute("SELECT * FROM users")),
]


# A dbapi connection always opens a file.
CHILD_CASES = [(variant, name, call) for variant in ("file", "memory")
               for name, call in CHILD_CALLS if variant == "file" or name != "cursor"]


@pytest.mark.parametrize("variant,name,call", CHILD_CASES,
                         ids=[f"{c[1]}-{c[0]}" for c in CHILD_CASES])
def test_a_forked_child_is_refused_and_the_parent_goes_on(db_path, variant, name, call):
    if variant == "file":
        db = users_file(db_path)
        conn = velmo.dbapi.connect(db_path)
    else:
        db = velmo.Database.open_in_memory()
        db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
        db.insert("users", {"id": 1, "email": "1@x"})
        conn = None
    query = db.collection("users")  # made before the fork
    got = fork_and_run(lambda: [outcome(lambda: call(db, conn)),
                                outcome(query.all),
                                outcome(db.transaction)])
    assert got[0] == ["OSError", OTHER_PROCESS]
    assert got[1] == ["OSError", OTHER_PROCESS]
    assert got[2] == ["ok"]  # takes no lock
    db.insert("users", {"id": 3, "email": "3@x" * 100_000})
    db.delete("users", 1)
    with db.transaction():
        db.insert("users", {"id": 4, "email": "4@x"})
    if variant == "file":
        db = velmo.Database.open(db_path)
    assert sorted(r["id"] for r in db.collection("users").all()) == [3, 4]
    assert db.collection_names() == ["users"]


def test_a_forked_child_can_open_the_file_again(db_path):
    db = users_file(db_path)

    def child():
        again = velmo.Database.open(db_path)
        again.insert("users", {"id": 2, "email": "2@x"})
        return sorted(r["id"] for r in again.collection("users").all())

    assert fork_and_run(child) == [1, 2]
    assert velmo.Database.open(db_path).get("users", 2) is not None


def hold_in_thread(db, path):
    """Starts a thread that keeps the Database busy, and returns the thread
    and a function that ends the hold."""
    if path == "mutex":
        hook = getattr(db, "_hold_lock", None)
        if hook is None:
            pytest.skip("built without VELMO_TEST_HOOKS")
        thread = threading.Thread(target=hook, args=(1500,))
        thread.start()
        time.sleep(0.3)  # inside the call, holding the mutex
        return thread, lambda: None
    entered, leave = threading.Event(), threading.Event()

    def owner():
        with db.transaction():
            db.insert("users", {"id": 5, "email": "5@x"})
            entered.set()
            leave.wait()

    thread = threading.Thread(target=owner)
    thread.start()
    entered.wait()
    return thread, leave.set


@pytest.mark.parametrize("held", ["mutex", "transaction"])
def test_a_child_forked_while_another_thread_holds_the_database_does_not_block(db_path, held):
    db = users_file(db_path)
    thread, release = hold_in_thread(db, held)
    try:
        got = fork_and_run(lambda: [outcome(lambda: db.get("users", 1)),
                                    outcome(lambda: db.insert("users", {"id": 2, "email": "2@x"}))])
    finally:
        release()
        thread.join()
    assert got == [["OSError", OTHER_PROCESS]] * 2
    assert db.get("users", 1) is not None
    db.insert("users", {"id": 6, "email": "6@x"})
    rows = velmo.Database.open(db_path).collection("users").all()
    assert sorted(r["id"] for r in rows) == ([1, 5, 6] if held == "transaction" else [1, 6])


def checked_fields(i):
    """A collection whose code field must match a pattern of its own: "^c",
    then many optional groups, so that compiling and freeing it take a while."""
    return json.dumps([
        {"path": ["id"], "type": "int64"},
        {"path": ["code"], "type": "string",
         "constraints": [{"regex": f"^c(?:{i})?" + "(?:x|y)?" * 100}]},
    ])


def test_children_forked_while_threads_check_regexes_can_use_new_databases(tmp_path):
    """Six threads insert into collections with 96 patterns in all, more than
    the compiled-pattern cache keeps, so that they take its lock often and
    for long (to compile and to free patterns); meanwhile 60 children are
    forked, each checking rows against a pattern in a new database."""
    stop = threading.Event()
    failures = []

    def insert_until_stopped(t, db):
        try:
            for k in range(16):
                db.register_collection(f"codes{k}", checked_fields(100 * t + k), "id")
            n = 0
            while not stop.is_set():
                n += 1
                db.insert(f"codes{n % 16}", {"id": n % 50, "code": f"c{n}"})
        except BaseException as e:  # noqa: B036 - reported by the test
            failures.append(e)

    parents = [velmo.Database.open_in_memory() for _ in range(5)]
    parents.append(velmo.Database.open(str(tmp_path / "parent.velmo")))
    threads = [threading.Thread(target=insert_until_stopped, args=(t, db))
               for t, db in enumerate(parents)]
    for t in threads:
        t.start()

    def child(i):
        def run():
            db = (velmo.Database.open(str(tmp_path / f"child{i}.velmo")) if i % 2
                  else velmo.Database.open_in_memory())
            db.register_collection("codes", checked_fields(i % 8), "id")
            db.insert("codes", {"id": 1, "code": "cx"})
            return [db.get("codes", 1), outcome(lambda: db.insert("codes", {"id": 2, "code": "x"}))]
        return run

    try:
        for i in range(60):
            assert fork_and_run(child(i)) == [
                {"id": 1, "code": "cx"},
                ["ValueError", "validation error at code: string does not match regex"]], i
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []


def fork_sleeper():
    """Forks a child that only sleeps, keeping its copies of the parent's
    descriptors open until it is killed; returns its pid."""
    return fork(lambda: time.sleep(HANG_BOUND))


def compact_in_place(db, path):
    db.compact()
    return db


def compact_to_another_file(db, path):
    db.compact_to(path + ".out")
    return velmo.Database.open(path + ".out")


@pytest.mark.parametrize("compact", [compact_in_place, compact_to_another_file],
                         ids=["in-place", "to-another-file"])
def test_children_forked_while_threads_compact_never_hold_the_writer_lock(tmp_path, compact):
    """Four threads insert and compact, each its own file, while 20 children
    are forked that sleep with the descriptors they inherited. A lock the
    parent gave back stays given back: no compaction and no write waits for
    a child, during the run or after it (under a short lock wait where the
    build allows one)."""
    paths = [str(tmp_path / f"db{t}.velmo") for t in range(4)]
    dbs = [users_file(path) for path in paths]
    short_wait = getattr(dbs[0], "_set_writer_lock_wait", None)
    if short_wait:
        short_wait(300)
    stop = threading.Event()
    failures = []

    def compact_until_stopped(db, path):
        try:
            n = 1
            while not stop.is_set():
                n += 1
                db.insert("users", {"id": n, "email": f"{n}@x"})
                compact(db, path)
        except BaseException as e:  # noqa: B036 - reported by the test
            failures.append(e)

    threads = [threading.Thread(target=compact_until_stopped, args=(db, path))
               for db, path in zip(dbs, paths)]
    children = []
    try:
        for t in threads:
            t.start()
        for _ in range(20):
            children.append(fork_sleeper())
            time.sleep(0.01)  # lets the compactions move on between forks
        stop.set()
        for t in threads:
            t.join()
        assert failures == []
        # The children live on, with what they inherited.
        for db, path in zip(dbs, paths):
            compact(db, path).insert("users", {"id": 0, "email": "0@x"})
    finally:
        stop.set()
        for t in threads:
            t.join()
        for pid in children:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        if short_wait:
            short_wait(0)


def lock_is_held(path):
    """Whether a description of the file at path holds its lock, asked
    through a description of its own."""
    fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)  # gives back a lock taken here


def files_in(folder):
    """What this process's descriptors that lead into folder lead to."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own descriptor, closed by now
        if target == folder or target.startswith(folder + "/"):
            found.append(target)
    return found


def new_file_open(folder):
    """Whether this process has a file without a name open in folder (a
    compaction's new file, locked from its creation on)."""
    return any(t.endswith(" (deleted)") for t in files_in(folder))


PR_SET_CHILD_SUBREAPER = 36


@contextlib.contextmanager
def reaping_orphans():
    """Makes this process the reaper of its descendants' orphans for the
    scope, so that it can wait for a child whose parent it killed."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    assert prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    try:
        yield
    finally:
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def is_alive(pid):
    """Whether the process pid runs (has not ended, even unwaited for)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def write_in_a_thread(db, compact):
    """Starts a thread that writes into db until the returned event is set,
    compacting after every insert when asked; returns the thread, the event
    and one that is set once it has written."""
    stop, wrote = threading.Event(), threading.Event()

    def run():
        n = 1000
        while not stop.is_set():
            n += 1
            db.insert("users", {"id": n, "email": f"{n}@x" * 500})
            if compact:
                db.compact()
            wrote.set()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, stop, wrote


def wait_until(condition):
    deadline = time.monotonic() + HANG_BOUND
    while not condition():
        assert time.monotonic() < deadline, "never happened"


def child_with_the_parents_files(db, folder, report):
    """The body of a child forked from a writer: reports the descriptors it
    has into folder and what a call through the parent's Database does,
    drops its references, then sleeps with what it inherited."""
    got = {"files": files_in(folder),
           "refused": outcome(lambda: db.insert("users", {"id": 0, "email": "0@x"}))}
    del db
    gc.collect()
    os.write(report, (json.dumps(got) + "\n").encode())
    time.sleep(HANG_BOUND)


def writing_parent(path, fork_at, finish, report):
    """The body of a process that writes into path in a thread and forks a
    child at the moment fork_at names; it reports the child's pid, then
    finishes its writes and exits, or, unless `finish`, writes until it is
    killed."""
    folder = os.path.dirname(path)
    db = velmo.Database.open(path)

    def fork_child():
        return fork(lambda: child_with_the_parents_files(db, folder, report))

    if fork_at == "before its writes":
        pid = fork_child()
    thread, stop, wrote = write_in_a_thread(db, compact=fork_at == "while a thread compacts")
    wrote.wait()
    if fork_at == "while a thread writes":
        wait_until(lambda: lock_is_held(path))
        pid = fork_child()
    elif fork_at == "while a thread compacts":
        wait_until(lambda: new_file_open(folder))
        pid = fork_child()
    os.write(report, (json.dumps({"child": pid}) + "\n").encode())
    if finish:
        stop.set()
        thread.join()
        return
    time.sleep(HANG_BOUND)


def kill_holding_the_lock(pid, path):
    """Kills the process pid at a moment it holds the writer lock of path:
    stops it until the lock is seen held while it is stopped."""
    deadline = time.monotonic() + HANG_BOUND
    while time.monotonic() < deadline:
        os.kill(pid, signal.SIGSTOP)
        os.waitpid(pid, os.WUNTRACED)
        if lock_is_held(path):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return
        os.kill(pid, signal.SIGCONT)
    pytest.fail("the writer was never stopped holding the lock")


def read_reports(read_end, count):
    """The next `count` JSON lines written to the pipe, within HANG_BOUND."""
    data = b""
    deadline = time.monotonic() + HANG_BOUND
    while data.count(b"\n") < count:
        ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
        assert ready, "no report: hung"
        data += os.read(read_end, 65536)
    return [json.loads(line) for line in data.splitlines()]


FORK_MOMENTS = ["before its writes", "while a thread writes", "while a thread compacts"]


@pytest.mark.parametrize("finish", [False, True], ids=["killed-holding-the-lock", "finished"])
@pytest.mark.parametrize("fork_at", FORK_MOMENTS)
def test_a_forked_child_keeps_no_file_or_lock_of_its_parent(tmp_path, fork_at, finish):
    """A process writes in a thread and forks a child that sleeps; the
    writer is killed while it holds the writer lock, or finishes. The child
    has no descriptor of the writer's files, its copy of the writer's
    Database refuses calls, and while it lives another process writes and
    compacts the file at once."""
    folder = os.path.realpath(tmp_path)
    path = os.path.join(folder, "db.velmo")
    db = users_file(path)
    with db.transaction():
        for i in range(2, 1000):
            db.insert("users", {"id": i, "email": f"{i}@x" * 500})
    del db
    short_wait = getattr(velmo.Database.open_in_memory(), "_set_writer_lock_wait", None)
    read_end, write_end = os.pipe()
    writer = child = None
    with reaping_orphans():
        try:
            writer = fork(lambda: (os.close(read_end),
                                   writing_parent(path, fork_at, finish, write_end)))
            os.close(write_end)
            write_end = None
            reports = read_reports(read_end, 2)
            child = next(r["child"] for r in reports if "child" in r)
            got = next(r for r in reports if "child" not in r)
            if finish:
                _, status = os.waitpid(writer, 0)
                assert os.waitstatus_to_exitcode(status) == 0
            else:
                kill_holding_the_lock(writer, path)
            writer = None

            if short_wait:
                short_wait(300)
            after = velmo.Database.open(path)
            after.insert("users", {"id": 0, "email": "0@x"})
            after.compact()
            assert after.get("users", 0) == {"id": 0, "email": "0@x", "age": None}
            assert is_alive(child)
            assert got == {"files": [], "refused": ["OSError", OTHER_PROCESS]}
        finally:
            if short_wait:
                short_wait(0)
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
            for pid in (writer, child):  # the writer first: its child is then this process's
                if pid:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
