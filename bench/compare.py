"""velmo against the standard library's sqlite3: the same workloads, one run.

Run with the built module on the path:
    PYTHONPATH=build/release /usr/bin/python3 bench/compare.py [--rows N]

Workloads, each on a fresh file database in a temporary folder (bulk insert,
autocommit and get: best of --repeats runs, 3 by default):
  bulk insert   N rows of five fields in one transaction
                (velmo: insert in `with db.transaction()`; sqlite3: executemany in one transaction)
  autocommit    500 inserts, each its own durable transaction
  get           N reads of random primary keys, each row given back as a dict
                (sqlite3: SELECT ... WHERE id = ? and dict(zip(columns, row)))
  dbapi cursors (rows per second, rows as tuples, best of three):
    fetchall order by   execute + fetchall of SELECT ... ORDER BY score (all N rows)
    fetchone            execute + N fetchone calls over an unordered SELECT
    fetchmany(100) lim  execute + fetchmany(100) pages over ORDER BY score LIMIT 1000
  query by index  an equality on an indexed int64 matching about N/70 rows, given back as dicts
                (velmo: collection.where(...).all(); sqlite3: SELECT * ... WHERE age = ? and dicts)
  query by scan   the same on an unindexed string: every row is read
                (both query a table of their own: id, name, indexed age, city)
  threads       a pure-Python counting thread's increments per second while another
                thread sleeps, then while it runs 500 autocommitted inserts (how much
                of the interpreter the writer leaves to other threads)
sqlite3 runs with journal_mode=WAL and synchronous=FULL on an equivalent table
with the same indexes: int64 primary key, unique string, indexed int64.

Then, on files of the same table:
  memory/row    resident memory after opening a file of N rows, minus the
                interpreter's own, per row, in a child process (sqlite3: after
                connecting and answering one get)
  open          velmo opening a file whose N rows were written in one
                transaction or in N autocommits (log replay), against sqlite3
                connecting and reading every row back (SELECT * into tuples);
                best of three, the ratios sqlite3's time over velmo's
  lmdb get      the get workload against LMDB (python3-lmdb, rows pickled
                under 8-byte big-endian keys); skipped when lmdb is missing
The million-row cases run with --large, and so do the wide cases (velmo
alone, one row, time per field or column, and the growth from the smaller
to the larger case; near 10 means linear):
  wide insert   register a collection of 10,000 / 100,000 int64 fields (listed
                in the reverse of name order) and insert one row filling them
  wide open     open a file holding that collection and row
  wide select   execute + fetchall of a SELECT listing 40,000 / 400,000 columns
                (the 100,000 fields over and over) on that row
"""
import argparse
import json
import os
import pickle
import random
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import velmo

FIELDS_JSON = """[
  {"path": ["id"], "type": "int64"},
  {"path": ["email"], "type": "string"},
  {"path": ["score"], "type": "int64"},
  {"path": ["name"], "type": "string"},
  {"path": ["weight"], "type": "float64"}
]"""
INDEXES_JSON = """[
  {"name": "by_email", "path": ["email"], "kind": "unique"},
  {"name": "by_score", "path": ["score"], "kind": "index"}
]"""
COLUMNS = ("id", "email", "score", "name", "weight")
AUTOCOMMIT_ROWS = 500


def make_rows(first, count):
    return [
        {"id": i, "email": f"user{i}@example.com", "score": i % 1000,
         "name": f"name {i}", "weight": i * 0.25}
        for i in range(first, first + count)
    ]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class Velmo:
    name = "velmo"

    def __init__(self, folder):
        self.db = velmo.Database.open(os.path.join(folder, "bench.velmo"))
        self.db.register_collection("items", FIELDS_JSON, "id", INDEXES_JSON)

    def bulk_insert(self, rows):
        db = self.db
        with db.transaction():
            for r in rows:
                db.insert("items", r)

    def autocommit_inserts(self, rows):
        db = self.db
        for r in rows:
            db.insert("items", r)

    def gets(self, keys):
        get = self.db.get
        for k in keys:
            row = get("items", k)
        assert row is not None and row["id"] == keys[-1]


