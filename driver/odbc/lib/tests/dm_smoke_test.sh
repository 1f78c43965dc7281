#!/usr/bin/env bash
# The driver manager loads veldr.so through private odbcinst.ini/odbc.ini
# files (never the machine's) and reaches the driver's own connect: a data
# source without a database is refused by the driver, not by the manager.
set -euo pipefail
out_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/odbcinst.ini" <<INI
[Veldr]
Description = veldr ODBC driver
Driver = $out_dir/veldr.so
Threading = 3
INI
cat >"$work/odbc.ini" <<INI
[veldr_nodb]
Driver = Veldr
Database = $work/missing.qdb
INI
export ODBCSYSINI=$work ODBCINI=$work/odbc.ini
status=0
output=$(echo "quit" | isql -v veldr_nodb 2>&1) || status=$?
echo "$output"
if [ "$status" -eq 0 ]; then echo "connected to a data source without a database"; exit 1; fi
# The manager found and loaded the library (no IM002/IM003/load failure) ...
if grep -Eq "IM00[23]|Can't open lib|file not found" <<<"$output"; then exit 1; fi
# ... and the connect failed in the driver, with the driver's own message.
grep -q "Could not SQLConnect" <<<"$output"
grep -q "ODBC Driver\]" <<<"$output"
