// sql_exec_fuzz.cpp: libFuzzer target for the whole SQL engine: parse,
// analysis, planning, parameter binding, execution and fetch, against the
// in-memory ISAM double holding the three fixture tables.
//
// Input: the statement text up to the first NUL byte; after it, one record
// per parameter marker: a byte choosing the client C type, a byte giving
// the length (255: SQL_NULL_DATA, 254: SQL_NTS), then the value bytes. Every
// value is handed over in a buffer of exactly its size, so that any read
// past a client buffer is caught. Nothing may crash, hang, leak or read out
// of bounds. (Run it with TMPDIR set to an empty folder to see that the
// result files of failed statements are removed too.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sql/exe_param.h"
#include "sql/parse_tree.h"
#include "support/exe_harness.h"
#include "support/isam_double.h"

namespace {

// The client C types with the bytes each reads (0: the length says).
struct ClientType {
  std::int16_t type;
  std::size_t size;
};
constexpr ClientType kTypes[] = {
    {sql::EXE_C_CHAR, 0},     {sql::EXE_C_BINARY, 0},     {sql::EXE_C_BIT, 1},
    {sql::EXE_C_STINYINT, 1}, {sql::EXE_C_UTINYINT, 1},   {sql::EXE_C_SSHORT, 2},
    {sql::EXE_C_USHORT, 2},   {sql::EXE_C_SLONG, 4},      {sql::EXE_C_ULONG, 4},
    {sql::EXE_C_FLOAT, 4},    {sql::EXE_C_DOUBLE, 8},     {sql::EXE_C_DATE, 6},
    {sql::EXE_C_TIME, 6},     {sql::EXE_C_TIMESTAMP, 16}, {-8 /* SQL_C_WCHAR */, 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* text_end = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_size =
      text_end != nullptr ? static_cast<std::size_t>(text_end - data) : size;
  const std::string text(reinterpret_cast<const char*>(data), text_size);
  const std::uint8_t* p = data + text_size + (text_end != nullptr ? 1 : 0);
  const std::uint8_t* const end = data + size;

  isamtest::IsamDouble isam;
  isamtest::BuildFixture(isam);
  sql::IsamSession* session = isam.OpenSession();

  const auto bind = [&](sql::ParseTree& tree) {
    for (sql::NodeIndex n = tree.header().firstParameter; n != sql::PRS_NONE;
         n = tree.node(n).op.parameter.next) {
      if (end - p < 2) break;
      const ClientType& client = kTypes[p[0] % (sizeof kTypes / sizeof kTypes[0])];
      const std::int16_t type = client.type;
      const std::uint8_t code = p[1];
      p += 2;
      std::int64_t length = code == 255 ? sql::EXE_NULL_DATA : code == 254 ? sql::EXE_NTS : code;
      std::size_t bytes = client.size;
      if (bytes == 0) bytes = code < 254 ? code : 0;
      if (type == sql::EXE_C_CHAR && code == 254) {
        // A NUL-terminated text: up to the next NUL of the input or its end.
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(p, 0, end - p));
        bytes = (nul != nullptr ? nul : end) - p;
      }
      std::vector<char> value(bytes + (code == 254 ? 1 : 0), 0);
      const std::size_t take = std::min<std::size_t>(bytes, end - p);
      if (take > 0) std::memcpy(value.data(), p, take);
      p += take;
      if (type == sql::EXE_C_CHAR && code == 254 && p < end) ++p;
      sql::MsgArgument arg;
      sql::EXE_BindParameter(arg, tree, n, nullptr, type, value.empty() ? nullptr : value.data(),
                             length);
    }
  };
  isamtest::RunSql(session, text, nullptr, bind);
  return 0;
}
