"""How a database file is reached: a symbolic link whose target is missing,
a file the process may only read, several processes creating one file at
once, and creations killed midway. Each scenario runs in a child process
with a time bound, so that a hang fails the test instead of stopping the
suite."""
import errno
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import pytest

import velmo
from conftest import USERS_FIELDS, USERS_INDEXES

MODULE_DIR = os.path.dirname(os.path.abspath(velmo.__file__))
READ_ONLY = "database file is read-only"
WITH_NICK = json.dumps(json.loads(USERS_FIELDS) + [{"path": ["nick"], "type": {"optional": "string"}}])


def run_child(code, *args, timeout=60, preexec_fn=None):
    """Runs code in a fresh interpreter that imports this build of velmo;
    returns the JSON value it printed last."""
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, env=env, preexec_fn=preexec_fn)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


DANGLING = r"""
import json, sys, velmo
path, how = sys.argv[1], sys.argv[2]
if how == "connect":
    db = velmo.dbapi.connect(path).cursor()
    print(json.dumps("connected"))
else:
    db = velmo.Database.open(path)
    db.register_collection("t", '[{"path": ["id"], "type": "int64"}]', "id")
    db.insert("t", {"id": 1})
    print(json.dumps(db.path()))
"""


@pytest.mark.parametrize("how", ["open", "connect"])
def test_dangling_symlink_creates_its_target(tmp_path, how):
    link = tmp_path / "link.velmo"
    link.symlink_to("target.velmo")
    run_child(DANGLING, str(link), how, timeout=30)
    assert link.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.velmo", "target.velmo"]
    db = velmo.Database.open(str(tmp_path / "target.velmo"))
    assert db.collection_names() == (["t"] if how == "open" else [])


OPEN_ERROR = r"""
import json, sys, velmo
try:
    velmo.Database.open(sys.argv[1])
    print(json.dumps("opened"))
except OSError as e:
    print(json.dumps(str(e)))
"""


@pytest.mark.parametrize("target, error", [
    ("no/such/target.velmo", "No such file or directory (os error 2)"),
    ("link.velmo", "Too many levels of symbolic links (os error 40)"),
])
def test_symlinks_that_lead_nowhere_fail(tmp_path, target, error):
    link = tmp_path / "link.velmo"
    link.symlink_to(target)
    assert run_child(OPEN_ERROR, str(link), timeout=30) == error
    assert [p.name for p in tmp_path.iterdir()] == ["link.velmo"]


RACE = r"""
import json, os, sys, time, velmo
path, go, me = sys.argv[1], sys.argv[2], sys.argv[3]
while not os.path.exists(go):
    time.sleep(0.001)
db = velmo.Database.open(path)
inode = os.fstat(os.open(path, os.O_RDONLY)).st_ino
name = "c" + me


def write(call):
    # Another process's write makes this connection's next write refused:
    # reopen and try again.
    global db
    for _ in range(1000):
        try:
            return call()
        except OSError:
            db = velmo.Database.open(path)
    raise SystemExit("never written")


write(lambda: db.register_collection(name, '[{"path": ["id"], "type": "int64"}]', "id"))
for k in range(3):
    write(lambda: db.insert(name, {"id": k}))
print(json.dumps(inode))
"""


