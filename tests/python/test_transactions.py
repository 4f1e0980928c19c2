"""with db.transaction(): one durable transaction for several writes,
committed on a normal exit and rolled back when the block raises."""
import contextlib
import os
import signal

import pytest

from conftest import USERS_FIELDS, USERS_INDEXES

import velmo

NESTED = "nested transactions are not supported"
ROLLED_BACK = "the transaction of this block was rolled back before the block ended"


def test_methods_and_signatures():
    t = velmo.Transaction
    assert t.__enter__.__text_signature__ == "($self)"
    assert t.__exit__.__text_signature__ == "($self, exc_type=None, _exc_value=None, _traceback=None)"
    assert t.__enter__.__doc__ is None and t.__exit__.__doc__ is None


def test_commit_on_normal_exit(db_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    with db.transaction() as bound:
        assert bound is None
        db.insert("users", {"id": 1, "email": "a@x"})
        db.insert("users", {"id": 2, "email": "b@x"})
        assert db.get("users", 1)["email"] == "a@x"  # the open transaction's view
        db.delete("users", 2)
    reopened = velmo.Database.open(db_path)
    assert reopened.get("users", 1)["email"] == "a@x"
    assert reopened.get("users", 2) is None


def test_rollback_when_the_block_raises(users):
    users.insert("users", {"id": 1, "email": "a@x"})

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with users.transaction():
            users.insert("users", {"id": 2, "email": "b@x"})
            users.delete("users", 1)
            users.register_collection("later", USERS_FIELDS, "id")
            assert users.collection_names() == ["later", "users"]
            raise Boom()
    assert users.get("users", 1)["email"] == "a@x"
    assert users.get("users", 2) is None
    assert users.collection_names() == ["users"]


def test_a_refused_write_inside_the_block_rolls_everything_back(users):
    with pytest.raises(ValueError, match="unique"):
        with users.transaction():
            users.insert("users", {"id": 1, "email": "a@x"})
            users.insert("users", {"id": 2, "email": "a@x"})
    assert users.get("users", 1) is None


def test_nested_transaction(users):
    with pytest.raises(RuntimeError, match=f"^{NESTED}$"):
        with users.transaction():
            users.insert("users", {"id": 1, "email": "a@x"})
            with users.transaction():
                pass
    assert users.get("users", 1) is None


def test_exit_called_directly(users):
    t = users.transaction()
    assert t.__exit__() is False  # never entered: nothing happens
    t.__enter__()
    users.insert("users", {"id": 1, "email": "a@x"})
    assert t.__exit__() is False
    assert users.get("users", 1) is not None
    t.__enter__()  # the same object again
    users.insert("users", {"id": 2, "email": "b@x"})
    assert t.__exit__("not even an exception class") is False
    assert users.get("users", 2) is None
    t.__enter__()
    users.insert("users", {"id": 3, "email": "c@x"})
    assert t.__exit__(exc_type=None, _exc_value=1, _traceback=2) is False
    assert users.get("users", 3) is not None


def test_the_transaction_belongs_to_the_database(users):
    first, second = users.transaction(), users.transaction()
    first.__enter__()
    with pytest.raises(RuntimeError, match=f"^{NESTED}$"):
        second.__enter__()
    users.insert("users", {"id": 1, "email": "a@x"})
    second.__exit__(ValueError)  # ends the transaction that first began
    assert users.get("users", 1) is None
    del first  # dropping a Transaction object ends nothing
    third = users.transaction()
    third.__enter__()
    handle = users.transaction()
    del third
    with pytest.raises(RuntimeError, match=f"^{NESTED}$"):
        handle.__enter__()
    handle.__exit__()


# How the transaction that `first` began ends, whether row 1, staged in
# it, is kept, and whether the normal exit of `first` that follows raises
# RuntimeError ROLLED_BACK (rolled back by something other than `first`).
ENDINGS = [
    ("its_own_exit", lambda db, first: first.__exit__(), True, False),
    ("its_own_exit_raising", lambda db, first: first.__exit__(ValueError), False, False),
    ("another_object_commits", lambda db, first: db.transaction().__exit__(), True, False),
    ("another_object_rolls_back", lambda db, first: db.transaction().__exit__(ValueError), False,
     True),
]
ENDING_IDS = [e[0] for e in ENDINGS]


@pytest.mark.parametrize("raises", [False, True], ids=["block_ends", "block_raises"])
@pytest.mark.parametrize("name,end,kept,reported", ENDINGS, ids=ENDING_IDS)
def test_an_ended_transactions_object_leaves_a_later_transaction_alone(users, name, end, kept,
                                                                         reported, raises):
    first, later = users.transaction(), users.transaction()
    if raises:
        expected = pytest.raises(KeyError)  # the block's own error, whatever ended it
    elif reported:
        expected = pytest.raises(RuntimeError, match=f"^{ROLLED_BACK}$")
    else:
        expected = contextlib.nullcontext()
    with expected:
        with first:
            users.insert("users", {"id": 1, "email": "a@x"})
            end(users, first)
            later.__enter__()
            users.insert("users", {"id": 2, "email": "b@x"})
            if raises:
                raise KeyError("from the block")
    assert first.__exit__() is False  # and once more: the end was told once
    assert users.get("users", 2) is not None  # still staged in the later transaction
    users.insert("users", {"id": 3, "email": "c@x"})
    later.__exit__(ValueError)
    assert users.get("users", 2) is None and users.get("users", 3) is None
    assert (users.get("users", 1) is not None) == kept


@pytest.mark.parametrize("name,end,kept,reported", ENDINGS, ids=ENDING_IDS)
def test_an_object_entered_again_ends_its_new_transaction(users, name, end, kept, reported):
    first = users.transaction()
    first.__enter__()
    end(users, first)
    first.__enter__()
    users.insert("users", {"id": 2, "email": "b@x"})
    assert first.__exit__(ValueError) is False
    assert users.get("users", 2) is None
    with users.transaction():  # nothing is left open
        users.insert("users", {"id": 3, "email": "c@x"})
    assert users.get("users", 3) is not None


def test_block_without_writes_writes_nothing(db_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    size = os.path.getsize(db_path)
    with db.transaction():
        assert db.get("users", 1) is None
    assert os.path.getsize(db_path) == size


def test_open_transaction_is_discarded_with_the_database(db_path):
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.transaction().__enter__()
    db.insert("users", {"id": 1, "email": "a@x"})
    del db
    assert velmo.Database.open(db_path).get("users", 1) is None


def test_failed_commit_raises_and_keeps_the_state_before_the_block(db_path):
    resource = pytest.importorskip("resource")
    db = velmo.Database.open(db_path)
    db.register_collection("users", USERS_FIELDS, "id", USERS_INDEXES)
    db.insert("users", {"id": 1, "email": "a@x"})
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    # Writes past the file's present end now fail with EFBIG.
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(db_path), limits[1]))
    try:
        with pytest.raises(OSError, match=r"\(os error 27\)$"):
            with db.transaction():
                db.insert("users", {"id": 2, "email": "b@x"})
                db.delete("users", 1)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, old_handler)
    assert db.get("users", 1) is not None and db.get("users", 2) is None
    db.insert("users", {"id": 3, "email": "c@x"})
    again = velmo.Database.open(db_path)
    assert [again.get("users", i) is not None for i in (1, 2, 3)] == [True, False, True]
