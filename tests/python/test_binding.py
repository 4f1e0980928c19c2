"""The binding layer, through velmo_probe: a test module whose class and
function are declared with the same machinery as velmo's."""
import gc
import inspect
import sys
import weakref

import pytest

import velmo
import velmo_probe
from velmo_probe import Probe


class Str(str):
    pass


class Dict(dict):
    pass


class Bytes(bytes):
    pass


def fault_type():
    try:
        Probe.new().fail("x")
    except BaseException as e:  # noqa: B036 - the fault class is the point
        return type(e)


def test_text_signatures_and_docs():
    assert Probe.echo.__text_signature__ == "($self, text, mapping=None, data=None, flag=False)"
    signature = "(self, /, text, mapping=None, data=None, flag=False)"
    assert str(inspect.signature(Probe.echo)) == signature
    assert Probe.echo.__doc__ == "Return the arguments as extracted."
    assert str(inspect.signature(Probe.new)) == "(value=None)"
    assert Probe.value.__doc__ is None
    assert str(inspect.signature(velmo_probe.join)) == "(a, b='-')"
    assert velmo_probe.join.__doc__ == "Join two strs."


def test_arguments_by_position_and_keyword():
    p = Probe.new()
    expected = ("t", {"k": 1}, b"d", True)
    assert p.echo("t", {"k": 1}, b"d", True) == expected
    assert p.echo(flag=True, data=b"d", mapping={"k": 1}, text="t") == expected
    assert p.echo("t", data=b"d", flag=True, mapping={"k": 1}) == expected
    assert p.echo("t") == ("t", None, None, False)
    assert Probe.echo(p, "t") == ("t", None, None, False)
    assert velmo_probe.join("a") == "a-" and velmo_probe.join(b="+", a="a") == "a+"


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda p: p.echo(), ["Probe.echo()", "missing", "'text'"]),
        (lambda p: p.echo(mapping={}), ["Probe.echo()", "'text'"]),
        (lambda p: p.echo("t", None, None, False, 5), ["Probe.echo()", "4 positional", "5"]),
        (lambda p: p.echo("t", text="u"), ["Probe.echo()", "multiple values", "'text'"]),
        (lambda p: p.echo("t", colour=1), ["Probe.echo()", "unexpected", "'colour'"]),
        (lambda p: p.value(1), ["Probe.value()", "0 positional"]),
        (lambda p: Probe.new(1, 2), ["Probe.new()"]),
        (lambda p: velmo_probe.join(), ["join()", "'a'"]),
        (lambda p: velmo_probe.join("a", a="b"), ["join()", "'a'"]),
    ],
)
def test_wrong_calls_name_the_function_and_argument(call, words):
    with pytest.raises(TypeError) as e:
        call(Probe.new())
    for w in words:
        assert w in str(e.value)


@pytest.mark.parametrize(
    "kwargs, name, given",
    [
        ({"text": 1}, "text", "int"),
        ({"text": b"t"}, "text", "bytes"),
        ({"text": "t", "mapping": [("k", 1)]}, "mapping", "list"),
        ({"text": "t", "data": bytearray(b"d")}, "data", "bytearray"),
        ({"text": "t", "data": memoryview(b"d")}, "data", "memoryview"),
        ({"text": "t", "data": "d"}, "data", "str"),
        ({"text": "t", "flag": 1}, "flag", "int"),
        ({"text": "t", "flag": 0}, "flag", "int"),
        ({"text": "t", "flag": None}, "flag", "NoneType"),
    ],
)
def test_wrong_argument_types_name_the_argument(kwargs, name, given):
    with pytest.raises(TypeError) as e:
        Probe.new().echo(**kwargs)
    assert f"argument '{name}'" in str(e.value)
    assert f"'{given}'" in str(e.value)


def test_subtypes_of_str_dict_and_bytes_are_accepted():
    assert Probe.new().echo(Str("t"), Dict(k=1), Bytes(b"d")) == ("t", {"k": 1}, b"d", False)


def test_non_ascii_text_round_trips():
    assert Probe.new().echo("żółw \u2028 \U0001f600")[0] == "żółw \u2028 \U0001f600"


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0,), (0, 0)),
        ((2**64 - 1, -(2**63)), (2**64 - 1, -(2**63))),
        ((True, False), (1, 0)),
        ((-1,), OverflowError),
        ((2**64,), OverflowError),
        ((1, 2**63), OverflowError),
        ((1.5,), TypeError),
        (("1",), TypeError),
    ],
)
def test_integer_arguments(args, expected):
    if isinstance(expected, tuple):
        assert Probe.numbers(*args) == expected
    else:
        with pytest.raises(expected) as e:
            Probe.numbers(*args)
        if expected is TypeError:
            assert "argument 'n'" in str(e.value)


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"\x00\xff", b"\x00\xff"),
        (bytearray(b"ab"), b"ab"),
        ([1, 2, 255], b"\x01\x02\xff"),
        ((0,), b"\x00"),
        ([], b""),
        ([1, 256], OverflowError),
        ([-1], OverflowError),
        ([1.0], TypeError),
        (5, TypeError),
    ],
)
def test_byte_sequences(value, expected):
    if isinstance(expected, bytes):
        assert Probe.byte_sequence(value) == expected
    else:
        with pytest.raises(expected):
            Probe.byte_sequence(value)


