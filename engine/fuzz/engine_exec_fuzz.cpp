// engine_exec_fuzz: arbitrary request packets for the engine's request
// executor, on a database made once in a temporary folder.
//
// Input: the body of one request packet (cut to a multiple of 4 bytes and to
// the body's size); the header is made here. Each input runs in a session
// of its own, closed afterwards, so that what an input leaves open is rolled
// back; what it commits stays for the inputs after it. The reply must stay
// inside the buffer and the engine must answer every packet. An input whose
// size leaves 1 over a multiple of 4 runs with a user's rights (read on
// every table, no member of the super-user role), so that the checks of
// rights, Object rows and User records see it too.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/db.h"
#include "engine/exec.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/paths.h"

namespace {

using namespace rt;

class ReadOnly final : public engine::UserRights {
 public:
  u32 tableRights(i32, std::string_view) const override { return 0x21; }
  u32 objectRights(i32, i32, std::string_view) const override { return 0; }
  bool super() const override { return false; }
  std::string_view storedUserId() const override { return "\x01USER"; }
};

engine::Engine* Started() {
  static engine::Engine* engine = [] {
    OSL_SetProgramDirectory(VELDR_OUT_DIR);
    OSL_SetRuntimeBaseName("veldr");
    std::string dir = (std::filesystem::temp_directory_path() / "engine_exec_fuzz_XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    const std::string path = dir + "/Fuzz.qdb";
    auto* e = new engine::Engine;
    engine::EngineOptions options;
    options.databasePath = path;
    std::string message;
    // The runtime first (init starts it), then the database it opens.
    engine::EngineOptions none;
    if (e->init(none, message) != 0) std::abort();
    if (!engine::CreateDatabase(path, "Fuzz").ok()) std::abort();
    e->terminate();
    if (e->init(options, message) != 0) std::abort();
    engine::UserTableFields users;
    users.idOffset = 0;
    users.idSize = 21;
    users.passwordOffset = 24;
    users.passwordSize = 21;
    e->setUserTableFields(users);
    return e;
  }();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  engine::Engine* e = Started();
  u32 session = 0;
  if (e->openSession(NC_CLIENT_KIND, "", session) != 0) std::abort();
  if (size % 4 == 1) e->setRights(session, std::make_shared<ReadOnly>());
  alignas(8) static u8 packet[NC_BUFFER_SIZE];
  std::memset(packet, 0, sizeof packet);
  const u32 body = static_cast<u32>(std::min<size_t>(size, NC_BODY_SIZE)) & ~3u;
  std::memcpy(packet + NC_HEADER_SIZE, data, body);
  RT_StoreLE16(packet + NC_HDR_LENGTH, static_cast<u16>(NC_HEADER_SIZE + body - 2));
  RT_StoreLE32(packet + NC_HDR_SESSION, session);
  if (e->execute(session, packet) != engine::ExecResult::Done) std::abort();
  const u32 reply = RT_LoadLE16(packet + NC_HDR_LENGTH) + 2u;
  if (reply < NC_HEADER_SIZE || reply > NC_BUFFER_SIZE || reply % 4) std::abort();
  e->closeSession(session);
  return 0;
}
