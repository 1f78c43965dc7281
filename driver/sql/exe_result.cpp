// exe_result.cpp: result files, grouping and duplicate removal (see exe_result.h).
#include "sql/exe_result.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "rt/byteorder.h"
#include "sql/dstr.h"
#include "sql/exe_eval.h"
#include "sql/exe_rows.h"
#include "sql/sem.h"
#include "sql/isam.h"
#include "sql/sort.h"

namespace sql {

namespace {

// Writes the rows of a running SELECT as fixed-length records to temporary files, then sorts,
// groups or deduplicates them and reads their fields back into tree nodes. TMP_WriteResult pulls
// rows from the FROM tables and sorts them, and TMP_GroupPass folds neighbouring rows with equal
// keys, so it depends on that sort. TMP_DistinctPass takes its rows from the result file through
// TMP_NextResultRow, or straight from the tables when there is no file; TMP_DedupBookmarks builds
// its own file for a WHERE made of OR branches. The passes share the ExeRun: resultFile, rowCount,
// currentRow and the distinctFile and groupFile marks, which must match the file in place. A pass
// writes a new file and hands it over through AdoptResult only when it is complete.
constexpr unsigned char kValueFlag = ' ';
constexpr unsigned char kNullFlag = 'N';
constexpr std::uint32_t kBookmarkSize = 4;
constexpr std::uint32_t kDoubleSize = 8;
constexpr std::uint32_t kDateWidth = 10;
constexpr std::uint32_t kTimeWidth = 8;
constexpr std::uint32_t kTimestampWidth = 19;  // without the fraction
// Stands where a digit text has its length, so in a byte comparison a text with other characters
// comes after the shorter digit texts.
constexpr unsigned char kCodeNotNumeric = 0xFF;
// With 5 sequence bytes this is 2^40. PutSequence would drop the higher bits of a larger row
// number, and later rows would sort in front of earlier ones, so the writers stop at this count.
constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << (8 * TMP_SEQUENCE_LENGTH);
constexpr const char kNoFieldsMark[] = "ZRQ";

MsgNumber ReadResultHook(ExeStatement& stmt, NodeIndex node, std::uint32_t position,
                         std::uint32_t width) {
  // The cast holds because ExeRun's constructor is what installs this hook, so the statement that
  // arrives here is the base part of an ExeRun.
  return EXE_ReadResultColumn(static_cast<ExeRun&>(stmt), node, position, width);
}

// A grouped row stands for several source records and no single bookmark could lead back to them,
// which is why HasBookmarks starts from this test.
bool Grouped(const PrsSelect& s) {
  return s.groupBy != PRS_NONE || s.aggregatesWithoutGroupBy != 0;
}

// Rows of the result file carry one bookmark per FROM table.
bool HasBookmarks(const PrsSelect& s) { return !Grouped(s) && s.bookmarkPosition != 0; }

std::uint32_t TableCount(const ParseTree& tree, NodeIndex entry) {
  std::uint32_t n = 0;
  // The count is bounded by the number of nodes, so a list that runs in a circle ends too. The
  // result is then larger than any real list and fails the size check in TMP_WriteResult.
  for (; tree.validNode(entry) && n <= tree.nodeCount();
       entry = tree.node(entry).op.tableEntry.next)
    ++n;
  return n;
}

// A new empty file in the session's temporary folder; false when none can be made.
bool NewFile(ExeStatement& stmt, std::string& name, TmpFile*& file) {
  IsamSession* session = EXE_Session(stmt);
  const char* folder = session != nullptr ? session->temp_folder.c_str() : "";
  file = nullptr;
  if (TMP_MakeName(folder, name) != 0) return false;
  file = TMP_Create(name.c_str());
  if (file == nullptr) {
    TMP_Delete(name.c_str());
    name.clear();
    return false;
  }
  // From here the caller owns both the open file and its name and must pass them to Discard,
  // FinishWrite or AdoptResult.
  return true;
}

// Closes before it deletes, and resets both arguments, so a second call on the same pair does
// nothing. A file that is already closed is passed as nullptr and only its name is deleted.
void Discard(std::string& name, TmpFile*& file) {
  if (file != nullptr) TMP_Close(file);
  file = nullptr;
  if (!name.empty()) TMP_Delete(name.c_str());
  name.clear();
}

// The 5-byte sequence number of row `n`.
void PutSequence(unsigned char* out, std::uint64_t n) {
  // The highest byte goes first, so comparing the bytes from left to right gives the numeric
  // order: 258 is stored as 00 00 00 01 02 and comes after 255, 00 00 00 00 FF.
  for (std::uint32_t i = 0; i < TMP_SEQUENCE_LENGTH; ++i)
    out[i] = static_cast<unsigned char>(n >> (8 * (TMP_SEQUENCE_LENGTH - 1 - i)));
}

// Builds the sort specification that puts records back in the order they were written. For records
// of 24 bytes it is "S(1,5,C,A)F(FIX,24)": the key is the sequence number that starts each record.
std::string SequenceSpec(std::uint32_t recordLength) {
  return "S(1," + std::to_string(TMP_SEQUENCE_LENGTH) + ",C,A)F(FIX," +
         std::to_string(recordLength) + ")";
}

// The text ends at the first NUL or, when there is none, at the end of the block. A missing block
// gives an empty text of length 0 instead of a null pointer, so callers can copy from the result
// without a test.
const char* BlockText(const ParseTree& tree, BlockIndex b, std::size_t* length) {
  const char* text = tree.blockData(b);
  if (text == nullptr) {
    *length = 0;
    return "";
  }
  *length = strnlen(text, tree.blockSize(b));
  return text;
}

// Stores the bit pattern in little-endian order whatever the machine. These bytes do not order by
// value under memcmp, so Accumulate decodes numbers with GetDouble before it compares them.
void PutDouble(unsigned char* out, double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  rt::RT_StoreLE64(out, bits);
}

double GetDouble(const unsigned char* in) {
  const std::uint64_t bits = rt::RT_LoadLE64(in);
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Writes the value of evaluated node `n` as a field of `width` bytes and its
// NULL flag at out[width]. 0 or 1019 (a type without a field form, or a
// width too small for it).
MsgNumber EncodeField(const ParseTree& tree, const TreeNode& n, unsigned char* out,
                      std::uint32_t width) {
  // `out` must have width + 1 bytes, the last for the flag. A NULL still gets a fixed filling
  // (blanks, zeros or the text of a zero date), never the stale value of the node: group keys are
  // compared byte by byte, and NULLs must come out identical to fall into one group.
  const bool null = n.nullFlag != 0;
  out[width] = null ? kNullFlag : kValueFlag;
  switch (n.valueType) {
    case PRS_SQL_CHAR:
    case PRS_SQL_NUMERIC: {
      std::size_t length = 0;
      const char* text = null ? "" : BlockText(tree, n.value.ref.block, &length);
      if (n.valueType == PRS_SQL_CHAR && n.codeFlag != 0) {
        if (width == 0) return SQL_MSG_INTERNAL;
        // The coded form puts the length in front and pads with zeros. In 5 bytes "42" becomes 02
        // '4' '2' 00 00 and "A1" becomes FF 'A' '1' 00 00. A plain byte comparison then orders
        // digit texts by size: "9" (01 '9') comes before "10" (02 '1' '0'), which blank-padded
        // text would reverse. One byte goes to the length, so the text is cut at width - 1.
        std::memset(out, 0, width);
        if (length > width - 1) length = width - 1;
        bool digits = true;
        for (std::size_t i = 0; i < length; ++i)
          if (text[i] < '0' || text[i] > '9') digits = false;
        out[0] = digits ? static_cast<unsigned char>(length) : kCodeNotNumeric;
        std::memcpy(out + 1, text, length);
      } else {
        // Blank padding makes texts that differ only in trailing blanks equal as bytes. A text
        // longer than the field is cut.
        std::memset(out, ' ', width);
        if (length > width) length = width;
        std::memcpy(out, text, length);
      }
      return SQL_MSG_OK;
    }
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE:
      // A number takes 8 bytes whatever its SQL type; a wider field is filled up with zeros so
      // that equal numbers stay equal as bytes.
      if (width < kDoubleSize) return SQL_MSG_INTERNAL;
      std::memset(out, 0, width);
      PutDouble(out, null ? 0.0 : n.value.number);
      return SQL_MSG_OK;
    case PRS_SQL_DATE:
    case PRS_SQL_TIME:
    case PRS_SQL_TIMESTAMP: {
      char text[64];
      int length = 0;
      if (n.valueType == PRS_SQL_DATE) {
        const PrsDate d = null ? PrsDate{0, 0, 0} : n.value.date;
        length = PRS_DateText(text, sizeof text, d);
      } else if (n.valueType == PRS_SQL_TIME) {
        const PrsTime t = null ? PrsTime{0, 0, 0} : n.value.time;
        length = PRS_TimeText(text, sizeof text, t);
      } else {
        const PrsTimestamp t = null ? PrsTimestamp{0, 0, 0, 0, 0, 0, 0} : n.value.timestamp;
        // The width decides how much of the fraction survives. A field of 23 holds "2024-01-02
        // 03:04:05.123". In a field of 20 only the point would fit, so the text is cut to 19
        // characters and the last byte is filled with a blank.
        length = PRS_TimestampText(text, sizeof text, t, 9);
        // "yyyy-mm-dd hh:mm:ss" and as many fraction digits as the width holds.
        if (width <= kTimestampWidth + 1) length = kTimestampWidth;
      }
      if (length < 0 || static_cast<std::uint32_t>(length) < width) {
        if (length < 0) return SQL_MSG_INTERNAL;
        std::memset(out, ' ', width);
      }
      std::memcpy(out, text, static_cast<std::uint32_t>(length) < width ? length : width);
      return SQL_MSG_OK;
    }
    case PRS_SQL_BINARY: {
      // Only the bytes are stored, cut or zero-filled to the width, and not their count.
      // EXE_ReadResultColumn has no case for this type and answers 1019 for it.
      std::memset(out, 0, width);
      if (null) return SQL_MSG_OK;
      const char* bytes = nullptr;
      std::uint32_t count = 0;
      if (!EXE_BinaryBytes(tree, n.value.ref.block, &bytes, &count)) return SQL_MSG_INTERNAL;
      std::memcpy(out, bytes, count < width ? count : width);
      return SQL_MSG_OK;
    }
    default:
      return SQL_MSG_INTERNAL;
  }
}

// Evaluates `node` and writes it at 1-based `position` of `row` (of `length` bytes).
MsgNumber WriteItem(ExeRun& run, std::vector<unsigned char>& row, NodeIndex node,
                    std::uint32_t position, std::uint32_t width) {
  // The field covers width + 1 bytes from a 1-based position. In a record of 24 bytes, position 14
  // with width 10 just fits: 13 + 10 + 1 = 24. The sum is done in 64 bits so that large values
  // cannot wrap round and pass.
  if (position == 0 || std::uint64_t{position} - 1 + width + 1 > row.size())
    return SQL_MSG_INTERNAL;
  const MsgNumber rc = EXE_Evaluate(run, node);
  // A truncation is only information, the node holds a usable value, so the row is still written.
  if (rc != SQL_MSG_OK && rc != SQL_MSG_TRUNCATED) return rc;
  return EncodeField(*run.tree, run.tree->node(node), row.data() + position - 1, width);
}

// Writes the argument of one aggregate for the current row.
MsgNumber WriteAggregateArgument(ExeRun& run, std::vector<unsigned char>& row, NodeIndex agg) {
  ParseTree& tree = *run.tree;
  const TreeNode a = tree.node(agg);
  const std::uint32_t position = a.op.aggregate.fieldPosition;
  const std::uint32_t width = a.op.aggregate.fieldLength;
  if (position == 0 || std::uint64_t{position} - 1 + width + 1 > row.size())
    return SQL_MSG_INTERNAL;
  unsigned char* out = row.data() + position - 1;
  const std::uint16_t function = a.op.aggregate.function;
  // Each row contributes 1.0. For COUNT a NULL argument is marked with the NULL flag, which makes
  // Accumulate pass over the row; COUNT_ALL evaluates nothing and counts every row.
  if (function == PRS_AGG_COUNT_ALL || function == PRS_AGG_COUNT) {
    // The count of rows (with a value) is what the group pass adds up.
    bool null = false;
    if (function == PRS_AGG_COUNT) {
      const MsgNumber rc = EXE_Evaluate(run, a.op.aggregate.argument);
      if (rc != SQL_MSG_OK && rc != SQL_MSG_TRUNCATED) return rc;
      null = tree.node(a.op.aggregate.argument).nullFlag != 0;
    }
    if (width < kDoubleSize) return SQL_MSG_INTERNAL;
    std::memset(out, 0, width);
    PutDouble(out, 1.0);
    out[width] = null ? kNullFlag : kValueFlag;
    return SQL_MSG_OK;
  }
  const NodeIndex arg = a.op.aggregate.argument;
  const MsgNumber rc = EXE_Evaluate(run, arg);
  if (rc != SQL_MSG_OK && rc != SQL_MSG_TRUNCATED) return rc;
  const TreeNode& v = tree.node(arg);
  const bool numberField = a.valueType == PRS_SQL_DOUBLE || a.valueType == PRS_SQL_INTEGER;
  // EncodeField would write a NUMERIC value as text, but the field of a number aggregate must hold
  // the 8 bytes that Accumulate reads with GetDouble. "12.50" is therefore stored as the double
  // 12.5.
  if (numberField && v.valueType == PRS_SQL_NUMERIC) {
    // A NUMERIC argument of a DOUBLE aggregate (AVG) is held as a double.
    double d = 0.0;
    if (v.nullFlag == 0) {
      std::size_t length = 0;
      const char* text = BlockText(tree, v.value.ref.block, &length);
      if (length > 0) {
        const auto [end, ec] = std::from_chars(text, text + length, d);
        // The whole text has to be consumed; a remainder after the number means the block does not
        // hold a plain number. An empty text counts as 0.
        if (ec != std::errc() || end != text + length) return SQL_MSG_INTERNAL;
      }
    }
    if (width < kDoubleSize) return SQL_MSG_INTERNAL;
    std::memset(out, 0, width);
    PutDouble(out, d);
    out[width] = v.nullFlag != 0 ? kNullFlag : kValueFlag;
    return SQL_MSG_OK;
  }
  if (a.valueType == PRS_SQL_BINARY) return SQL_MSG_INTERNAL;
  // The code flag belongs to the aggregate's field, not to its argument, so it is set on a copy
  // and the argument's node in the tree stays as it was.
  TreeNode cell = v;
  cell.codeFlag = a.codeFlag;
  return EncodeField(tree, cell, out, width);
}

// Writes the bookmark of each FROM table at the SELECT's bookmark position.
MsgNumber WriteBookmarks(ExeRun& run, const PrsSelect& s, std::vector<unsigned char>& row) {
  ParseTree& tree = *run.tree;
  // The position is 1-based and not 0 here, since callers ask HasBookmarks first. The bookmarks
  // follow each other in FROM order without flag bytes: at position 25 two tables use offsets 24
  // to 27 and 28 to 31. GotoBookmarks walks the same list, so the order must be the same in both.
  std::uint64_t at = s.bookmarkPosition - 1;
  for (NodeIndex e = s.fromList; e != PRS_NONE; e = tree.node(e).op.tableEntry.next) {
    if (at + kBookmarkSize > row.size()) return SQL_MSG_INTERNAL;
    IsamTable* table = tree.node(tree.node(e).op.tableEntry.table).op.table.table;
    std::uint32_t bookmark = 0;
    const IsamMsg rc = ISAM_GetBookmark(table, &bookmark);
    if (rc != ISAM_OK) return EXE_IsamFailure(run, rc);
    rt::RT_StoreLE32(row.data() + at, bookmark);
    at += kBookmarkSize;
  }
  return SQL_MSG_OK;
}

// Asks each FROM table to keep (`on` 1) or drop (0) the records whose
// bookmarks the result rows carry. The rows come back without a read per row
// while the table proves them unchanged; otherwise, and for a table that
// keeps none, they are read again at fetch.
void KeepRecords(ExeRun& run, NodeIndex fromList, std::uint32_t on) {
  ParseTree& tree = *run.tree;
  std::uint32_t n = 0;
  // The counter ends the walk on a circular list, as in TableCount.
  for (NodeIndex e = fromList; tree.validNode(e) && n++ <= tree.nodeCount();
       e = tree.node(e).op.tableEntry.next) {
    IsamTable* table = tree.node(tree.node(e).op.tableEntry.table).op.table.table;
    if (table != nullptr) ISAM_KeepRecords(table, on);
  }
}

// Brings each FROM table back to the record of the bookmarks at 0-based
// `offset` of `row`.
MsgNumber GotoBookmarks(ExeRun& run, NodeIndex fromList, const unsigned char* row, std::size_t size,
                        std::uint64_t offset) {
  ParseTree& tree = *run.tree;
  for (NodeIndex e = fromList; e != PRS_NONE; e = tree.node(e).op.tableEntry.next) {
    if (offset + kBookmarkSize > size) return SQL_MSG_INTERNAL;
    IsamTable* table = tree.node(tree.node(e).op.tableEntry.table).op.table.table;
    // Moves the tables one after the other; a failure leaves the earlier tables on the new record
    // and the later ones on the old, so the caller must not use the row.
    const IsamMsg rc = ISAM_GotoBookmark(table, rt::RT_LoadLE32(row + offset));
    if (rc != ISAM_OK) return EXE_IsamFailure(run, rc);
    offset += kBookmarkSize;
  }
  return SQL_MSG_OK;
}

// Makes `name` / `file` the statement's result file (reopened for reading).
MsgNumber AdoptResult(ExeRun& run, std::string& name, MsgNumber failure) {
  // The new file is opened before the old result is dropped, so when the open fails the statement
  // still has its previous result. The file must have been closed by its writer.
  TmpFile* file = TMP_Open(name.c_str());
  if (file == nullptr) {
    TMP_Delete(name.c_str());
    name.clear();
    return failure;
  }
  // This also clears distinctFile and groupFile, so a pass has to set its mark after AdoptResult
  // and not before. rowCount is left to the caller as well.
  TMP_DropResult(run);
  run.resultFileName = name;
  run.resultFile = file;
  run.currentRow = EXE_ROW_BEFORE_FIRST;
  // The run owns the file now; with the name emptied, a later Discard by the caller cannot delete
  // it.
  name.clear();
  return SQL_MSG_OK;
}

// Sorts `input` into a new file by `spec`; the input is deleted. On success
// `output` names the sorted file and `count` its records.
MsgNumber SortInto(ExeRun& run, std::string& input, const std::string& spec, std::string& output,
                   std::uint64_t& count) {
  TmpFile* file = nullptr;
  if (!NewFile(run, output, file)) {
    TMP_Delete(input.c_str());
    input.clear();
    return SQL_MSG_ORDER_BY_FAILED;
  }
  // The file was created only to claim a name of its own; it is closed again so that the sort can
  // write to it.
  TMP_Close(file);
  std::uint16_t msg = 0;
  SORT_File(input.c_str(), output.c_str(), spec.c_str(), count, msg);
  // The input is no longer needed whether the sort worked or not, and deleting it here spares
  // callers a cleanup on the error path.
  TMP_Delete(input.c_str());
  input.clear();
  if (msg != SORT_MSG_OK) {
    TMP_Delete(output.c_str());
    output.clear();
    return SQL_MSG_ORDER_BY_FAILED;
  }
  return SQL_MSG_OK;
}

// The same name serves as input and output. On failure the file is deleted and the name emptied,
// so callers simply return the code.
MsgNumber SortInPlace(std::string& name, const std::string& spec, std::uint64_t& count) {
  std::uint16_t msg = 0;
  SORT_File(name.c_str(), name.c_str(), spec.c_str(), count, msg);
  if (msg != SORT_MSG_OK) {
    TMP_Delete(name.c_str());
    name.clear();
    return SQL_MSG_ORDER_BY_FAILED;
  }
  return SQL_MSG_OK;
}

// Ends the writing of a work file. `rc` is the outcome of the rows: the end
// of the rows (1037) closes the file and gives 0, anything else deletes it
// and is returned; a failed close deletes the file and gives `failure`.
MsgNumber FinishWrite(std::string& name, TmpFile*& file, MsgNumber rc, MsgNumber failure) {
  if (rc != EXE_MSG_NO_MORE_ROWS) {
    Discard(name, file);
    return rc;
  }
  // A result of the close other than 0 counts as a failed write, because a file that was not
  // completely stored would give wrong rows later. The pointer is cleared at once so that Discard
  // does not close the file a second time.
  const bool closed = TMP_Close(file) == 0;
  file = nullptr;
  if (!closed) {
    Discard(name, file);
    return failure;
  }
  return SQL_MSG_OK;
}

// A pass that found no row: its file is deleted, and so is the result file.
MsgNumber NoRows(ExeRun& run, std::string& name) {
  // FinishWrite has already closed the file, so there is only a name to delete. EXE_ROW_NONE is
  // what TMP_DedupBookmarks looks at afterwards to release the kept records, and TMP_GroupPass
  // takes the missing result file as "no rows".
  TmpFile* none = nullptr;
  Discard(name, none);
  TMP_DropResult(run);
  run.currentRow = EXE_ROW_NONE;
  return SQL_MSG_OK;
}

// Reads row `row` (0-based) of `length` bytes of the current result file.
bool ReadRow(ExeRun& run, std::int64_t row, std::vector<unsigned char>& buffer) {
  // The size of the buffer is the record length, so it must match the file: with 24 bytes, row 2
  // starts at offset 48. The file is left positioned at the following row, which TMP_GroupPass
  // relies on.
  const std::uint64_t length = buffer.size();
  if (run.resultFile == nullptr ||
      TMP_Seek(run.resultFile, static_cast<std::int64_t>(row * length), TmpOrigin::Start) < 0)
    return false;
  return TMP_Read(run.resultFile, buffer.data(), length) == static_cast<std::int64_t>(length);
}

}  // namespace

// ---- the statement's view -------------------------------------------------------------------

ExeRun::ExeRun() { readResult = &ReadResultHook; }

ExeRun::~ExeRun() { TMP_DropResult(*this); }

IsamSession* EXE_Session(const ExeStatement& stmt) {
  return stmt.tree != nullptr ? stmt.tree->header().session : nullptr;
}

// Copies the session's error text into the statement and hands the code back unchanged, so that a
// caller can fetch the text and return in one step.
MsgNumber EXE_IsamFailure(ExeStatement& stmt, MsgNumber rc) {
  ISAM_GetErrorText(EXE_Session(stmt), stmt.isamText);
  return rc;
}

bool EXE_BinaryBytes(const ParseTree& tree, BlockIndex block, const char** bytes,
                     std::uint32_t* count) {
  const char* data = tree.blockData(block);
  const std::size_t size = tree.blockSize(block);
  // The block starts with a 4-byte count in machine order, followed by the bytes. The count is
  // compared with the size less 4, which cannot wrap after the first test: a block of 259 bytes
  // can claim at most 255. When false is returned, `bytes` is not set.
  if (data == nullptr || size < sizeof *count) return false;
  std::memcpy(count, data, sizeof *count);
  if (*count > size - sizeof *count) return false;
  *bytes = data + sizeof *count;
  return true;
}

NodeIndex EXE_SelectNode(const ExeStatement& stmt) {
  if (stmt.tree == nullptr) return PRS_NONE;
  const NodeIndex s = stmt.tree->header().statement;
  if (!stmt.tree->validNode(s) || stmt.tree->node(s).kind != PRS_NODE_SELECT) return PRS_NONE;
  return s;
}

// The two marks describe the file that goes away. Left set, distinctFile would make
// EXE_ReadResultColumn use the wrong record length for the next file.
void TMP_DropResult(ExeRun& run) {
  Discard(run.resultFileName, run.resultFile);
  run.distinctFile = 0;
  run.groupFile = 0;
}

// ---- TMP_WriteResult ----------------------------------------------------------------

MsgNumber TMP_WriteResult(ExeRun& run) {
  // Reads the source to its end, writes one record per row, sorts the file and adopts it. A
  // grouped record holds the group columns and the aggregate arguments, any other the ORDER BY
  // columns and the bookmarks, from which the remaining columns are reached again at fetch.
  const NodeIndex selectNode = EXE_SelectNode(run);
  if (selectNode == PRS_NONE) return SQL_MSG_INTERNAL;
  ParseTree& tree = *run.tree;
  const PrsSelect s = tree.node(selectNode).op.select;
  // Without GROUP BY the aggregates fold all rows into one group, so their order does not matter;
  // no sort specification is needed and the sort is skipped.
  const bool aggregateOnly = s.aggregatesWithoutGroupBy != 0 && s.groupBy == PRS_NONE;
  // Rows to order need an order to sort them by.
  if (s.recordLength == 0 || (!aggregateOnly && s.resultSpec == PRS_NONE)) return SQL_MSG_INTERNAL;
  if (HasBookmarks(s) && std::uint64_t{s.bookmarkPosition} - 1 +
                                 std::uint64_t{kBookmarkSize} * TableCount(tree, s.fromList) >
                             s.recordLength)
    return SQL_MSG_INTERNAL;

  std::string name;
  TmpFile* file = nullptr;
  if (!NewFile(run, name, file)) return SQL_MSG_ORDER_BY_FAILED;
  run.distinctFile = 0;
  run.groupFile = 0;
  run.rowCount = 0;
  run.currentRow = EXE_ROW_BEFORE_FIRST;
  std::vector<unsigned char> row(s.recordLength, 0);
  // Must come before the first row is read. On success the records stay kept until
  // TMP_NextResultRow reaches the end; the failure and no-row exits below release them.
  if (HasBookmarks(s)) KeepRecords(run, s.fromList, 1);

  MsgNumber rc = run.sourceEmpty ? EXE_MSG_NO_MORE_ROWS : SQL_MSG_OK;
  while (rc == SQL_MSG_OK) {
    rc = EXE_NextRow(run, s.fromList, s.where);
    if (rc != SQL_MSG_OK) break;
    run.currentRow = run.currentRow < 0 ? 0 : run.currentRow + 1;
    ++run.rowCount;
    // Clears what the previous row left, including bytes that no field covers. Group keys are
    // compared as one run of bytes, so leftovers would split a group.
    std::memset(row.data(), 0, row.size());
    if (s.groupBy != PRS_NONE) {
      for (NodeIndex g = s.groupBy; g != PRS_NONE && rc == SQL_MSG_OK;
           g = tree.node(g).op.groupItem.next) {
        const NodeIndex c = tree.node(g).op.groupItem.column;
        rc = WriteItem(run, row, c, tree.node(c).op.column.fieldPosition,
                       tree.node(c).op.column.fieldLength);
      }
    } else if (s.aggregatesWithoutGroupBy == 0) {
      // Only plain columns have a field position in the record, so an order item of another kind
      // is refused here.
      for (NodeIndex o = s.orderBy; o != PRS_NONE && rc == SQL_MSG_OK;
           o = tree.node(o).op.orderItem.next) {
        const NodeIndex c = tree.node(o).op.orderItem.item;
        if (tree.node(c).kind != PRS_NODE_COLUMN) {
          rc = SQL_MSG_INTERNAL;
          break;
        }
        rc = WriteItem(run, row, c, tree.node(c).op.column.fieldPosition,
                       tree.node(c).op.column.fieldLength);
      }
    }
    for (NodeIndex a = s.firstAggregate; a != PRS_NONE && rc == SQL_MSG_OK;
         a = tree.node(a).op.aggregate.nextAggregate)
      rc = WriteAggregateArgument(run, row, a);
    if (rc == SQL_MSG_OK && HasBookmarks(s)) rc = WriteBookmarks(run, s, row);
    if (rc == SQL_MSG_OK && TMP_Write(file, row.data(), row.size()) != row.size())
      rc = SQL_MSG_ORDER_BY_FAILED;
  }
  rc = FinishWrite(name, file, rc, SQL_MSG_ORDER_BY_FAILED);
  // The sort reports how many records it wrote, and that number replaces the count of rows read.
  if (rc == SQL_MSG_OK && run.rowCount != 0 && !aggregateOnly) {
    std::uint64_t count = 0;
    rc = SortInPlace(name, tree.text(s.resultSpec), count);
    if (rc == SQL_MSG_OK) run.rowCount = static_cast<std::int64_t>(count);
  }
  if (rc == SQL_MSG_OK && run.rowCount != 0) rc = AdoptResult(run, name, SQL_MSG_ORDER_BY_FAILED);
  // After a failure the work file is already deleted by the step that failed. With no rows it
  // still exists under `name`, and NoRows removes it.
  if (rc != SQL_MSG_OK || run.rowCount == 0) {
    if (HasBookmarks(s)) KeepRecords(run, s.fromList, 0);
    return rc != SQL_MSG_OK ? rc : NoRows(run, name);
  }
  return SQL_MSG_OK;
}

// ---- TMP_GroupPass ------------------------------------------------------------------

namespace {

// One aggregate during the group pass: where its field lies in the record and how many values the
// current group has so far. `type` is the form of the field, not always the node's type, since a
// count is held as a double.
struct AggregateState {
  NodeIndex node;
  std::uint16_t function;
  std::int16_t type;
  std::uint32_t offset;  // 0-based field start
  std::uint32_t width;
  std::int64_t count;  // values of the group (AVG, COUNT)
};

// Returns a view into the record, not a copy, so it is good only until the field is overwritten.
std::string_view TrimmedText(const unsigned char* field, std::uint32_t width) {
  std::uint32_t n = width;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  return {reinterpret_cast<const char*>(field), n};
}

// Signed order of two digit texts: -1, 0, 1.
int CompareDigits(std::string_view a, std::string_view b) {
  // The signs are taken off and the digits compared; for two negative numbers the result is turned
  // round. "-12" against "-7": 12 is greater than 7, which gives 1, and the answer is -1.
  const bool negA = !a.empty() && a[0] == '-';
  const bool negB = !b.empty() && b[0] == '-';
  if (negA) a.remove_prefix(1);
  if (negB) b.remove_prefix(1);
  if (negA != negB) {
    // Zero texts have no sign, so a "-" means below zero.
    return negA ? -1 : 1;
  }
  const int c = EXE_DigCompare(a, b);
  return negA ? -c : c;
}

// Folds field B of one aggregate into A (both of the same group).
MsgNumber Accumulate(AggregateState& g, unsigned char* a, const unsigned char* b) {
  // NULLs do not take part: a NULL in B changes nothing, and when A has no value yet, B's field
  // replaces it together with its flag. AVG over NULL, 5, NULL, 7 goes from count 0 to 5 with
  // count 1, then to 12 with count 2, and FinishGroup makes it 6.
  const unsigned char flagA = a[g.width];
  const unsigned char flagB = b[g.width];
  if (flagB == kNullFlag) return SQL_MSG_OK;
  if (flagB != kValueFlag) return TMP_MSG_GROUP_BY_FAILED;
  if (flagA != kValueFlag) {
    std::memcpy(a, b, g.width + 1);
    g.count = 1;
    return SQL_MSG_OK;
  }
  switch (g.type) {
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE: {
      const double x = GetDouble(a);
      const double y = GetDouble(b);
      switch (g.function) {
        case PRS_AGG_AVG:
        case PRS_AGG_SUM:
        case PRS_AGG_COUNT:
        case PRS_AGG_COUNT_ALL:
          PutDouble(a, x + y);
          ++g.count;
          return SQL_MSG_OK;
        case PRS_AGG_MAX:
          if (y > x) std::memcpy(a, b, g.width);
          return SQL_MSG_OK;
        case PRS_AGG_MIN:
          if (y < x) std::memcpy(a, b, g.width);
          return SQL_MSG_OK;
        default:
          return SQL_MSG_INTERNAL;
      }
    }
    case PRS_SQL_CHAR:
    case PRS_SQL_DATE:
    case PRS_SQL_TIME:
    case PRS_SQL_TIMESTAMP: {
      // The bytes can be compared directly because the fields have a fixed width and sort as text:
      // "2024-02-01" is greater than "2024-01-31". A coded CHAR field starts with its length byte
      // and so compares by number.
      const int c = std::memcmp(b, a, g.width);
      if ((g.function == PRS_AGG_MAX && c > 0) || (g.function == PRS_AGG_MIN && c < 0))
        std::memcpy(a, b, g.width);
      else if (g.function != PRS_AGG_MAX && g.function != PRS_AGG_MIN)
        return SQL_MSG_INTERNAL;
      return SQL_MSG_OK;
    }
    case PRS_SQL_NUMERIC: {
      const std::string_view x = TrimmedText(a, g.width);
      const std::string_view y = TrimmedText(b, g.width);
      if (g.function == PRS_AGG_MAX || g.function == PRS_AGG_MIN) {
        const int c = CompareDigits(x, y);
        if ((g.function == PRS_AGG_MAX && c < 0) || (g.function == PRS_AGG_MIN && c > 0))
          std::memcpy(a, b, g.width);
        return SQL_MSG_OK;
      }
      if (g.function != PRS_AGG_SUM) return SQL_MSG_INTERNAL;
      // The operands are copied because the cells need writable, NUL-terminated text, and a field
      // has no NUL of its own. The sum goes to a separate buffer of the field's width plus the
      // NUL, so A stays intact when the addition fails.
      std::string left(x), right(y);
      std::string sum(g.width + 1, '\0');
      NumericCell l{PRS_SQL_NUMERIC, -1, 0.0, left.data(), left.size() + 1};
      NumericCell r{PRS_SQL_NUMERIC, -1, 0.0, right.data(), right.size() + 1};
      NumericCell out{PRS_SQL_NUMERIC, -1, 0.0, sum.data(), sum.size()};
      const std::uint16_t rc = EXE_NumericArith(out, l, PRS_OP_ADD, &r);
      if (rc != SQL_MSG_OK) return rc;
      const std::size_t n = std::strlen(sum.c_str());
      // Blanks first, because the sum can be shorter than the old text: 100 plus -95 must leave
      // "5" and not "500".
      std::memset(a, ' ', g.width);
      std::memcpy(a, sum.data(), n);
      return SQL_MSG_OK;
    }
    default:
      return SQL_MSG_INTERNAL;
  }
}

// Completes the aggregates of a finished group in row A.
void FinishGroup(std::vector<AggregateState>& aggs, unsigned char* row) {
  for (AggregateState& g : aggs) {
    unsigned char* a = row + g.offset;
    // A group without a value keeps its NULL flag and is not divided, so AVG gives NULL for it.
    if (g.function == PRS_AGG_AVG && a[g.width] == kValueFlag && g.count > 0)
      PutDouble(a, GetDouble(a) / static_cast<double>(g.count));
    // COUNT takes the counter and always gets the value flag: a group of nothing but NULLs counts
    // 0 and is not NULL. COUNT_ALL needs no step here, its field already holds the sum of the
    // ones.
    if (g.function == PRS_AGG_COUNT) {
      PutDouble(a, static_cast<double>(a[g.width] == kValueFlag ? g.count : 0));
      a[g.width] = kValueFlag;
    }
  }
}

// Starts a group with row A: the counts of AVG and COUNT.
MsgNumber StartGroup(std::vector<AggregateState>& aggs, const unsigned char* row) {
  // The first row of a group becomes the accumulator itself, so its own value is already counted:
  // 1 with a value, 0 for NULL. A flag byte of another kind means the record does not have the
  // expected layout.
  for (AggregateState& g : aggs) {
    const unsigned char flag = row[g.offset + g.width];
    if (flag != kValueFlag && flag != kNullFlag) return TMP_MSG_GROUP_BY_FAILED;
    g.count = flag == kValueFlag ? 1 : 0;
  }
  return SQL_MSG_OK;
}

}  // namespace

// Row A holds the group being built and row B the next row. While their key bytes agree, B is
// folded into A; when they differ, A is completed and written, and B starts the next group. Rows
// of one group must therefore be neighbours, which the sort in TMP_WriteResult provides.
MsgNumber TMP_GroupPass(ExeRun& run) {
  const NodeIndex selectNode = EXE_SelectNode(run);
  if (selectNode == PRS_NONE) return SQL_MSG_INTERNAL;
  ParseTree& tree = *run.tree;
  const PrsSelect s = tree.node(selectNode).op.select;
  const std::uint32_t length = s.recordLength;
  if (length == 0) return SQL_MSG_INTERNAL;

  std::vector<AggregateState> aggs;
  // The key is everything in front of the first aggregate field, flags included, so NULL and an
  // empty text are different groups. A column of width 10 at position 1 takes 11 bytes; an
  // aggregate at position 12 gives keyEnd 11. Without GROUP BY and with an aggregate at position
  // 1, keyEnd is 0, comparing no bytes is always equal, and all rows form one group.
  std::uint32_t keyEnd = length;  // bytes before the first aggregate field
  for (NodeIndex a = s.firstAggregate; a != PRS_NONE; a = tree.node(a).op.aggregate.nextAggregate) {
    if (!tree.validNode(a) || aggs.size() > tree.nodeCount()) return SQL_MSG_INTERNAL;
    const TreeNode& n = tree.node(a);
    const std::uint32_t pos = n.op.aggregate.fieldPosition;
    const std::uint32_t width = n.op.aggregate.fieldLength;
    // Position plus width is also the 1-based place of the flag byte, so this test covers the flag
    // too.
    if (pos == 0 || std::uint64_t{pos} + width > length) return SQL_MSG_INTERNAL;
    const bool counts =
        n.op.aggregate.function == PRS_AGG_COUNT || n.op.aggregate.function == PRS_AGG_COUNT_ALL;
    aggs.push_back(
        {a, n.op.aggregate.function, counts ? PRS_SQL_DOUBLE : n.valueType, pos - 1, width, 0});
    if (pos - 1 < keyEnd) keyEnd = pos - 1;
  }

  const bool noRows = run.resultFile == nullptr || run.rowCount <= 0;
  // GROUP BY over no rows has no groups, and the run is left as it is. Aggregates without GROUP BY
  // still give one row and go on.
  if (noRows && s.groupBy != PRS_NONE) return SQL_MSG_OK;

  std::string name;
  TmpFile* out = nullptr;
  if (!NewFile(run, name, out)) return TMP_MSG_GROUP_BY_FAILED;
  // The sorted rows after the first are read in chunks of kGroupChunkRows,
  // not one read each: nothing else writes the result file during the pass.
  constexpr std::int64_t kGroupChunkRows = 64;
  std::vector<unsigned char> a, b, chunk;
  try {
    a.assign(length, 0);
    b.assign(length, 0);
    chunk.resize(static_cast<std::size_t>(kGroupChunkRows) * length);
  } catch (const std::bad_alloc&) {
    Discard(name, out);
    return SQL_MSG_MEMORY;
  }
  std::int64_t chunkAt = 0, chunkRows = 0;
  // Row `r` (1 and on, in order) into b.
  const auto readNext = [&](std::int64_t r) {
    // Reads on from the current file position without a seek, so it works only after ReadRow has
    // read row 0 and when called with rising row numbers. For 130 rows the chunks hold rows 1 to
    // 64, 65 to 128, and then row 129 alone.
    if (chunkAt == chunkRows) {
      const std::int64_t n = std::min(kGroupChunkRows, run.rowCount - r);
      const std::int64_t bytes = n * static_cast<std::int64_t>(length);
      if (n <= 0 ||
          TMP_Read(run.resultFile, chunk.data(), static_cast<std::size_t>(bytes)) != bytes)
        return false;
      chunkAt = 0;
      chunkRows = n;
    }
    std::memcpy(b.data(), chunk.data() + static_cast<std::size_t>(chunkAt) * length, length);
    ++chunkAt;
    return true;
  };

  std::int64_t groups = 0;
  MsgNumber rc = SQL_MSG_OK;
  if (noRows) {
    // Aggregates over no row: one row, COUNT 0 and the others NULL.
    for (const AggregateState& g : aggs) {
      const bool count = g.function == PRS_AGG_COUNT || g.function == PRS_AGG_COUNT_ALL;
      PutDouble(a.data() + g.offset, 0.0);
      a[g.offset + g.width] = count ? kValueFlag : kNullFlag;
    }
    if (TMP_Write(out, a.data(), length) != length) rc = TMP_MSG_GROUP_BY_FAILED;
    groups = 1;
  } else {
    if (!ReadRow(run, 0, a)) rc = TMP_MSG_GROUP_BY_FAILED;
    if (rc == SQL_MSG_OK) rc = StartGroup(aggs, a.data());
    for (std::int64_t r = 1; rc == SQL_MSG_OK; ++r) {
      // The loop runs once past the last row with `more` false, and that extra turn completes and
      // writes the last group.
      const bool more = r < run.rowCount;
      if (more && !readNext(r)) {
        rc = TMP_MSG_GROUP_BY_FAILED;
        break;
      }
      if (more && std::memcmp(a.data(), b.data(), keyEnd) == 0) {
        for (AggregateState& g : aggs) {
          rc = Accumulate(g, a.data() + g.offset, b.data() + g.offset);
          if (rc != SQL_MSG_OK) break;
        }
        continue;
      }
      FinishGroup(aggs, a.data());
      if (TMP_Write(out, a.data(), length) != length) {
        rc = TMP_MSG_GROUP_BY_FAILED;
        break;
      }
      ++groups;
      if (!more) break;
      // B becomes the new accumulator without a copy; the old A is only a buffer that the next
      // read overwrites.
      a.swap(b);
      rc = StartGroup(aggs, a.data());
    }
  }
  const bool closed = TMP_Close(out) == 0;
  out = nullptr;
  if (rc == SQL_MSG_OK && !closed) rc = TMP_MSG_GROUP_BY_FAILED;
  if (rc != SQL_MSG_OK) {
    // The file is closed already, so this deletes the name only. The previous result file is
    // untouched up to here.
    Discard(name, out);
    return rc;
  }
  rc = AdoptResult(run, name, TMP_MSG_GROUP_BY_FAILED);
  if (rc != SQL_MSG_OK) return rc;
  run.groupFile = 1;
  run.rowCount = groups;
  return SQL_MSG_OK;
}

// ---- stepping through a result file -------------------------------------------------

MsgNumber TMP_NextResultRow(ExeRun& run) {
  const NodeIndex selectNode = EXE_SelectNode(run);
  if (selectNode == PRS_NONE || run.resultFile == nullptr) return SQL_MSG_INTERNAL;
  ParseTree& tree = *run.tree;
  const PrsSelect s = tree.node(selectNode).op.select;
  // Records of a distinct file have another layout and carry no bookmarks; their columns are read
  // from the file itself.
  const bool bookmarks = run.distinctFile == 0 && HasBookmarks(s);
  std::vector<unsigned char>& row = run.rowBuffer;
  if (bookmarks) row.resize(s.recordLength);
  for (;;) {
    // EXE_ROW_NONE makes the end final: further calls report 1037 again, and the kept records are
    // released only the first time.
    if (run.currentRow == EXE_ROW_NONE || run.currentRow + 1 >= run.rowCount) {
      if (bookmarks && run.currentRow != EXE_ROW_NONE) KeepRecords(run, s.fromList, 0);
      run.currentRow = EXE_ROW_NONE;
      return EXE_MSG_NO_MORE_ROWS;
    }
    // The step comes before HAVING is evaluated, because EXE_ReadResultColumn takes its values
    // from the row that currentRow names.
    ++run.currentRow;
    if (bookmarks) {
      if (!ReadRow(run, run.currentRow, row)) return SQL_MSG_ORDER_BY_FAILED;
      const MsgNumber rc =
          GotoBookmarks(run, s.fromList, row.data(), row.size(), s.bookmarkPosition - 1);
      if (rc != SQL_MSG_OK) return rc;
    }
    // The rows of a distinct file passed HAVING when TMP_DistinctPass fetched them through this
    // same function, so the condition is not applied twice. Otherwise rows that fail it are
    // skipped and the loop goes on.
    if (run.distinctFile != 0 || s.having == PRS_NONE) return SQL_MSG_OK;
    const MsgNumber rc = EXE_Evaluate(run, s.having);
    if (rc != SQL_MSG_OK && rc != SQL_MSG_TRUNCATED) return rc;
    if (EXE_ConditionHolds(tree.node(s.having))) return SQL_MSG_OK;
  }
}

// ---- TMP_DistinctPass ---------------------------------------------------------------

MsgNumber TMP_DistinctPass(ExeRun& run) {
  const NodeIndex selectNode = EXE_SelectNode(run);
  if (selectNode == PRS_NONE) return SQL_MSG_INTERNAL;
  ParseTree& tree = *run.tree;
  const PrsSelect s = tree.node(selectNode).op.select;
  const std::uint32_t length = s.distinctLength;
  if (length < TMP_SEQUENCE_LENGTH || s.distinctSpec == PRS_NONE) return SQL_MSG_INTERNAL;

  std::string work;
  TmpFile* file = nullptr;
  if (!NewFile(run, work, file)) return SQL_MSG_ORDER_BY_FAILED;
  std::vector<unsigned char> row(length, 0);
  // Decided once, before the loop: the old result file stays the source until all rows are read,
  // and AdoptResult replaces it only after that.
  const bool fromFile = run.resultFile != nullptr;
  std::uint64_t written = 0;
  MsgNumber rc = SQL_MSG_OK;
  if (!fromFile && run.sourceEmpty) rc = EXE_MSG_NO_MORE_ROWS;
  while (rc == SQL_MSG_OK) {
    rc = fromFile ? TMP_NextResultRow(run) : EXE_NextRow(run, s.fromList, s.where);
    if (rc != SQL_MSG_OK) break;
    if (written >= kSequenceLimit) {
      rc = SQL_MSG_ORDER_BY_FAILED;
      break;
    }
    // Blanks cover what no field writes, so two rows with equal select values differ in nothing
    // but their sequence number.
    std::memset(row.data(), ' ', row.size());
    PutSequence(row.data(), written);
    bool any = false;
    for (NodeIndex i = s.selectList; i != PRS_NONE && rc == SQL_MSG_OK;
         i = tree.node(i).op.selectItem.next) {
      const NodeIndex e = tree.node(i).op.selectItem.expression;
      const TreeNode& n = tree.node(e);
      std::uint32_t pos = 0, width = 0;
      if (n.kind == PRS_NODE_COLUMN) {
        pos = n.op.column.distinctStart;
        width = n.op.column.distinctLength;
      } else if (n.kind == PRS_NODE_ARITHMETIC) {
        pos = n.op.arithmetic.distinctStart;
        width = n.op.arithmetic.distinctLength;
      } else if (n.kind == PRS_NODE_AGGREGATE) {
        pos = n.op.aggregate.distinctStart;
        width = n.op.aggregate.distinctLength;
      } else if (n.kind >= PRS_NODE_STRING && n.kind <= PRS_NODE_BINARY) {
        continue;  // a constant is the same on every row
      } else {
        rc = SQL_MSG_INTERNAL;
        break;
      }
      rc = WriteItem(run, row, e, pos, width);
      any = true;
    }
    // A select list of constants alone writes no field. The mark gives those rows the same content
    // behind the sequence number, so that they are all duplicates of each other. The record needs
    // 5 + 3 = 8 bytes for it.
    if (rc == SQL_MSG_OK && !any) {
      if (length < TMP_SEQUENCE_LENGTH + sizeof kNoFieldsMark - 1) {
        rc = SQL_MSG_INTERNAL;
        break;
      }
      std::memcpy(row.data() + TMP_SEQUENCE_LENGTH, kNoFieldsMark, sizeof kNoFieldsMark - 1);
    }
    if (rc == SQL_MSG_OK && TMP_Write(file, row.data(), row.size()) != row.size())
      rc = SQL_MSG_ORDER_BY_FAILED;
    ++written;
  }
  rc = FinishWrite(work, file, rc, SQL_MSG_ORDER_BY_FAILED);
  if (rc != SQL_MSG_OK) return rc;
  std::string sorted;
  std::uint64_t count = 0;
  rc = SortInto(run, work, tree.text(s.distinctSpec), sorted, count);
  if (rc != SQL_MSG_OK) return rc;
  // Sorting to find duplicates loses the ORDER BY order in which the rows were fetched. The
  // sequence number kept it, and sorting by that number brings the remaining rows back into it.
  if (s.orderBy != PRS_NONE) {
    rc = SortInPlace(sorted, SequenceSpec(length), count);
    if (rc != SQL_MSG_OK) return rc;
  }
  rc = AdoptResult(run, sorted, SQL_MSG_ORDER_BY_FAILED);
  if (rc != SQL_MSG_OK) return rc;
  run.distinctFile = 1;
  run.rowCount = static_cast<std::int64_t>(count);
  if (count == 0) run.currentRow = EXE_ROW_NONE;
  return SQL_MSG_OK;
}

// ---- TMP_DedupBookmarks -------------------------------------------------------------

namespace {

// Runs each OR branch over the table by itself, writes the bookmark of every match, then removes
// the records that more than one branch found. Only the first FROM entry is looked at. rowCount
// serves as the sequence number while the rows are gathered.
MsgNumber GatherBranches(ExeRun& run) {
  const NodeIndex selectNode = EXE_SelectNode(run);
  if (selectNode == PRS_NONE) return SQL_MSG_INTERNAL;
  ParseTree& tree = *run.tree;
  const PrsSelect s = tree.node(selectNode).op.select;
  if (!tree.validNode(s.fromList)) return SQL_MSG_INTERNAL;
  const NodeIndex tableNode = tree.node(s.fromList).op.tableEntry.table;
  if (!tree.validNode(tableNode) || tree.node(tableNode).kind != PRS_NODE_TABLE)
    return SQL_MSG_INTERNAL;
  IsamTable* table = tree.node(tableNode).op.table.table;
  const bool caseSensitive = ISAM_CaseSensitive(EXE_Session(run)) != 0;

  std::string work;
  TmpFile* file = nullptr;
  if (!NewFile(run, work, file)) return SQL_MSG_ORDER_BY_FAILED;
  run.rowCount = 0;

  // The branches: the left operand of each OR, then the last right operand.
  std::vector<NodeIndex> branches;
  // Only the right side is followed: a OR (b OR c) gives the branches a, b and c, while (a OR b)
  // OR c gives two, the first being the whole of a OR b. Both find the same records.
  for (NodeIndex n = s.where; n != PRS_NONE;) {
    if (!tree.validNode(n) || branches.size() > tree.nodeCount()) {
      Discard(work, file);
      return SQL_MSG_INTERNAL;
    }
    const TreeNode& t = tree.node(n);
    if (t.kind == PRS_NODE_BOOLEAN && t.op.boolean.op == PRS_OP_OR) {
      branches.push_back(t.op.boolean.left);
      n = t.op.boolean.right;
    } else {
      branches.push_back(n);
      n = PRS_NONE;
    }
  }

  unsigned char row[TMP_BOOKMARK_ROW_LENGTH];
  MsgNumber rc = EXE_MSG_NO_MORE_ROWS;  // also when there is no branch
  for (const NodeIndex branch : branches) {
    TreeNode& t = tree.node(tableNode);
    // The table node carries the restrictions of one branch at a time. They are set just for
    // EXE_OpenRowSource and cleared again before its result is tested, so a failure does not leave
    // them behind for a later scan.
    t.op.table.restrictionCount = 0;
    t.op.table.firstRestriction = PRS_NONE;
    std::uint16_t count = 0;
    NodeIndex head = PRS_NONE;
    rc = SEM_MarkTableRestrictions(tree, caseSensitive, tableNode, branch, &count, &head);
    if (rc != SQL_MSG_OK) break;
    tree.node(tableNode).op.table.restrictionCount = count;
    tree.node(tableNode).op.table.firstRestriction = head;
    rc = EXE_OpenRowSource(run, tableNode);
    tree.node(tableNode).op.table.restrictionCount = 0;
    tree.node(tableNode).op.table.firstRestriction = PRS_NONE;
    if (rc != SQL_MSG_OK) break;
    for (;;) {
      // The branch is also the condition of the row source, so only rows that satisfy it are
      // gathered.
      rc = EXE_NextRow(run, tableNode, branch);
      if (rc != SQL_MSG_OK) break;
      if (static_cast<std::uint64_t>(run.rowCount) >= kSequenceLimit) {
        rc = SQL_MSG_ORDER_BY_FAILED;
        break;
      }
      std::uint32_t bookmark = 0;
      const IsamMsg b = ISAM_GetBookmark(table, &bookmark);
      if (b != ISAM_OK) {
        rc = EXE_IsamFailure(run, b);
        break;
      }
      PutSequence(row, static_cast<std::uint64_t>(run.rowCount));
      rt::RT_StoreLE32(row + TMP_SEQUENCE_LENGTH, bookmark);
      if (TMP_Write(file, row, sizeof row) != sizeof row) {
        rc = SQL_MSG_ORDER_BY_FAILED;
        break;
      }
      ++run.rowCount;
    }
    // 1037 is the normal end of one branch and leads to the next; anything else ends the gathering
    // and is passed to FinishWrite.
    if (rc != EXE_MSG_NO_MORE_ROWS) break;
  }
  rc = FinishWrite(work, file, rc, SQL_MSG_ORDER_BY_FAILED);
  if (rc != SQL_MSG_OK) return rc;
  if (run.rowCount == 0) return NoRows(run, work);
  char spec[96];
  // The bookmark, 4 bytes from position 6, is both the sort key and the part compared for
  // duplicates. The sequence number in front must stay out of the comparison, since it differs in
  // every record and no two would be equal.
  std::snprintf(spec, sizeof spec, "S(%u,%u,W,A)DUPO(B%u,%u,%u)F(FIX,%u)", TMP_SEQUENCE_LENGTH + 1,
                kBookmarkSize, TMP_BOOKMARK_ROW_LENGTH, TMP_SEQUENCE_LENGTH + 1, kBookmarkSize,
                TMP_BOOKMARK_ROW_LENGTH);
  std::string sorted;
  std::uint64_t count = 0;
  rc = SortInto(run, work, spec, sorted, count);
  if (rc != SQL_MSG_OK) return rc;
  // Restores the order of finding. When the first branch finds bookmarks 7 and 3 and the second 3
  // and 9, the sort by bookmark gives 3, 3, 7, 9, one 3 is dropped, and this sort makes it 7, 3,
  // 9.
  rc = SortInPlace(sorted, SequenceSpec(TMP_BOOKMARK_ROW_LENGTH), count);
  if (rc != SQL_MSG_OK) return rc;
  rc = AdoptResult(run, sorted, SQL_MSG_ORDER_BY_FAILED);
  if (rc != SQL_MSG_OK) return rc;
  run.rowCount = static_cast<std::int64_t>(count);
  return SQL_MSG_OK;
}

}  // namespace

MsgNumber TMP_DedupBookmarks(ExeRun& run) {
  const NodeIndex selectNode = EXE_SelectNode(run);
  if (selectNode == PRS_NONE) return SQL_MSG_INTERNAL;
  const NodeIndex fromList = run.tree->node(selectNode).op.select.fromList;
  // Has to precede the scans, as in TMP_WriteResult. GatherBranches has many exits, so the release
  // for a failure or an empty result is done here in one place; after success the records stay
  // kept for the fetch.
  KeepRecords(run, fromList, 1);
  const MsgNumber rc = GatherBranches(run);
  if (rc != SQL_MSG_OK || run.currentRow == EXE_ROW_NONE) KeepRecords(run, fromList, 0);
  return rc;
}

// ---- EXE_ReadResultColumn -----------------------------------------------------------

MsgNumber EXE_ReadResultColumn(ExeRun& run, NodeIndex node, std::uint32_t position,
                               std::uint32_t width) {
  const NodeIndex selectNode = EXE_SelectNode(run);
  if (selectNode == PRS_NONE || !run.tree->validNode(node)) return SQL_MSG_INTERNAL;
  ParseTree& tree = *run.tree;
  const PrsSelect& s = tree.node(selectNode).op.select;
  // The record length depends on which pass made the file; the wrong one would shift every row
  // after the first.
  const std::uint64_t length = run.distinctFile != 0 ? s.distinctLength : s.recordLength;
  if (run.resultFile == nullptr || run.currentRow < 0 || position == 0 ||
      std::uint64_t{position} - 1 + width + 1 > length)
    return SQL_MSG_ORDER_BY_FAILED;
  std::vector<unsigned char> field(width + 1);
  // Row 2 of 40-byte records with a field at position 12 starts at 2 * 40 + 12 - 1 = 91.
  const std::int64_t at = run.currentRow * static_cast<std::int64_t>(length) + position - 1;
  if (TMP_Seek(run.resultFile, at, TmpOrigin::Start) < 0 ||
      TMP_Read(run.resultFile, field.data(), field.size()) !=
          static_cast<std::int64_t>(field.size()))
    return SQL_MSG_ORDER_BY_FAILED;
  const unsigned char flag = field[width];
  // The flag can only be a blank or 'N'. Another byte shows that position or width do not match
  // the file, and the field is refused before the node is changed.
  if (flag != kValueFlag && flag != kNullFlag) return SQL_MSG_ORDER_BY_FAILED;

  TreeNode& n = tree.node(node);
  n.nullFlag = flag == kNullFlag ? 1 : 0;
  switch (n.valueType) {
    case PRS_SQL_CHAR:
    case PRS_SQL_NUMERIC: {
      const BlockIndex b = EXE_ValueBlock(n);
      char* out = tree.blockData(b);
      const std::size_t room = tree.blockSize(b);
      if (out == nullptr || room == 0) return SQL_MSG_INTERNAL;
      n.value.ref.block = b;
      const unsigned char* text = field.data();
      std::size_t count = width;
      // Undoes the coded form: the length byte is skipped and the zero padding removed, so 02 '4'
      // '2' 00 00 becomes "42". Of the other texts, NUMERIC and variable-length columns lose their
      // blank padding, while a fixed CHAR column keeps its blanks as part of the value.
      if (n.valueType == PRS_SQL_CHAR && n.codeFlag != 0 && count > 0) {
        ++text;
        --count;
        while (count > 0 && text[count - 1] == 0) --count;
      } else if (n.valueType == PRS_SQL_NUMERIC || n.columnType == PRS_SQL_VARCHAR ||
                 n.columnType == PRS_SQL_LONGVARCHAR) {
        while (count > 0 && text[count - 1] == ' ') --count;
      }
      // One byte of the block is reserved for the NUL, so a longer text is cut to what fits.
      if (count > room - 1) count = room - 1;
      std::memcpy(out, text, count);
      out[count] = '\0';
      n.value.ref.length = static_cast<std::uint32_t>(count);
      return SQL_MSG_OK;
    }
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE:
      if (width < kDoubleSize) return SQL_MSG_INTERNAL;
      n.value.number = GetDouble(field.data());
      return SQL_MSG_OK;
    case PRS_SQL_DATE: {
      int y = 0;
      unsigned m = 0, d = 0;
      // sscanf needs a NUL to stop at, and in `field` the flag byte follows the text directly,
      // hence the copy.
      const std::string text(reinterpret_cast<const char*>(field.data()), width);
      if (width < kDateWidth || std::sscanf(text.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3)
        return SQL_MSG_ORDER_BY_FAILED;
      n.value.date = PrsDate{static_cast<std::int16_t>(y), static_cast<std::uint16_t>(m),
                             static_cast<std::uint16_t>(d)};
      return SQL_MSG_OK;
    }
    case PRS_SQL_TIME: {
      unsigned h = 0, mi = 0, se = 0;
      const std::string text(reinterpret_cast<const char*>(field.data()), width);
      if (width < kTimeWidth || std::sscanf(text.c_str(), "%2u:%2u:%2u", &h, &mi, &se) != 3)
        return SQL_MSG_ORDER_BY_FAILED;
      n.value.time = PrsTime{static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(mi),
                             static_cast<std::uint16_t>(se)};
      return SQL_MSG_OK;
    }
    case PRS_SQL_TIMESTAMP: {
      int y = 0;
      unsigned m = 0, d = 0, h = 0, mi = 0, se = 0;
      const std::string text(reinterpret_cast<const char*>(field.data()), width);
      if (width < kTimestampWidth ||
          std::sscanf(text.c_str(), "%4d-%2u-%2u %2u:%2u:%2u", &y, &m, &d, &h, &mi, &se) != 6)
        return SQL_MSG_ORDER_BY_FAILED;
      // Fraction digits after the point, read as billionths.
      std::uint32_t fraction = 0;
      std::uint32_t digits = 0;
      // Starts at index 20, behind the point at 19, and stops at the first blank of the padding.
      for (std::uint32_t i = kTimestampWidth + 1; i < width && digits < 9; ++i, ++digits) {
        const char c = text[i];
        if (c < '0' || c > '9') break;
        fraction = fraction * 10 + static_cast<std::uint32_t>(c - '0');
      }
      // Scales to nine digits: ".12" is read as 12 with two digits, and seven more factors of ten
      // give 120000000. Nine digits at most, 999999999, fit in 32 bits.
      for (; digits < 9; ++digits) fraction *= 10;
      n.value.timestamp = PrsTimestamp{static_cast<std::int16_t>(y),
                                       static_cast<std::uint16_t>(m),
                                       static_cast<std::uint16_t>(d),
                                       static_cast<std::uint16_t>(h),
                                       static_cast<std::uint16_t>(mi),
                                       static_cast<std::uint16_t>(se),
                                       fraction};
      return SQL_MSG_OK;
    }
    default:
      return SQL_MSG_INTERNAL;
  }
}

}  // namespace sql