def test_shared_borrows_nest():
    p = Probe.new()
    assert p.borrows == 1  # the getter's own borrow
    assert p.call_shared(lambda: p.borrows) == 2
    assert p.call_shared(lambda: p.call_shared(lambda: p.borrows)) == 3
    assert p.borrows == 1


@pytest.mark.parametrize(
    "outer, inner, message",
    [
        ("call_shared", "call_exclusive", "Already borrowed"),
        ("call_exclusive", "call_exclusive", "Already borrowed"),
        ("call_exclusive", "call_shared", "Already mutably borrowed"),
        ("call_exclusive", "value", "Already mutably borrowed"),
    ],
)
def test_borrow_conflicts_fail_at_once_and_are_given_back(outer, inner, message):
    p = Probe.new()

    def conflict():
        return getattr(p, inner)(lambda: None) if inner.startswith("call") else getattr(p, inner)()

    with pytest.raises(RuntimeError) as e:
        getattr(p, outer)(conflict)
    assert str(e.value) == message
    assert p.borrows == 1
    assert p.call_exclusive(lambda: 7) == 7


def test_getter_fails_while_mutably_borrowed():
    p = Probe.new()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        p.call_exclusive(lambda: p.borrows)


def test_borrow_is_given_back_when_the_body_raises():
    p = Probe.new()
    with pytest.raises(ZeroDivisionError):
        p.call_exclusive(lambda: 1 / 0)
    with pytest.raises(TypeError):
        p.echo(1)
    assert p.borrows == 1


def test_cpp_exception_becomes_the_fault_exception():
    p = Probe.new()
    with pytest.raises(BaseException) as e:
        p.fail("invariant broken")
    fault = e.type
    assert not issubclass(fault, Exception)
    assert issubclass(fault, BaseException)
    assert e.value.args == ("invariant broken",)
    assert p.borrows == 1  # the exclusive borrow was given back
    assert fault_type() is fault  # one class for the process


def test_allocation_failure_is_memory_error_not_a_fault():
    p = Probe.new()
    with pytest.raises(MemoryError):
        p.fail_alloc()
    assert p.borrows == 1  # the exclusive borrow was given back


def test_empty_result_without_exception_is_a_fault():
    with pytest.raises(BaseException) as e:
        Probe.new().nothing()
    assert e.type is fault_type()


def test_fault_class_is_not_a_module_attribute():
    fault = fault_type()
    assert fault.__name__ not in vars(velmo)
    assert all(v is not fault for v in vars(velmo).values())
    assert all(v is not fault for v in vars(velmo.dbapi).values())


@pytest.mark.parametrize(
    "kind, exc, message",
    [
        ("io_os", OSError, "No such file or directory (os error 2)"),
        ("io_other", OSError, "store is closed"),
        ("format", ValueError, 'bad magic bytes: expected "VDB0", got [00, 0a, ab, ff]'),
        ("schema", ValueError, 'duplicate collection name: "a\\"b"'),
        ("validation", ValueError, "validation error at tags.1: expected string"),
        ("transaction", RuntimeError, "nested transactions are not supported"),
        ("query", ValueError, "expected FROM"),
        ("not_implemented", RuntimeError, "not implemented"),
    ],
)
def test_engine_errors_become_python_exceptions(kind, exc, message):
    with pytest.raises(Exception) as e:
        Probe.db_error(kind)
    assert type(e.value) is exc
    assert e.value.args == (message,)


def test_os_error_from_engine_has_no_errno():
    with pytest.raises(OSError) as e:
        Probe.db_error("io_os")
    assert e.value.errno is None and e.value.strerror is None and e.value.filename is None


def test_objects_of_a_declared_class():
    p = Probe.new(42)
    assert type(p) is Probe and p.value() == 42
    with pytest.raises(AttributeError):
        p.colour = "red"
    with pytest.raises(AttributeError):
        p.__dict__
    with pytest.raises(TypeError):
        weakref.ref(p)
    with pytest.raises(TypeError, match="No constructor defined for Probe"):
        Probe()
    assert Probe.__module__ == "builtins" and repr(Probe) == "<class 'builtins.Probe'>"


def test_receiver_of_another_type_is_refused():
    with pytest.raises(TypeError):
        Probe.value(1)
    with pytest.raises(TypeError):
        Probe.echo(velmo, "t")


def test_released_objects_give_their_class_reference_back():
    gc.collect()
    before = sys.getrefcount(Probe)
    objects = [Probe.new(i) for i in range(100)]
    assert sys.getrefcount(Probe) == before + 100
    del objects
    assert sys.getrefcount(Probe) == before
