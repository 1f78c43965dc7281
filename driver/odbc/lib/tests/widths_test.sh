#!/usr/bin/env bash
# widths_test.sh TEST OUT: runs the output-width test on a database made by
# the database tool, with private odbc.ini/odbcinst.ini files.
set -euo pipefail
test_program=$1 out_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/widths.vdb
"$out_dir/veldr-db" create "$db" >/dev/null
"$out_dir/veldr-db" add-user "$db" WIDTHS --password widths >/dev/null
"$out_dir/veldr-db" add-member "$db" WIDTHS SUPER >/dev/null
"$out_dir/veldr-db" sample "$db" --company DEMO --seed 3 >/dev/null
cat >"$work/odbc.ini" <<INI
[widths]
Driver = $out_dir/veldr.so
Database = $db
CN = DEMO
IT = a-z,A-Z,0-9,_
INI
: >"$work/odbcinst.ini"
export ODBCSYSINI=$work ODBCINI=$work/odbc.ini HOME=$work XDG_CONFIG_HOME=$work/config
"$test_program" widths WIDTHS widths