class Sqlite:
    name = "sqlite3"

    def __init__(self, folder):
        self.conn = sqlite3.connect(os.path.join(folder, "bench.sqlite"), isolation_level=None)
        self.conn.execute("PRAGMA journal_mode=WAL")
        self.conn.execute("PRAGMA synchronous=FULL")
        self.conn.execute(
            "CREATE TABLE items (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE,"
            " score INTEGER NOT NULL, name TEXT NOT NULL, weight REAL NOT NULL)")
        self.conn.execute("CREATE INDEX items_by_score ON items(score)")
        self.insert_sql = "INSERT OR REPLACE INTO items VALUES (?, ?, ?, ?, ?)"

    @staticmethod
    def tuples(rows):
        return [tuple(r[c] for c in COLUMNS) for r in rows]

    def bulk_insert(self, rows):
        conn = self.conn
        conn.execute("BEGIN")
        conn.executemany(self.insert_sql, rows)
        conn.execute("COMMIT")

    def autocommit_inserts(self, rows):
        execute = self.conn.execute
        for r in rows:
            execute(self.insert_sql, r)

    def gets(self, keys):
        cur = self.conn.cursor()
        sql = "SELECT id, email, score, name, weight FROM items WHERE id = ?"
        for k in keys:
            cur.execute(sql, (k,))
            row = dict(zip(COLUMNS, cur.fetchone()))
        assert row["id"] == keys[-1]


# The query workloads' table: QUERY_VALUES distinct ages (indexed) and as
# many distinct cities (not indexed); one query per value.
QUERY_FIELDS_JSON = """[
  {"path": ["id"], "type": "int64"},
  {"path": ["name"], "type": "string"},
  {"path": ["age"], "type": "int64"},
  {"path": ["city"], "type": "string"}
]"""
QUERY_INDEXES_JSON = '[{"name": "by_age", "path": ["age"], "kind": "index"}]'
QUERY_COLUMNS = ("id", "name", "age", "city")
QUERY_VALUES = 70


def query_rows(count):
    return [{"id": i, "name": f"name {i}", "age": i % QUERY_VALUES,
             "city": f"city {i // 7 % QUERY_VALUES}"} for i in range(count)]


def query_rates(by_age, by_city):
    """Queries per second of one query for each age, then for each city."""
    def every(query, values):
        def all_of_them():
            for v in values:
                found = query(v)
                assert len(found) >= 1 and isinstance(found[0], dict)
        return len(values) / timed(all_of_them)
    cities = [f"city {v}" for v in range(QUERY_VALUES)]
    return {"query by index": every(by_age, range(QUERY_VALUES)),
            "query by scan": every(by_city, cities)}


def velmo_queries(folder, rows):
    db = velmo.Database.open(os.path.join(folder, "query.velmo"))
    db.register_collection("people", QUERY_FIELDS_JSON, "id", QUERY_INDEXES_JSON)
    with db.transaction():
        for r in rows:
            db.insert("people", r)
    people = db.collection("people")
    return query_rates(lambda v: people.where("age", v).all(),
                       lambda v: people.where("city", v).all())


def sqlite_queries(folder, rows):
    conn = sqlite3.connect(os.path.join(folder, "query.sqlite"), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL,"
                 " age INTEGER NOT NULL, city TEXT NOT NULL)")
    conn.execute("CREATE INDEX people_by_age ON people(age)")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO people VALUES (?, ?, ?, ?)",
                     [tuple(r[c] for c in QUERY_COLUMNS) for r in rows])
    conn.execute("COMMIT")
    cur = conn.cursor()

    def select(column):
        sql = f"SELECT * FROM people WHERE {column} = ?"
        return lambda v: [dict(zip(QUERY_COLUMNS, r)) for r in cur.execute(sql, (v,)).fetchall()]
    return query_rates(select("age"), select("city"))


def run(engine_class, folder, rows, extra, keys):
    engine = engine_class(folder)
    as_input = Sqlite.tuples if engine_class is Sqlite else (lambda r: r)
    bulk, more = as_input(rows), as_input(extra)
    return {
        "bulk insert": len(rows) / timed(lambda: engine.bulk_insert(bulk)),
        "autocommit insert": len(extra) / timed(lambda: engine.autocommit_inserts(more)),
        "get": len(keys) / timed(lambda: engine.gets(keys)),
    }


# ---- DB-API cursors: velmo.dbapi against sqlite3's cursor, rows as tuples ----

DBAPI_ORDERED = "SELECT id, email, score, name, weight FROM items ORDER BY score"
DBAPI_UNORDERED = "SELECT id, email, score, name, weight FROM items"
DBAPI_PAGED = DBAPI_ORDERED + " LIMIT 1000"


