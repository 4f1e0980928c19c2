"""The module surface: attributes, the dbapi submodule, the six classes and
start-up rules."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import velmo

CLASS_DOCS = {
    "Database": "Python `Database`: Velmo engine behind an internal mutex "
    "(safe across threads that release the GIL).",
    "Transaction": "Context manager returned by ``Database.transaction()`` "
    "(``with`` / ``__enter__`` / ``__exit__``).",
    "Collection": None,
    "Query": None,
    "Connection": None,
    "Cursor": None,
}

CLASSES = {
    "Database": velmo.Database,
    "Transaction": velmo.Transaction,
    "Collection": velmo.Collection,
    "Query": velmo.Query,
    "Connection": velmo.dbapi.Connection,
    "Cursor": velmo.dbapi.Cursor,
}

DOC_BODY = (
    "Import ``Database`` for ``open``, ``open_in_memory``, ``register_collection``, "
    "``register_schema_version``, ``insert``, ``get``, ``delete``, ``transaction`` "
    "(context manager), ``collection`` (query builder), and ``collection_names``. "
    "The experimental ``velmo.dbapi`` module provides a small read-only DB-API 2.0 "
    "adapter (minimal SELECT subset). See the package README for ``fields_json`` and "
    "error mapping."
)

TP_FLAGS_BASETYPE = 1 << 10
TP_FLAGS_HAVE_GC = 1 << 14


def test_all_lists_dbapi_twice_in_order():
    assert velmo.__all__ == [
        "__doc__", "__version__", "Database", "Transaction", "Collection", "Query",
        "dbapi", "dbapi",
    ]


def test_version():
    assert velmo.__version__ == "0.13.0"


def test_docstring_has_title_blank_line_and_body():
    title, blank, body = velmo.__doc__.split("\n", 2)
    assert "Velmo Python bindings" in title and "typed embedded database" in title
    assert blank == ""
    assert body == DOC_BODY


def test_no_other_attributes():
    machinery = {"__name__", "__loader__", "__package__", "__spec__", "__file__"}
    assert set(vars(velmo)) - machinery == {
        "__doc__", "__version__", "__all__", "Database", "Transaction", "Collection", "Query",
        "dbapi",
    }


def test_star_import_binds_doc_and_version():
    namespace = {}
    exec("from velmo import *", namespace)
    assert namespace["__doc__"] == velmo.__doc__
    assert namespace["__version__"] == "0.13.0"
    assert namespace["dbapi"] is velmo.dbapi
    assert namespace["Query"] is velmo.Query


def test_repeated_import_is_the_same_module():
    import velmo as again
    assert again is velmo


def test_dbapi_is_a_plain_submodule():
    dbapi = velmo.dbapi
    assert dbapi.__name__ == "dbapi"
    assert dbapi.__doc__ is None
    assert dbapi.__all__ == ["connect", "Connection", "Cursor"]
    assert "dbapi" not in sys.modules and "velmo.dbapi" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("velmo.dbapi")


def test_connect_is_a_builtin_of_the_submodule():
    connect = velmo.dbapi.connect
    assert type(connect).__name__ == "builtin_function_or_method"
    assert connect.__name__ == "connect"
    assert connect.__doc__ is None
    assert connect.__text_signature__ == "(path)"
    assert str(inspect.signature(connect)) == "(path)"
    assert connect.__self__ is velmo.dbapi
    assert connect.__module__ == "dbapi"


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda c: c(), ["connect()", "'path'"]),
        (lambda c: c("a", "b"), ["connect()"]),
        (lambda c: c("a", path="b"), ["connect()", "'path'"]),
        (lambda c: c(file="a"), ["connect()", "'file'"]),
        (lambda c: c(1), ["'path'", "'int'"]),
        (lambda c: c(b"a.db"), ["'path'", "'bytes'"]),
    ],
)
def test_connect_argument_errors(call, words):
    with pytest.raises(TypeError) as e:
        call(velmo.dbapi.connect)
    for w in words:
        assert w in str(e.value)


@pytest.mark.parametrize("name", CLASSES)
def test_class_names_and_docs(name):
    cls = CLASSES[name]
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert type(cls) is type
    assert cls.__doc__ == CLASS_DOCS[name]


@pytest.mark.parametrize("name", CLASSES)
def test_class_has_no_constructor(name):
    cls = CLASSES[name]
    for args, kwargs in [((), {}), ((1,), {}), ((), {"path": "x"})]:
        with pytest.raises(TypeError) as e:
            cls(*args, **kwargs)
        assert str(e.value) == "No constructor defined for " + name


@pytest.mark.parametrize("name", CLASSES)
def test_class_is_not_subclassable(name):
    with pytest.raises(TypeError):
        type("Sub", (CLASSES[name],), {})


@pytest.mark.parametrize("name", CLASSES)
def test_class_has_no_dict_weakrefs_or_gc(name):
    cls = CLASSES[name]
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    assert not cls.__flags__ & TP_FLAGS_BASETYPE
    assert not cls.__flags__ & TP_FLAGS_HAVE_GC
    assert "__dict__" not in vars(cls) and "__weakref__" not in vars(cls)


def test_class_slots_are_those_of_object():
    for cls in CLASSES.values():
        for slot in ("__repr__", "__hash__", "__eq__", "__iter__", "__len__", "__str__"):
            assert slot not in vars(cls)


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, check=False,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )


SECOND_INITIALISATIONS = {
    # Dropping the module from the table makes the next import run the
    # module's initialisation again (a single-phase module keeps its def).
    "import again": """
        del sys.modules["velmo"]
        importlib.import_module("velmo")
    """,
    "loader": """
        module_spec = importlib.util.spec_from_file_location("velmo", velmo.__file__)
        importlib.util.module_from_spec(module_spec)
    """,
}


@pytest.mark.parametrize("how", SECOND_INITIALISATIONS)
def test_second_initialisation_in_one_process_raises_import_error(how):
    r = run_python(
        "import importlib, importlib.util, sys\n"
        "import velmo\n"
        "try:\n"
        + textwrap.indent(textwrap.dedent(SECOND_INITIALISATIONS[how]), "    ")
        + "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
        "else:\n"
        "    print('initialised twice')\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ImportError:")
    assert "once" in r.stdout
