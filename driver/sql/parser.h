// parser.h: the SQL statement parser. Turns the text of one statement into a
// ParseTree (parse_tree.h), checking syntax only: names are not looked up,
// types are not checked, nothing is opened.
//
// Statements: CREATE TABLE, DROP TABLE, SELECT, INSERT, DELETE, UPDATE and
// the single word SQL; see docs/sql-front-end.md for the grammar. The parser
// is a recursive-descent parser with backtracking: an alternative that fails
// restores the text position, drops the nodes and blocks it made and takes
// its parameter markers out of the chain, so that every "?" of the text is
// numbered once, in order of appearance.
//
// The text is untrusted: it is never read past `length`, any byte sequence
// gives a tree or a message, and nesting deeper than PRS_MAX_DEPTH levels of
// conditions and expressions is refused with 1014 (see PRS_Parse).
#pragma once

#include <cstddef>

#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

// Deepest nesting of conditions and expressions: every condition and every
// expression entered (inside parentheses, an aggregate, a predicate) opens one
// level. Keeps the parser's recursion bounded, and with it the depth of
// nesting in the trees later passes walk.
inline constexpr unsigned PRS_MAX_DEPTH = 128;

// Most parameter markers in one statement (their numbers are 16-bit and
// ODBC counts them in a signed 16-bit number).
inline constexpr unsigned PRS_MAX_PARAMETERS = 32767;

// Parses `length` characters of `text`; a NUL among them is refused with
// 1062, its position (from 1) as the argument, before anything is read. On success
// returns 0 and *tree is the new tree: its header names `session` and its
// statement node. On failure returns the driver message number, `arg` holds
// the text for the message's "%s" (empty for messages without one), nothing
// is allocated any more and *tree is nullptr:
//   1001 memory; 1013 unexpected end; 1014 token too large, or more than
//   PRS_MAX_PARAMETERS markers (the argument is the text from where the
//   limit was passed); 1015 expected element missing; 1016 malformed number;
//   1017 extra token; 1018 malformed escape; 1062 a NUL inside the text;
//   1065 nesting deeper than PRS_MAX_DEPTH (the argument is the limit).
// Free the tree with PRS_FreeTree.
MsgNumber PRS_Parse(MsgArgument& arg, IsamSession* session, const char* text, std::size_t length,
                    ParseTree** tree);

}  // namespace sql