def dbapi_cursor(engine, folder, rows):
    """A cursor over the table items holding `rows`, velmo's or sqlite3's."""
    if engine == "velmo":
        path = os.path.join(folder, "dbapi.velmo")
        db = velmo.Database.open(path)
        db.register_collection("items", FIELDS_JSON, "id", INDEXES_JSON)
        with db.transaction():
            for r in rows:
                db.insert("items", r)
        return velmo.dbapi.connect(path).cursor()
    s = Sqlite(folder)
    s.bulk_insert(Sqlite.tuples(rows))
    return s.conn.cursor()


def dbapi_fetchall_ordered(cur):
    cur.execute(DBAPI_ORDERED)
    return len(cur.fetchall())


def dbapi_fetchone_unordered(cur):
    cur.execute(DBAPI_UNORDERED)
    n = 0
    while cur.fetchone() is not None:
        n += 1
    return n


def dbapi_fetchmany_pages(cur):
    cur.execute(DBAPI_PAGED)
    n = 0
    while page := cur.fetchmany(100):
        n += len(page)
    return n


DBAPI_WORKLOADS = {
    "fetchall order by": dbapi_fetchall_ordered,
    "fetchone": dbapi_fetchone_unordered,
    "fetchmany(100) lim": dbapi_fetchmany_pages,
}


def dbapi_compare(rows, repeats=3):
    """Rows per second of each cursor workload, best of `repeats`, per engine."""
    results = {}
    for engine in ("velmo", "sqlite3"):
        with tempfile.TemporaryDirectory() as folder:
            cur = dbapi_cursor(engine, folder, rows)
            results[engine] = {}
            for name, workload in DBAPI_WORKLOADS.items():
                best = None
                for _ in range(repeats):
                    counted = []
                    seconds = timed(lambda: counted.append(workload(cur)))
                    best = seconds if best is None else min(best, seconds)
                results[engine][name] = counted[0] / best
    return results


def counter_progress(work):
    """Increments per second of a pure-Python counting thread while this
    thread runs work(); and work's seconds."""
    stop = threading.Event()
    count = [0]

    def counter():
        n = 0
        while not stop.is_set():
            n += 1
        count[0] = n

    worker = threading.Thread(target=counter)
    worker.start()
    seconds = timed(work)
    stop.set()
    worker.join()
    return count[0] / seconds, seconds


def print_counter_progress(rows):
    """The counting thread alone (this thread sleeping), then while this thread
    makes one autocommitted insert per row on a fresh file database."""
    print(f"{'counter thread while':20} {'counts/s':>14} {'seconds':>14}")
    per_second, seconds = counter_progress(lambda: time.sleep(0.5))
    print(f"{'a sleep':20} {per_second:14,.0f} {seconds:14.3f}")
    for engine in (Velmo, Sqlite):
        with tempfile.TemporaryDirectory() as folder:
            target = engine(folder)
            given = Sqlite.tuples(rows) if engine is Sqlite else rows
            per_second, seconds = counter_progress(lambda: target.autocommit_inserts(given))
        print(f"{engine.name + ' inserts':20} {per_second:14,.0f} {seconds:14.3f}")


def print_results(results):
    print(f"{'workload':20} {'velmo ops/s':>14} {'sqlite3 ops/s':>14} {'velmo/sqlite3':>14}")
    for workload in results["velmo"]:
        v, s = results["velmo"][workload], results["sqlite3"][workload]
        print(f"{workload:20} {v:14,.0f} {s:14,.0f} {v / s:14.2f}")


def velmo_file(path, rows, autocommit):
    """Writes rows into a new velmo file: built in memory (no syncs), then
    saved as its image, which holds the same log a file database would."""
    db = velmo.Database.open_in_memory()
    db.register_collection("items", FIELDS_JSON, "id", INDEXES_JSON)
    if autocommit:
        for r in rows:
            db.insert("items", r)
    else:
        with db.transaction():
            for r in rows:
                db.insert("items", r)
    with open(path, "wb") as f:
        f.write(db.snapshot_bytes())


def sqlite_file(folder, rows):
    """Writes rows into the sqlite3 table of the benchmark; returns its path."""
    engine = Sqlite(folder)
    engine.bulk_insert(Sqlite.tuples(rows))
    engine.conn.close()
    return os.path.join(folder, "bench.sqlite")


