#!/usr/bin/env bash
# demo.sh OUT: the driver's main job. Makes a database with the sample data
# (veldr-db), registers a private driver entry and data source
# (ODBCSYSINI/ODBCINI in a folder of its own, never the machine's files), and
# runs a few statements through the unixODBC driver manager with isql: first
# on the database file (the local engine), then through veldr-server, which
# it starts on a free port over TLS, with a certificate it makes for the
# demo, and stops again.
set -euo pipefail
out=$(cd "${1:-build/out}" && pwd)
work=$(mktemp -d /tmp/veldr-demo-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

db="$work/demo.vdb"
"$out/veldr-db" create "$db"
"$out/veldr-db" add-user "$db" ANNA --password secret --name "Anna"
"$out/veldr-db" add-member "$db" ANNA SUPER
"$out/veldr-db" sample "$db" --company DEMO --seed 1

cat >"$work/odbcinst.ini" <<INI
[VELDR]
Description = VELDR ODBC driver
Driver = $out/veldr.so
Setup = $out/veldr.so
Threading = 3
INI
export ODBCSYSINI="$work" ODBCINI="$work/odbc.ini"

queries() {
  cat <<'SQL'
SELECT h.No_, h.Order_Date, c.Name FROM Sales_Header h, Customer c WHERE h.Customer_No_ = c.No_ AND c.No_ = 'C00001'
SELECT City, COUNT(*), SUM(Sales_Amount) FROM Customer GROUP BY City ORDER BY City
INSERT INTO Item (No_, Description, Unit_Price, Inventory) VALUES ('DEMO-1', 'Demo bicycle', 499.5, 3)
SELECT No_, Description, Unit_Price, Inventory, Type FROM Item WHERE No_ = 'DEMO-1'
DELETE FROM Item WHERE No_ = 'DEMO-1'
SQL
}

run() { # run DSN TITLE
  echo
  echo "== $2"
  queries | isql -b -v "$1" ANNA secret
}

cat >"$work/odbc.ini" <<INI
[DemoLocal]
Driver = VELDR
Description = the demo database, opened by the local engine
Database = $db
CN = DEMO
IT = a-z,A-Z,0-9,_
INI
run DemoLocal "through the local engine ($db)"

# The same through the server: it holds the database file itself and serves
# TLS with a self-signed certificate made for the demo, which the data source
# trusts (SSLCA).
"$out/veldr-db" make-certificate "$work/server.crt" "$work/server.key"
"$out/veldr-server" "$db" --port 0 --cert "$work/server.crt" --key "$work/server.key" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 50); do grep -q "listening on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$address" ] || { echo "veldr-server did not start:"; cat "$work/server.err"; exit 1; }
cat >>"$work/odbc.ini" <<INI
[DemoServer]
Driver = VELDR
Description = the demo database through veldr-server
CSF = Yes
NType = tcp
SName = $address
Database = demo
SSLCA = $work/server.crt
CN = DEMO
IT = a-z,A-Z,0-9,_
INI
run DemoServer "through veldr-server at $address (TLS)"