def test_processes_creating_one_file_share_one_image(tmp_path):
    path = tmp_path / "raced.velmo"
    go = tmp_path / "go"
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    children = [subprocess.Popen([sys.executable, "-c", RACE, str(path), str(go), str(i)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for i in range(6)]
    go.touch()
    inodes = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        inodes.append(json.loads(out.splitlines()[-1]))
    go.unlink()
    assert len(set(inodes)) == 1
    assert [p.name for p in tmp_path.iterdir()] == ["raced.velmo"]
    db = velmo.Database.open(str(path))
    names = ["c" + str(i) for i in range(6)]
    assert db.collection_names() == names
    for name in names:
        assert [db.get(name, k) for k in range(3)] == [{"id": k} for k in range(3)]


READ_ONLY_CHILD = r"""
import json, os, sys
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
import velmo
path, copy, fields, indexes = sys.argv[1:5]
db = velmo.Database.open(path)
out = {"get": db.get("users", 2), "names": db.collection_names()}
cur = velmo.dbapi.connect(path).cursor()
cur.execute("SELECT id FROM users ORDER BY id DESC")
out["ordered"] = cur.fetchall()
cur.execute("SELECT email FROM users WHERE age > ?", (20,))
out["where"] = cur.fetchall()
more_fields = json.dumps(json.loads(fields) + [{"path": ["nick2"], "type": {"optional": "string"}}])


def commit():
    with db.transaction():
        db.insert("users", {"id": 5, "email": "e@x", "age": 1})


writes = {
    "insert": lambda: db.insert("users", {"id": 3, "email": "c@x", "age": None}),
    "delete": lambda: db.delete("users", 1),
    "register_collection": lambda: db.register_collection("t", '[{"path": ["id"], "type": "int64"}]', "id"),
    "register_schema_version": lambda: db.register_schema_version("users", more_fields, indexes),
    "backfill": lambda: db.backfill_top_level_field("users", "nick", "x"),
    "rebuild_indexes": lambda: db.rebuild_indexes("users"),
    "compact": lambda: db.compact(),
    "transaction commit": commit,
}
for name, call in writes.items():
    try:
        call()
        out[name] = "ok"
    except Exception as e:
        out[name] = [type(e).__name__, str(e)]
out["after"] = [db.collection_names(), [db.get("users", k) for k in (1, 2, 3, 5)]]
out["plan"] = db.plan_schema_version("users", more_fields, indexes)["change"]
db.compact_to(copy)
out["copy"] = [velmo.Database.open(copy).get("users", k) for k in (1, 2)]
print(json.dumps(out))
"""


def drop_privileges_possible():
    if os.geteuid() != 0:
        return False
    probe = subprocess.run(
        [sys.executable, "-c", "import os; os.setgid(65534); os.setuid(65534); "
         "import sys; sys.path.insert(0, sys.argv[1]); import velmo", MODULE_DIR],
        capture_output=True)
    return probe.returncode == 0


def test_file_the_process_may_only_read(tmp_path):
    if not drop_privileges_possible():
        pytest.skip("needs root and a build that the user nobody can import")
    where = tempfile.mkdtemp()
    try:
        os.chmod(where, 0o755)
        writable = os.path.join(where, "out")
        os.mkdir(writable)
        os.chmod(writable, 0o777)
        path = os.path.join(where, "ro.velmo")
        db = velmo.Database.open(path)
        db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
        db.insert("users", {"id": 1, "email": "a@x", "age": 30})
        db.insert("users", {"id": 2, "email": "b@x", "age": None})
        # A field the stored rows lack, for the backfill.
        db.register_schema_version("users", WITH_NICK, USERS_INDEXES)
        del db
        with open(path, "ab") as f:
            f.write(b"VSG0\x01")  # an incomplete tail
        os.chmod(path, 0o444)
        with open(path, "rb") as f:
            before = f.read()

        out = run_child(READ_ONLY_CHILD, path, os.path.join(writable, "copy.velmo"), WITH_NICK,
                        USERS_INDEXES)

        row1 = {"id": 1, "email": "a@x", "age": 30}
        row2 = {"id": 2, "email": "b@x", "age": None}
        assert out["get"] == row2
        assert out["names"] == ["users"]
        assert out["ordered"] == [(2,), (1,)] or out["ordered"] == [[2], [1]]
        assert out["where"] in ([("a@x",)], [["a@x"]])
        for name in ("insert", "delete", "register_collection", "register_schema_version", "backfill",
                     "rebuild_indexes", "transaction commit"):
            assert out[name] == ["OSError", READ_ONLY], name
        assert out["compact"] == ["ValueError", "i/o error: " + READ_ONLY]
        assert out["after"] == [["users"], [row1, row2, None, None]]
        assert out["plan"] == "safe"
        assert out["copy"] == [dict(row1, nick=None), dict(row2, nick=None)]  # rewritten at the newest version
        with open(path, "rb") as f:
            assert f.read() == before
    finally:
        shutil.rmtree(where)


# As the user nobody: in a folder it may search but not read, writes to the
# database a.velmo there, opens a missing file there, and compacts a.velmo
# in place and onto a missing file there; prints what each call gave.
SEARCH_ONLY_CHILD = r"""
import json, os, sys
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
import velmo
where = sys.argv[1]
path = os.path.join(where, "a.velmo")
out = {}
for name, call in (
        ("insert", lambda: velmo.Database.open(path).insert("users", {"id": 2, "email": "b@x"})),
        ("get", lambda: velmo.Database.open(path).get("users", 2)),
        ("open missing", lambda: velmo.Database.open(os.path.join(where, "new.velmo")) and None),
        ("compact", lambda: velmo.Database.open(path).compact()),
        ("compact_to",
         lambda: velmo.Database.open(path).compact_to(os.path.join(where, "b.velmo")))):
    try:
        out[name] = ["ok", call()]
    except Exception as e:
        out[name] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


def test_a_database_in_a_folder_that_may_be_searched_but_not_read(tmp_path):
    if not drop_privileges_possible():
        pytest.skip("needs root and a build that the user nobody can import")
    where = os.path.realpath(tempfile.mkdtemp())
    try:
        path = os.path.join(where, "a.velmo")
        db = velmo.Database.open(path)
        db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
        db.insert("users", {"id": 1, "email": "a@x"})
        del db
        os.chmod(path, 0o666)
        os.chmod(where, 0o711)

        out = run_child(SEARCH_ONLY_CHILD, where)

        denied = "Permission denied (os error 13)"
        assert out == {
            "insert": ["ok", None],
            "get": ["ok", {"id": 2, "email": "b@x", "age": None}],
            "open missing": ["OSError", denied],
            "compact": ["ValueError", "i/o error: " + denied],
            "compact_to": ["ValueError", "i/o error: " + denied],
        }
        db = velmo.Database.open(path)
        assert [db.get("users", i)["email"] for i in (1, 2)] == ["a@x", "b@x"]
        assert sorted(os.listdir(where)) == ["a.velmo"]
    finally:
        shutil.rmtree(where)


# As the user nobody (uid and gid 65534, no other group): compact() of each
# file, and compact_to onto it from the database source.velmo; prints what
# each call raised.
FOREIGN_OWNER_CHILD = r"""
import json, os, sys
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
import velmo
where, names = sys.argv[1], sys.argv[2:]
source = velmo.Database.open(os.path.join(where, "source.velmo"))
out = {}
for name in names:
    path = os.path.join(where, name)
    for call, run in (("compact", lambda: velmo.Database.open(path).compact()),
                      ("compact_to", lambda: source.compact_to(path))):
        try:
            run()
            out[name + " " + call] = "ok"
        except Exception as e:
            out[name + " " + call] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


def test_a_replacement_that_cannot_keep_owner_and_group_is_refused(tmp_path):
    if not drop_privileges_possible():
        pytest.skip("needs root and a build that the user nobody can import")
    where = os.path.realpath(tempfile.mkdtemp())
    try:
        os.chmod(where, 0o777)  # anyone may rename over anyone's file here
        files = {  # name: uid, gid, mode
            "theirs.velmo": (4321, 4321, 0o666),
            "their_group.velmo": (65534, 4321, 0o666),
            "mine.velmo": (65534, 65534, 0o640),
            "source.velmo": (65534, 65534, 0o644),
        }
        for name, (uid, gid, mode) in files.items():
            path = os.path.join(where, name)
            db = velmo.Database.open(path)
            db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
            for i in range(3):
                db.insert("users", {"id": i, "email": f"{name}{i}@x", "age": None})
            db.delete("users", 0)
            del db
            os.chown(path, uid, gid)
            os.chmod(path, mode)

        def snapshot(name):
            path = os.path.join(where, name)
            st = os.stat(path)
            with open(path, "rb") as f:
                return st.st_ino, st.st_uid, st.st_gid, st.st_mode, f.read()

        before = {name: snapshot(name) for name in files}
        out = run_child(FOREIGN_OWNER_CHILD, where, "theirs.velmo", "their_group.velmo", "mine.velmo")

        for name in ("theirs.velmo", "their_group.velmo"):
            uid, gid, _ = files[name]
            refusal = ["ValueError", f"i/o error: the owner and group of {where}/{name} (uid {uid}, "
                                     f"gid {gid}) cannot be kept: Operation not permitted (os error 1)"]
            assert out[name + " compact"] == refusal
            assert out[name + " compact_to"] == refusal
            assert snapshot(name) == before[name]
        assert out["mine.velmo compact"] == "ok"
        assert out["mine.velmo compact_to"] == "ok"
        assert snapshot("mine.velmo")[1:4] == before["mine.velmo"][1:4]
        copy = velmo.Database.open(os.path.join(where, "mine.velmo"))
        assert [copy.get("users", i) for i in range(3)] == [
            None, {"id": 1, "email": "source.velmo1@x", "age": None},
            {"id": 2, "email": "source.velmo2@x", "age": None}]
        assert sorted(os.listdir(where)) == sorted(files)
    finally:
        shutil.rmtree(where)


# As the user nobody: opens the databases named in the folder given (they
# stay open), compacts s.velmo in place and onto t.velmo and u.velmo (a
# missing file), then prints the names left in the folder and the first
# row of each database named that is left.
LEFTOVER_CHILD = r"""
import json, os, sys
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
import velmo
where, names = sys.argv[1], sys.argv[2:]
held = [velmo.Database.open(os.path.join(where, name)) for name in names]
db = velmo.Database.open(os.path.join(where, "s.velmo"))
db.compact()
for dest in ("t.velmo", "u.velmo"):
    db.compact_to(os.path.join(where, dest))
left = sorted(os.listdir(where))
print(json.dumps({"names": left,
                  "rows": [velmo.Database.open(os.path.join(where, name)).get("users", 1)
                           for name in names if name in left]}))
"""


def test_databases_named_like_leftovers_survive_compaction_by_their_owner(tmp_path):
    if not drop_privileges_possible():
        pytest.skip("needs root and a build that the user nobody can import")
    where = os.path.realpath(tempfile.mkdtemp())
    try:
        os.chmod(where, 0o755)
        os.chown(where, 65534, 65534)
        targets = ("s.velmo", "t.velmo", "u.velmo")
        users = [t + ".compact-Velmo1" for t in targets] + [t + ".create-0123456789" for t in targets]
        leftovers = [t + ".compact-a1B2c3" for t in targets] + [t + ".create-abcdefghij" for t in targets]
        for name in ("s.velmo", "t.velmo") + tuple(users):
            db = velmo.Database.open(os.path.join(where, name))
            db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
            db.insert("users", {"id": 1, "email": name, "age": None})
        for name in leftovers:  # as a compaction or creation killed midway leaves them
            with open(os.path.join(where, name), "wb") as f:
                f.write(b"partial image")
            os.chmod(os.path.join(where, name), 0o200)
        for name in os.listdir(where):
            os.chown(os.path.join(where, name), 65534, 65534)

        out = run_child(LEFTOVER_CHILD, where, *users)
        assert out["names"] == sorted(("s.velmo", "t.velmo", "u.velmo") + tuple(users))
        assert out["rows"] == [{"id": 1, "email": name, "age": None} for name in users]
    finally:
        shutil.rmtree(where)


ACCESS_ACL = "system.posix_acl_access"
DEFAULT_ACL = "system.posix_acl_default"
NO_ID = 0xFFFFFFFF
USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def acl_bytes(*entries):
    """An access ACL as the kernel stores it: version 2, then (tag, perm, id)
    entries in the order the kernel keeps them."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


ACLS = {
    # The owning group may only read; group 1234 may write.
    "named group": acl_bytes((USER_OBJ, 6, NO_ID), (GROUP_OBJ, 4, NO_ID), (GROUP, 6, 1234),
                             (MASK, 6, NO_ID), (OTHER, 0, NO_ID)),
    # User 4321 may read; the owning group nothing, others may read.
    "named user": acl_bytes((USER_OBJ, 6, NO_ID), (USER, 4, 4321), (GROUP_OBJ, 0, NO_ID),
                            (MASK, 4, NO_ID), (OTHER, 4, NO_ID)),
    "none": None,
}
# A folder's default ACL as `setfacl -d -m u:nobody:rw` leaves it on a folder
# of mode 0750: user nobody may read and write new files.
NOBODY_DEFAULT_ACL = acl_bytes((USER_OBJ, 7, NO_ID), (USER, 6, 65534), (GROUP_OBJ, 5, NO_ID),
                               (MASK, 7, NO_ID), (OTHER, 0, NO_ID))


def set_acl_or_skip(path, acl, name=ACCESS_ACL):
    try:
        os.setxattr(path, name, acl)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip("the file system has no ACLs")
        raise


def access_acl(path):
    try:
        return os.getxattr(path, ACCESS_ACL)
    except OSError as e:
        if e.errno == errno.ENODATA:
            return None
        raise


@pytest.mark.parametrize("acl", ACLS.values(), ids=ACLS.keys())
@pytest.mark.parametrize("call", ["compact", "compact_to", "compact_to through a symlink"])
@pytest.mark.parametrize("folder_acl", [None, NOBODY_DEFAULT_ACL],
                         ids=["plain folder", "folder with a default ACL"])
def test_a_replacement_keeps_the_access_acl(tmp_path, call, acl, folder_acl):
    """The new file has the old one's access ACL, and none when it had none,
    whatever the folder gives new files."""
    if folder_acl is not None:
        set_acl_or_skip(str(tmp_path), folder_acl, DEFAULT_ACL)
    path = str(tmp_path / "kept.velmo")
    db = velmo.Database.open(path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.insert("users", {"id": 1, "email": "kept@x", "age": None})
    del db
    if folder_acl is not None:  # setfacl -b: what it took from the folder goes
        assert access_acl(path) is not None
        os.removexattr(path, ACCESS_ACL)
    os.chmod(path, 0o640)
    if acl is not None:
        set_acl_or_skip(path, acl)
    before = os.stat(path)

    if call == "compact":
        velmo.Database.open(path).compact()
    else:
        source = velmo.Database.open(str(tmp_path / "source.velmo"))
        source.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
        source.insert("users", {"id": 2, "email": "source@x", "age": 7})
        dest = path
        if call == "compact_to through a symlink":
            dest = str(tmp_path / "link.velmo")
            os.symlink("kept.velmo", dest)
        source.compact_to(dest)

    after = os.stat(path)
    assert after.st_ino != before.st_ino  # a new file
    assert access_acl(path) == acl
    assert after.st_mode == before.st_mode
    got = velmo.Database.open(path).get("users", 1 if call == "compact" else 2)
    assert got is not None


# Writes a byte to each file given, then compacts, or compacts onto from
# source.velmo, each database given; prints the mode of every file after.
SET_ID_CALLS = r"""
import json, os, sys
source_path, probes, compacted, compacted_onto = sys.argv[1], *(json.loads(a) for a in sys.argv[2:])
import velmo
for path in probes:
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    os.write(fd, b"x")
    os.close(fd)
for path in compacted:
    velmo.Database.open(path).compact()
source = velmo.Database.open(source_path)
for path in compacted_onto:
    source.compact_to(path)
print(json.dumps({p: os.stat(p).st_mode & 0o7777 for p in probes + compacted + compacted_onto}))
"""

AS_NOBODY = "import os; os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"

# name: group of the file, its mode, and what a write by its owner nobody
# (not root: no CAP_FSETID) leaves of it. Group 4321 is not nobody's.
SET_ID_CASES = {
    "6775": (65534, 0o6775, 0o775),
    "4755": (65534, 0o4755, 0o755),
    "2755": (65534, 0o2755, 0o755),
    "2745 (setgid without group execute)": (65534, 0o2745, 0o2745),
    "2745 of another group": (4321, 0o2745, 0o745),
    "0644": (65534, 0o644, 0o644),
}


@pytest.mark.parametrize("as_root", [False, True], ids=["owner nobody", "root"])
def test_set_id_bits_of_a_replacement_go_as_on_a_write(as_root):
    """compact() and compact_to keep the set-id bits of the file they replace
    exactly as far as a write by the same process would: the owner, not
    root, loses setuid, and setgid where the group may execute the file or
    the owner is not in its group; root keeps them."""
    if not drop_privileges_possible():
        pytest.skip("needs root and a build that the user nobody can import")
    where = os.path.realpath(tempfile.mkdtemp())
    try:
        os.chmod(where, 0o777)
        # New files in the folder of group 4321 take that group: the
        # replacement has it without a chown that nobody may not make.
        folders = {65534: where, 4321: os.path.join(where, "group4321")}
        os.mkdir(folders[4321])
        os.chown(folders[4321], 0, 4321)
        os.chmod(folders[4321], 0o2777)
        source = os.path.join(where, "source.velmo")
        files = {}  # path: the mode it must have afterwards
        probes, compacted, compacted_onto = [], [], []
        kinds = {"probe": probes, "compact": compacted, "onto": compacted_onto}
        for i, (gid, mode, after_write) in enumerate(SET_ID_CASES.values()):
            for kind, paths in kinds.items():
                path = os.path.join(folders[gid], f"{i}-{kind}.velmo")
                db = velmo.Database.open(path)
                db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
                db.insert("users", {"id": 1, "email": path, "age": None})
                del db
                os.chown(path, 65534, gid)
                os.chmod(path, mode)
                paths.append(path)
                files[path] = mode if as_root else after_write
        db = velmo.Database.open(source)
        db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
        db.insert("users", {"id": 2, "email": "source@x", "age": None})
        del db
        os.chown(source, 65534, 65534)

        code = SET_ID_CALLS if as_root else AS_NOBODY + SET_ID_CALLS
        modes = run_child(code, source, *map(json.dumps, kinds.values()))

        assert {p: oct(m) for p, m in modes.items()} == {p: oct(m) for p, m in files.items()}
        for path in compacted_onto:
            assert velmo.Database.open(path).get("users", 2)["email"] == "source@x"
        left = sorted(os.path.join(d, name) for d in folders.values() for name in os.listdir(d))
        assert left == sorted([*files, source, folders[4321]])
    finally:
        shutil.rmtree(where)


# Creates fresh databases n.velmo in the folder given, one after another,
# once it has said it is ready.
CREATOR = r"""
import itertools, os, sys, velmo
print("ready", flush=True)
for n in itertools.count():
    velmo.Database.open(os.path.join(sys.argv[1], f"{n}.velmo"))
"""


def test_creations_killed_at_random_leave_only_database_files(tmp_path):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    rng = random.Random(7)
    for round_ in range(12):
        where = tmp_path / str(round_)
        where.mkdir()
        child = subprocess.Popen([sys.executable, "-c", CREATOR, str(where)], stdout=subprocess.PIPE,
                                 text=True, env=env)
        assert child.stdout.readline() == "ready\n"
        time.sleep(rng.uniform(0.005, 0.05))
        child.kill()
        child.wait(timeout=60)
        child.stdout.close()
        names = sorted(os.listdir(where), key=lambda name: (len(name), name))
        assert names == [f"{n}.velmo" for n in range(len(names))], names
        for name in names:  # each created whole
            assert velmo.Database.open(str(where / name)).collection_names() == []
