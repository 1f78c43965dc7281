// Tests of the statement record's allocation and its lists.
#include "odbc/stmt_rec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace odbc {
namespace {

TEST(StmtRec, NewRecordIsZeroFilled) {
  OdbcStatement* s = DRV_NewStatementRecord();
  // The assertion ends the test on a failed allocation, before the checks below dereference the
  // pointer.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->next, nullptr);
  EXPECT_EQ(s->error.message, 0);
  EXPECT_EQ(s->error.argument[0], '\0');
  EXPECT_EQ(s->cursor_name[0], '\0');
  EXPECT_EQ(s->result_kind, DRV_RESULT_NONE);
  EXPECT_EQ(s->parse_tree, nullptr);
  EXPECT_EQ(s->result_file, nullptr);
  EXPECT_EQ(s->column_bindings, nullptr);
  EXPECT_EQ(s->param_bindings, nullptr);
  EXPECT_EQ(s->clock_start, 0u);
  DRV_DeleteStatementRecord(s);
}

// Follows the next pointers from the head and collects one field per binding in list order. The
// pointer to member lets the same walk serve ColumnBinding and ParamBinding, and a null head gives
// an empty vector.
template <typename Binding>
std::vector<int> Numbers(Binding* head, std::uint16_t Binding::*field) {
  std::vector<int> out;
  for (Binding* b = head; b; b = b->next) out.push_back(b->*field);
  return out;
}

TEST(StmtRec, ColumnBindingsArePushedAtTheFrontFoundAndRemoved) {
  // This record is a local variable, so the test frees its bindings itself and does not pass it to
  // DRV_DeleteStatementRecord.
  OdbcStatement s{};
  // Adding 1, 2 and 3 at the front leaves the list as 3, 2, 1.
  for (std::uint16_t c : {1, 2, 3}) ASSERT_NE(DRV_AddColumnBinding(s, c), nullptr);
  EXPECT_EQ(Numbers(s.column_bindings, &ColumnBinding::column), (std::vector<int>{3, 2, 1}));

  ColumnBinding* two = DRV_FindColumnBinding(s, 2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->column, 2);
  EXPECT_EQ(two->value, nullptr);
  EXPECT_EQ(DRV_FindColumnBinding(s, 4), nullptr);

  // Removing 2 has to join 3 to 1, and removing 3 has to move the head in the record. Only 1 is
  // then left.
  EXPECT_TRUE(DRV_RemoveColumnBinding(s, 2));   // middle
  EXPECT_TRUE(DRV_RemoveColumnBinding(s, 3));   // head
  EXPECT_FALSE(DRV_RemoveColumnBinding(s, 3));  // gone
  EXPECT_EQ(Numbers(s.column_bindings, &ColumnBinding::column), (std::vector<int>{1}));
  DRV_FreeColumnBindings(s);
  EXPECT_EQ(s.column_bindings, nullptr);
}

TEST(StmtRec, ParamBindingsArePushedAtTheFrontAndFreed) {
  OdbcStatement s{};
  // The numbers are added in falling order so that the list ends up rising.
  for (std::uint16_t p : {2, 1}) ASSERT_NE(DRV_AddParamBinding(s, p), nullptr);
  EXPECT_EQ(Numbers(s.param_bindings, &ParamBinding::number), (std::vector<int>{1, 2}));
  ASSERT_NE(DRV_FindParamBinding(s, 2), nullptr);
  EXPECT_EQ(DRV_FindParamBinding(s, 2)->length, nullptr);
  EXPECT_EQ(DRV_FindParamBinding(s, 3), nullptr);
  DRV_FreeParamBindings(s);
  EXPECT_EQ(s.param_bindings, nullptr);
}

TEST(StmtRec, DeletingARecordFreesItsBindings) {
  // The leak checker of the sanitizer build shows a binding left behind.
  OdbcStatement* s = DRV_NewStatementRecord();
  ASSERT_NE(s, nullptr);
  DRV_AddColumnBinding(*s, 1);
  DRV_AddParamBinding(*s, 1);
  DRV_DeleteStatementRecord(s);
  // Deleting a null record is allowed and does nothing that the test could trip over.
  DRV_DeleteStatementRecord(nullptr);
}

TEST(StmtRec, TheEnginesTreeAndResultFileOutliveTheRecord) {
  // The record holds the SQL engine's own objects and leaves them to their
  // owners: deleting it frees neither (the sanitizer build shows a use after
  // free or a double free if it did).
  char folder[] = "/tmp/stmt_rec_test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string name;
  ASSERT_EQ(sql::TMP_MakeName(folder, name), 0);

  OdbcStatement* s = DRV_NewStatementRecord();
  ASSERT_NE(s, nullptr);
  s->parse_tree = sql::PRS_NewTree(nullptr);
  s->result_file = sql::TMP_Create(name.c_str());
  ASSERT_NE(s->parse_tree, nullptr);
  ASSERT_NE(s->result_file, nullptr);
  // The pointers are copied because the record can no longer be read once it is deleted.
  sql::ParseTree* tree = s->parse_tree;
  sql::TmpFile* file = s->result_file;
  DRV_DeleteStatementRecord(s);

  // Adding a node and writing three bytes use both objects after the deletion, which would fail
  // had the record released them.
  EXPECT_NE(sql::PRS_NewNode(*tree, sql::PRS_NODE_STATEMENT), sql::PRS_NONE);
  EXPECT_EQ(sql::TMP_Write(file, "row", 3), 3u);
  EXPECT_EQ(sql::TMP_Close(file), 0);
  sql::PRS_FreeTree(tree);
  // The file has to go first, as rmdir removes only an empty folder.
  EXPECT_EQ(sql::TMP_Delete(name.c_str()), 0);
  EXPECT_EQ(::rmdir(folder), 0);
}

// The list is linked through the records themselves, so pushing a, b and c gives c, b, a without
// further allocation. The head variable is updated by the calls.
TEST(StmtRec, StatementListPushAndUnlink) {
  OdbcStatement a{}, b{}, c{};
  OdbcStatement* head = nullptr;
  DRV_PushStatement(head, &a);
  DRV_PushStatement(head, &b);
  DRV_PushStatement(head, &c);
  EXPECT_EQ(head, &c);
  EXPECT_EQ(c.next, &b);

  EXPECT_TRUE(DRV_UnlinkStatement(head, &b));  // middle
  EXPECT_EQ(c.next, &a);
  // Unlinking clears the record's own link, so it does not keep pointing into the list it left.
  EXPECT_EQ(b.next, nullptr);
  EXPECT_FALSE(DRV_UnlinkStatement(head, &b));
  EXPECT_TRUE(DRV_UnlinkStatement(head, &c));  // head
  EXPECT_EQ(head, &a);
  EXPECT_TRUE(DRV_UnlinkStatement(head, &a));
  EXPECT_EQ(head, nullptr);
}

}  // namespace
}  // namespace odbc
