// db_module.h: the start of the record runtime, for the parts this module
// holds so far.
//
// DB_ModuleInit registers type class 0x13 (the values of relations,
// CalcFormulas, filters and the error-message arguments, formula_type.h)
// and puts the services this module provides into DB_FormulaHooks: the
// filter compiler and writer (flt.h) for the FILTER values of formula texts;
// it builds the collation maps of filter matching (DB_Collation, flt_match.h)
// from the character tables. It joins the parts of the module that meet
// through seams: the record writes' object checks (DB_WriteSeams, from
// obj_load.h) and their definition commit (td_commit.h), and the record
// insert of the import and DB_FillTable (DB_SetRecordInserter, the INSERT
// of rec_write.h). The hooks whose services come later (object names, the table of a
// number) are left as they are. Whoever starts the runtime calls it after EXC_InitRuntime, before
// any value of class 0x13 is used (the type registry keeps a class's methods once it has looked
// them up); repeating it changes nothing.
#pragma once

#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

void DB_ModuleInit();

// The two filter hooks DB_ModuleInit installs (DbFormulaHooks.filterCompile
// and .filterWrite). The formula texts know a filtered field only by its type
// and option captions, so both work on a one-field description of that type
// (field number 1, enabled, with the option captions when there are any).
// The text is compiled with wildcard patterns on and no arguments, its values
// stay in memory form; a 0 byte inside the text is characters left over.
u32 DB_FormulaFilterCompile(void* out, u32 outSize, TypeCode fieldType, const void* optionList,
                            const char* text, u32 length);
u32 DB_FormulaFilterWrite(char* out, u32 outSize, const void* entry, TypeCode fieldType,
                          const void* optionList);

}  // namespace rt
