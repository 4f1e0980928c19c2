"""Wide inputs: a collection of many fields and a statement of many columns
take time in proportion to their size. Each case runs in a child process
with a time bound far above what it needs and far below what work growing
with the square of the size would take."""
import os
import subprocess
import sys

import pytest

# 200,000 int64 fields after the primary key id, listed in the reverse of
# name order (every name lands before those already seen).
WIDE = """
import json, sys, velmo
names = [f"f{i:07d}" for i in range(200_000)]
schema = json.dumps([{"path": ["id"], "type": "int64"}]
                    + [{"path": [x], "type": "int64"} for x in reversed(names)])
row = {x: i for i, x in enumerate(names)}
row["id"] = 1
path = sys.argv[1]
"""

CASES = {
    "insert and get": WIDE + """
db = velmo.Database.open_in_memory()
db.register_collection("wide", schema, "id")
db.insert("wide", row)
assert db.get("wide", 1) == row
try:
    db.insert("wide", dict(row, zz=1, b=2))
    raise SystemExit("a row with unknown fields was stored")
except ValueError as e:
    assert str(e) == 'unknown field "zz"', str(e)  # the first in dict order
""",
    "open": WIDE + """
db = velmo.Database.open_in_memory()
db.register_collection("wide", schema, "id")
db.insert("wide", row)
with open(path, "wb") as f:
    f.write(db.snapshot_bytes())
del db
assert velmo.Database.open(path).get("wide", 1) == row
""",
    "select columns": """
import sys, velmo
db = velmo.Database.open(sys.argv[1])
db.register_collection("t", '[{"path": ["id"], "type": "int64"}]', "id")
db.insert("t", {"id": 7})
cur = velmo.dbapi.connect(sys.argv[1]).cursor()
cur.execute("SELECT " + ", ".join(["id"] * 1_000_000) + " FROM t")
assert cur.fetchall() == [(7,) * 1_000_000]
""",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_wide_input_finishes_in_time(case, tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", CASES[case], str(tmp_path / "wide.velmo")],
        capture_output=True, text=True, timeout=60, check=False,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert proc.returncode == 0, proc.stderr
