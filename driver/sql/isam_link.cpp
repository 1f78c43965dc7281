// isam_link.cpp: the process's hold on the ISAM layer's link, and the empty
// default used before the layer installs itself.
#include "sql/isam_link.h"

namespace sql {

namespace {

constexpr std::uint16_t kIsamGeneral = 4;  // ISAM message "general error"

class NoIsam final : public IsamLink {
 public:
  std::uint16_t OpenTable(IsamSession*, const char*, IsamTable** table) override {
    if (table != nullptr) *table = nullptr;
    return kIsamGeneral;
  }
  void CloseTable(IsamTable*) override {}
  const char* UserName(IsamSession*) override { return ""; }
};

NoIsam g_noIsam;
IsamLink* g_link = nullptr;

}  // namespace

IsamLink* ISAM_SetLink(IsamLink* link) {
  IsamLink* previous = g_link;
  g_link = link;
  return previous;
}

IsamLink& ISAM_Link() { return g_link != nullptr ? *g_link : g_noIsam; }

}  // namespace sql
