// sql_fuzz.cpp: libFuzzer target for the SQL lexer and parser.
//
// The input bytes are one statement text, handed over in an exact-size
// buffer so that any read past the end is caught. Each run lexes the whole
// text token by token, then parses it and frees the tree. Neither may crash,
// hang, leak or read out of bounds; every result must be a tree or one of the
// parser's messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sql/lexer.h"
#include "sql/parse_tree.h"
#include "sql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> text(data, data + size);
  const char* begin = text.empty() ? nullptr : text.data();

  // The lexer alone: every call either moves forward or ends.
  sql::LexPos pos{begin, size};
  char token[sql::LEX_TOKEN_BUFFER];
  for (;;) {
    sql::MsgArgument arg;
    std::uint16_t cls = 0;
    sql::LexPos next;
    if (sql::LEX_NextToken(arg, pos, token, &cls, &next) != 0) break;
    if (cls == sql::LEX_TOK_END) break;
    if (next.left >= pos.left || std::strlen(token) >= sql::LEX_TOKEN_BUFFER) std::abort();
    pos = next;
  }

  // The parser.
  sql::MsgArgument arg;
  sql::ParseTree* tree = nullptr;
  const sql::MsgNumber rc = sql::PRS_Parse(arg, nullptr, begin, size, &tree);
  switch (rc) {
    case 0:
      if (tree == nullptr || tree->header().statement == sql::PRS_NONE) std::abort();
      break;
    case 1013:
    case 1014:
    case 1015:
    case 1016:
    case 1017:
    case 1018:
    case 1062:
    case 1065:
      if (tree != nullptr) std::abort();
      break;
    default:
      std::abort();
  }
  if (std::strlen(arg.text) >= sql::SQL_ARGUMENT_SIZE) std::abort();
  sql::PRS_FreeTree(tree);
  return 0;
}