# Run in a child: prints the resident memory (KiB) after the imports, then
# after opening the file and reading one row.
RSS_CHILD = """
import sys
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
engine, path = sys.argv[1], sys.argv[2]
import sqlite3, velmo
base = rss()
if engine == "velmo":
    db = velmo.Database.open(path)
    row = db.get("items", 1)
else:
    conn = sqlite3.connect(path)
    row = conn.execute("SELECT * FROM items WHERE id = ?", (1,)).fetchone()
assert row is not None
print(base, rss())
"""


def resident_bytes(engine, path):
    out = subprocess.run([sys.executable, "-c", RSS_CHILD, engine, path], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    base, after = int(out[0]), int(out[1])
    return (after - base) * 1024


def memory_per_row(counts):
    """Resident bytes per row after open, velmo and sqlite3, for each count."""
    results = []
    for n in counts:
        rows = make_rows(0, n)
        with tempfile.TemporaryDirectory() as folder:
            v = os.path.join(folder, "m.velmo")
            velmo_file(v, rows, autocommit=False)
            s = sqlite_file(folder, rows)
            results.append((n, resident_bytes("velmo", v) / n, resident_bytes("sqlite3", s) / n))
    return results


def best_open(open_fn, repeats=3):
    """Fewest seconds open_fn took over the repeats. What it opened is
    dropped after the clock stops: closing is not part of opening."""
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        opened = open_fn()
        took = time.perf_counter() - start
        del opened
        best = took if best is None else min(best, took)
    return best


def open_times(counts):
    """Seconds to open a file of n rows written in one transaction and in
    autocommits (velmo), and to read every row back (sqlite3); best of three."""
    results = []
    for n in counts:
        rows = make_rows(0, n)
        with tempfile.TemporaryDirectory() as folder:
            times = {}
            for how in ("one transaction", "autocommits"):
                path = os.path.join(folder, how.replace(" ", "_") + ".velmo")
                velmo_file(path, rows, autocommit=how == "autocommits")
                times[how] = best_open(lambda: velmo.Database.open(path))
            s = sqlite_file(folder, rows)

            def read_all():
                conn = sqlite3.connect(s)
                got = list(conn.execute("SELECT * FROM items"))
                assert len(got) == n
                conn.close()
                return got
            times["sqlite3"] = best_open(read_all)
            results.append((n, times))
    return results


def lmdb_gets(rows, keys):
    """Gets per second from LMDB, rows pickled under big-endian int keys;
    None when the lmdb module is missing."""
    try:
        import lmdb
    except ImportError:
        return None
    with tempfile.TemporaryDirectory() as folder:
        env = lmdb.open(folder, map_size=1 << 32)
        with env.begin(write=True) as txn:
            for r in rows:
                txn.put(r["id"].to_bytes(8, "big"), pickle.dumps(r))

        def gets():
            with env.begin() as txn:
                get = txn.get
                for k in keys:
                    row = pickle.loads(get(k.to_bytes(8, "big")))
            assert row["id"] == keys[-1]
        rate = len(keys) / timed(gets)
        env.close()
        return rate


def report_storage(args, rows, keys, velmo_gets):
    counts = [300_000] + ([1_000_000] if args.large else [])
    # Ratios as elsewhere: above 1 is velmo ahead (fewer bytes, less time).
    print(f"\n{'memory after open':20} {'velmo B/row':>14} {'sqlite3 B/row':>14} {'sqlite3/velmo':>14}")
    for n, v, s in memory_per_row(counts):
        print(f"{n:<20,} {v:14,.0f} {s:14,.0f} {s / v:14.3f}")
    print(f"\n{'open (s)':20} {'velmo 1 txn':>14} {'velmo autocom.':>14} {'sqlite3 read':>14}"
          f" {'ratio 1 txn':>14} {'ratio autocom.':>14}")
    for n, t in open_times(counts):
        one, auto, lite = t["one transaction"], t["autocommits"], t["sqlite3"]
        print(f"{n:<20,} {one:14.3f} {auto:14.3f} {lite:14.3f} {lite / one:14.2f} {lite / auto:14.2f}")
    rate = lmdb_gets(rows, keys)
    if rate is None:
        print("\nlmdb get: skipped (no lmdb module)")
    else:
        print(f"\n{'get':20} {'velmo ops/s':>14} {'lmdb ops/s':>14} {'velmo/lmdb':>14}")
        print(f"{'get':20} {velmo_gets:14,.0f} {rate:14,.0f} {velmo_gets / rate:14.2f}")


def wide_name(i):
    return f"f{i:07d}"


def wide_fields_json(n):
    fields = [{"path": ["id"], "type": "int64"}]
    fields += [{"path": [wide_name(i)], "type": "int64"} for i in reversed(range(n))]
    return json.dumps(fields)


def wide_times(n):
    """Seconds to register n fields and insert one row, and to open a file of
    them (best of three each)."""
    schema = wide_fields_json(n)
    row = {wide_name(i): i for i in range(n)}
    row["id"] = 1
    times = {"register": None, "insert": None}
    for _ in range(3):
        db = velmo.Database.open_in_memory()
        took = timed(lambda: db.register_collection("wide", schema, "id"))
        times["register"] = took if times["register"] is None else min(times["register"], took)
        took = timed(lambda: db.insert("wide", row))
        times["insert"] = took if times["insert"] is None else min(times["insert"], took)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "wide.velmo")
        with open(path, "wb") as f:
            f.write(db.snapshot_bytes())
        times["open"] = best_open(lambda: velmo.Database.open(path))
    return times


