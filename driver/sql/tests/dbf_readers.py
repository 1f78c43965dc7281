#!/usr/bin/python3
"""The independent dBASE readers and writer of the dBASE library's tests.

  dbf_readers.py check        exits 0 when both Python modules are there
  dbf_readers.py read FILE    one line per live record and reader:
                              "reader|FIELD=value|..." (values by repr)
  dbf_readers.py write FILE   writes the fixture the library's test reads

Texts in the files are in code page 850, as the library keeps them.
"""
import datetime
import sys


def show(value):
    if isinstance(value, float):
        return repr(round(value, 6))
    if isinstance(value, datetime.date):
        return value.isoformat()
    return repr(value)


def read(path):
    import dbf
    import dbfread

    for record in dbfread.DBF(path, encoding="cp850", load=True):
        print("dbfread|" + "|".join(f"{k}={show(v)}" for k, v in record.items()))
    table = dbf.Table(path, codepage="cp850")
    table.open(dbf.READ_ONLY)
    names = table.field_names
    for record in table:
        if dbf.is_deleted(record):
            continue
        values = []
        for name in names:
            v = record[name]
            if isinstance(v, str):
                v = v.rstrip()
            elif v is not None and not isinstance(v, (bool, datetime.date)):
                v = float(v)
            values.append(f"{name.upper()}={show(v)}")
        print("dbf|" + "|".join(values))
    table.close()


def write(path):
    import dbf

    table = dbf.Table(path, "name C(10); amount N(10,2); qty N(5,0); day D; flag L",
                      dbf_type="db3", codepage="cp850")
    table.open(dbf.READ_WRITE)
    table.append(("M\xfcller", 12.5, 3, datetime.date(2024, 2, 29), True))
    table.append(("b", -3.25, None, None, None))
    table.append(("gone", 1, 1, datetime.date(2020, 1, 1), False))
    table.append(("Zoe", 100, 42, datetime.date(1999, 12, 31), False))
    dbf.delete(table[2])
    table.close()


if __name__ == "__main__":
    if sys.argv[1] == "check":
        import dbf  # noqa: F401
        import dbfread  # noqa: F401
    elif sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        write(sys.argv[2])
