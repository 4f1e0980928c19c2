"""I/O faults in the main writing calls: each file-system change a call makes
fails in turn (through the test build's hidden Database._fail_store_call).
The call raises, the database still answers reads with the state before it,
and a reopen of the file shows the state before or after it."""
import os
import shutil
import signal
import subprocess
import sys

import pytest

import velmo
from conftest import USERS_FIELDS, USERS_INDEXES

EIO_TEXT = "Input/output error (os error 5)"
KEYS = (1, 2, 3, 4)


def seeded(path):
    db = velmo.Database.open(str(path))
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.insert("users", {"id": 1, "email": "a@x", "age": 30})
    db.insert("users", {"id": 2, "email": "b@x", "age": None})
    return db


def state(db):
    names = db.collection_names()
    return (names, [db.get("users", k) for k in KEYS] if "users" in names else [])


def reopened_state(path, tmp_path):
    copy = tmp_path / "reopen.velmo"
    shutil.copyfile(path, copy)
    return state(velmo.Database.open(str(copy)))


def commit_two(db, tmp_path):
    with db.transaction():
        db.insert("users", {"id": 3, "email": "c@x", "age": 1})
        db.delete("users", 1)


CALLS = [
    ("insert", lambda db, d: db.insert("users", {"id": 4, "email": "d@x", "age": 9}), OSError, EIO_TEXT),
    ("replace", lambda db, d: db.insert("users", {"id": 2, "email": "b2@x", "age": 9}), OSError, EIO_TEXT),
    ("delete", lambda db, d: db.delete("users", 2), OSError, EIO_TEXT),
    ("transaction commit", commit_two, OSError, EIO_TEXT),
    ("register_collection", lambda db, d: db.register_collection("tags", '[{"path": ["t"], "type": "string"}]', "t"),
     OSError, EIO_TEXT),
    ("compact", lambda db, d: db.compact(), ValueError, "i/o error: " + EIO_TEXT),
    ("compact_to", lambda db, d: db.compact_to(str(d / "dest.velmo")), ValueError, "i/o error: " + EIO_TEXT),
]


@pytest.mark.parametrize("name, call, error, text", CALLS, ids=[c[0] for c in CALLS])
def test_each_file_change_fails_in_turn(tmp_path, name, call, error, text):
    if not hasattr(velmo.Database, "_fail_store_call"):
        pytest.skip("built without VELMO_TEST_HOOKS")
    done = tmp_path / "done"
    done.mkdir()
    clean = seeded(done / "db.velmo")
    before = state(clean)
    call(clean, done)
    after = state(clean)

    for n in range(1, 100):
        where = tmp_path / str(n)
        where.mkdir()
        path = where / "db.velmo"
        db = seeded(path)
        db._fail_store_call(n)
        try:
            call(db, where)
        except error as e:
            assert str(e) == text
        else:
            assert n > 2, "the call made fewer than two file changes"
            return
        finally:
            db._fail_store_call(0)
        assert state(db) == before, f"call {n}"
        assert reopened_state(path, where) in (before, after), f"call {n}"
        if name == "compact_to":
            dest = where / "dest.velmo"
            if dest.exists():
                assert reopened_state(dest, where) in (([], []), after)
        # The database takes the next write.
        db.insert("users", {"id": 4, "email": "n@x", "age": None})
        assert db.get("users", 4) == {"id": 4, "email": "n@x", "age": None}
    pytest.fail("the call never ran out of file changes")


# Compacts the database in place, or onto the path given third, in a process
# that the kernel kills once a file grows past the given size: here, while
# the new image is written.
KILLED_COMPACTION = r"""
import resource, signal, sys, velmo
db = velmo.Database.open(sys.argv[1])
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
if len(sys.argv) > 3:
    db.compact_to(sys.argv[3])
else:
    db.compact()
"""


def compaction_killed_while_writing(path, *dest):
    size = os.path.getsize(path)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(velmo.__file__))
    child = subprocess.run([sys.executable, "-c", KILLED_COMPACTION, str(path), str(size // 2), *dest],
                           env=env, timeout=60)
    assert child.returncode == -signal.SIGXFSZ


def many_users(path):
    db = seeded(path)
    for i in range(10, 400):
        db.insert("users", {"id": i, "email": f"{i}@x", "age": i})
    return db


def test_a_compaction_killed_while_writing_leaves_no_file_behind(tmp_path):
    path = tmp_path / "db.velmo"
    before = state(many_users(path))
    size = os.path.getsize(path)
    compaction_killed_while_writing(path)
    assert os.listdir(tmp_path) == ["db.velmo"]
    assert os.path.getsize(path) == size
    db = velmo.Database.open(str(path))
    assert state(db) == before
    db.compact()
    assert os.listdir(tmp_path) == ["db.velmo"]


def test_a_compaction_onto_a_file_killed_while_writing_leaves_that_file_as_it_was(tmp_path):
    path = tmp_path / "db.velmo"
    many_users(path)
    out = tmp_path / "out"
    out.mkdir()
    dest = out / "dest.velmo"
    kept = seeded(dest)
    kept.delete("users", 1)
    before = state(kept)
    with open(dest, "rb") as f:
        image = f.read()
    compaction_killed_while_writing(path, str(dest))
    assert os.listdir(out) == ["dest.velmo"]
    with open(dest, "rb") as f:
        assert f.read() == image
    assert state(velmo.Database.open(str(dest))) == before