def wide_select_time(fields, columns):
    """Seconds to execute and fetch a SELECT of `columns` columns over one
    row of `fields` fields (best of three)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "wide.velmo")
        db = velmo.Database.open_in_memory()
        db.register_collection("wide", wide_fields_json(fields), "id")
        row = {wide_name(i): i for i in range(fields)}
        row["id"] = 1
        db.insert("wide", row)
        with open(path, "wb") as f:
            f.write(db.snapshot_bytes())
        cur = velmo.dbapi.connect(path).cursor()
        sql = "SELECT " + ", ".join(wide_name(i % fields) for i in range(columns)) + " FROM wide"

        def run():
            cur.execute(sql)
            got = cur.fetchall()
            assert len(got) == 1 and len(got[0]) == columns
        return best_open(run)


def report_wide():
    small, large = wide_times(10_000), wide_times(100_000)
    print(f"\n{'wide (velmo)':20} {'10k fields us/f':>16} {'100k fields us/f':>17} {'growth':>8}")
    for step in ("register", "insert", "open"):
        a, b = small[step], large[step]
        print(f"{step:20} {a / 10_000 * 1e6:16.3f} {b / 100_000 * 1e6:17.3f} {b / a:8.1f}")
    a, b = wide_select_time(100_000, 40_000), wide_select_time(100_000, 400_000)
    print(f"{'select columns':20} {'40k cols us/col':>16} {'400k cols us/col':>17} {'growth':>8}")
    print(f"{'execute + fetchall':20} {a / 40_000 * 1e6:16.3f} {b / 400_000 * 1e6:17.3f} {b / a:8.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=3, help="runs of the insert and get workloads, best kept")
    parser.add_argument("--wide-only", action="store_true", help="only the wide cases")
    parser.add_argument("--large", action="store_true", help="also 1,000,000-row memory and open cases and the wide cases")
    args = parser.parse_args()
    if args.wide_only:
        report_wide()
        return
    rows = make_rows(0, args.rows)
    extra = make_rows(args.rows, AUTOCOMMIT_ROWS)
    keys = [random.Random(args.seed).randrange(args.rows) for _ in range(args.rows)]

    # The write workloads run args.repeats times, the engines taking turns
    # on fresh files; each keeps its best rate (the machine's noise only
    # ever slows a run down).
    results = {}
    for _ in range(args.repeats):
        for engine in (Velmo, Sqlite):
            with tempfile.TemporaryDirectory() as folder:
                rates = run(engine, folder, rows, extra, keys)
            best = results.setdefault(engine.name, {})
            for workload, rate in rates.items():
                best[workload] = max(best.get(workload, 0.0), rate)
    people = query_rows(args.rows)
    for name, queries in (("velmo", velmo_queries), ("sqlite3", sqlite_queries)):
        with tempfile.TemporaryDirectory() as folder:
            results[name].update(queries(folder, people))

    print_results(results)
    print_results(dbapi_compare(rows))
    report_storage(args, rows, keys, results["velmo"]["get"])
    if args.large:
        report_wide()
    print_counter_progress(extra)


if __name__ == "__main__":
    main()
