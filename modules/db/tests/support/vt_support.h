// vt_support.h: test doubles for the virtual tables and record sources.
//
// VTTexts replaces the text lookup of table descriptions (DB_TextLookup)
// with a table of its own for the ids it holds, per language; every other
// id goes to the lookup it replaced. The destructor puts that one back.
//
// RecSrcLink puts an opener at the head of the chain that serves every
// registered record source through DB_RecSrcOpen and passes every other
// number on, as DB_RecSrcInstall's link does; the destructor takes it off.
//
// RowSourceInstall(t) turns an in-memory table into a row source: its Find
// and Count go through the search engine (DB_RecSrcFind, DB_RecSrcCount)
// over a seek on the table's key indexes, and Next is left empty (NEXT steps
// by FIND). Every seek counts in t->looked.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "db/rec.h"
#include "db/td_template.h"
#include "support/memtable.h"

namespace dbtest {

class VTTexts {
 public:
  VTTexts();
  ~VTTexts();
  VTTexts(const VTTexts&) = delete;
  VTTexts& operator=(const VTTexts&) = delete;
  // The text of id in the language; "" stands for a missing text.
  void set(rt::TextId id, rt::LanguageId language, const std::string& text);
};

class RecSrcLink {
 public:
  RecSrcLink();
  ~RecSrcLink();
  RecSrcLink(const RecSrcLink&) = delete;
  RecSrcLink& operator=(const RecSrcLink&) = delete;
};

void RowSourceInstall(MemTable* t);

}  // namespace dbtest
