// stmt_rec.cpp: allocation of statement records and the lists of statements
// and bindings. Every list is pushed at the front; nothing here frees what a
// record points at beyond its own bindings: the SQL engine's parse tree and
// result file, and the ISAM layer's tables, table-name lists and option cache,
// have their own owners.

#include "odbc/stmt_rec.h"

#include <new>

#include "sql/exe_result.h"

namespace odbc {

OdbcStatement* DRV_NewStatementRecord() { return new (std::nothrow) OdbcStatement{}; }

void DRV_DeleteStatementRecord(OdbcStatement* stmt) {
  if (!stmt) return;
  DRV_FreeColumnBindings(*stmt);
  DRV_FreeParamBindings(*stmt);
  delete stmt->run;
  delete stmt;
}

void DRV_PushStatement(OdbcStatement*& head, OdbcStatement* stmt) {
  stmt->next = head;
  head = stmt;
}

bool DRV_UnlinkStatement(OdbcStatement*& head, OdbcStatement* stmt) {
  for (OdbcStatement** link = &head; *link; link = &(*link)->next) {
    if (*link == stmt) {
      *link = stmt->next;
      stmt->next = nullptr;
      return true;
    }
  }
  return false;
}

ParamBinding* DRV_FindParamBinding(const OdbcStatement& stmt, std::uint16_t number) {
  for (ParamBinding* b = stmt.param_bindings; b; b = b->next)
    if (b->number == number) return b;
  return nullptr;
}

ParamBinding* DRV_AddParamBinding(OdbcStatement& stmt, std::uint16_t number) {
  ParamBinding* b = new (std::nothrow) ParamBinding{};
  if (!b) return nullptr;
  b->number = number;
  b->next = stmt.param_bindings;
  stmt.param_bindings = b;
  return b;
}

void DRV_FreeParamBindings(OdbcStatement& stmt) {
  while (ParamBinding* b = stmt.param_bindings) {
    stmt.param_bindings = b->next;
    delete b;
  }
}

ColumnBinding* DRV_FindColumnBinding(const OdbcStatement& stmt, std::uint16_t column) {
  for (ColumnBinding* b = stmt.column_bindings; b; b = b->next)
    if (b->column == column) return b;
  return nullptr;
}

ColumnBinding* DRV_AddColumnBinding(OdbcStatement& stmt, std::uint16_t column) {
  ColumnBinding* b = new (std::nothrow) ColumnBinding{};
  if (!b) return nullptr;
  b->column = column;
  b->next = stmt.column_bindings;
  stmt.column_bindings = b;
  return b;
}

bool DRV_RemoveColumnBinding(OdbcStatement& stmt, std::uint16_t column) {
  for (ColumnBinding** link = &stmt.column_bindings; *link; link = &(*link)->next) {
    if ((*link)->column == column) {
      ColumnBinding* b = *link;
      *link = b->next;
      delete b;
      return true;
    }
  }
  return false;
}

void DRV_FreeColumnBindings(OdbcStatement& stmt) {
  while (ColumnBinding* b = stmt.column_bindings) {
    stmt.column_bindings = b->next;
    delete b;
  }
}

}  // namespace odbc
