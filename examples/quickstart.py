"""A first look at velmo: what the module offers."""
import inspect

import velmo

print(velmo.__doc__.splitlines()[0])
print("version:", velmo.__version__)
print("exports:", ", ".join(velmo.__all__))

print("\nclasses:")
for cls in (velmo.Database, velmo.Transaction, velmo.Collection, velmo.Query,
            velmo.dbapi.Connection, velmo.dbapi.Cursor):
    doc = cls.__doc__.splitlines()[0] if cls.__doc__ else "-"
    print(f"  {cls.__qualname__:12} {doc}")

print("\ndbapi.connect" + str(inspect.signature(velmo.dbapi.connect)))

# Objects come only from the module's own factories.
try:
    velmo.Database()
except TypeError as e:
    print("velmo.Database() ->", e)
