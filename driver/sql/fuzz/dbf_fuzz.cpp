// dbf_fuzz.cpp: libFuzzer target for the dBASE file library on damaged and
// hostile files.
//
// The input bytes are the whole file. Each run writes them to a file in a
// folder of the process's own, then: opens it read-only and reads every
// field of every record as text (into a large and a one-byte buffer) and as
// a number, sorts by every field both ways and walks each order, and goes to
// a few record numbers; then opens it for writing, appends a record, writes
// texts into every field, deletes and blanks, closes, and opens it again,
// which must succeed when the first open did. Nothing may crash, hang, leak
// or read out of bounds; every call returns one of the library's codes.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sql/dbf.h"

namespace {

char g_dir[] = "/tmp/dbf_fuzz_XXXXXX";

// The file of the inputs, in a folder made at the first input and removed
// when the process ends.
const std::string& FilePath() {
  static const std::string path = [] {
    if (mkdtemp(g_dir) == nullptr) std::abort();
    std::atexit([] {
      ::unlink((std::string(g_dir) + "/f.dbf").c_str());
      ::rmdir(g_dir);
    });
    return std::string(g_dir) + "/f.dbf";
  }();
  return path;
}

void Check(sql::DbfCode rc) {
  if (rc > sql::DBF_ERR_TRUNCATED) std::abort();
}

void ReadAll(sql::DbfHandle* h, std::uint16_t fields) {
  for (sql::DbfCode rc = sql::DBF_First(h); rc == sql::DBF_OK; rc = sql::DBF_Next(h)) {
    Check(rc);
    for (std::uint16_t f = 0; f <= fields + 1; f++) {
      char text[300];
      char one[1];
      bool empty = false;
      double v = 0;
      Check(sql::DBF_GetText(h, f, 0, sizeof text, text, &empty));
      Check(sql::DBF_GetText(h, f, 0, sizeof one, one, &empty));
      Check(sql::DBF_GetNumber(h, f, &v, &empty));
    }
    std::uint32_t rec = 0;
    Check(sql::DBF_RecordNumber(h, &rec));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = FilePath();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    std::abort();
  }

  sql::DbfHandle* h = nullptr;
  const sql::DbfCode opened = sql::DBF_Open(path, true, &h);
  Check(opened);
  if (opened != sql::DBF_OK) {
    if (h != nullptr) std::abort();
    return 0;
  }
  std::uint16_t fields = 0;
  Check(sql::DBF_FieldCount(h, &fields));
  for (std::uint16_t f = 0; f <= fields + 1; f++) {
    std::string name;
    std::uint8_t length = 0;
    Check(sql::DBF_FieldName(h, f, &name));
    Check(sql::DBF_FieldLength(h, f, &length));
    if (name.size() > sql::DBF_NAME_MAX) std::abort();
  }
  ReadAll(h, fields);
  for (std::uint16_t f = 0; f <= fields && f < 8; f++) {
    for (bool descending : {false, true}) {
      Check(sql::DBF_Sort(h, f, descending));
      ReadAll(h, fields);
    }
  }
  for (std::uint32_t rec : {0u, 1u, 7u, 0xFFFFFFFFu}) Check(sql::DBF_Goto(h, rec));
  Check(sql::DBF_Close(h));

  // Writes: every field gets texts of every kind, taken in part from the input.
  if (sql::DBF_Open(path, false, &h) != sql::DBF_OK) std::abort();
  const std::string_view tail(reinterpret_cast<const char*>(data) + size / 2, size - size / 2);
  const std::string_view texts[] = {"",
                                    "x",
                                    "-12.345",
                                    "1E-5",
                                    "2024-02-29",
                                    "T",
                                    "12345678901234567890",
                                    "2024-19-31",
                                    tail.substr(0, 40)};
  Check(sql::DBF_AppendBlank(h));
  for (std::uint16_t f = 0; f <= fields + 1; f++) {
    for (std::string_view t : texts) Check(sql::DBF_PutText(h, f, t));
    Check(sql::DBF_BlankField(h, f));
  }
  Check(sql::DBF_Goto(h, 0));
  for (std::uint16_t f = 1; f <= fields; f++) Check(sql::DBF_PutText(h, f, tail.substr(0, 8)));
  Check(sql::DBF_Delete(h));
  Check(sql::DBF_AppendBlank(h));
  Check(sql::DBF_Delete(h));  // taken back
  Check(sql::DBF_Close(h));
  if (sql::DBF_Open(path, true, &h) != sql::DBF_OK) std::abort();
  ReadAll(h, fields);
  Check(sql::DBF_Close(h));
  return 0;
}
