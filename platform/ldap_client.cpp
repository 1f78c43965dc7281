// ldap_client.cpp: loading the LDAP client library, the system's LDAP
// configuration, the host's domain and DNS SRV records.
#include "platform/ldap_client.h"

#include <arpa/nameser.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace plt {
namespace {

void* g_handle = nullptr;
LdcApi g_api = {};

// One entry of the resolve table: its name and where its address goes.
struct Entry {
  const char* name;
  void** slot;
};

template <class F>
void** slotOf(F& f) {
  return reinterpret_cast<void**>(&f);
}

u_int16_t load16(const std::uint8_t* p) { return static_cast<u_int16_t>((p[0] << 8) | p[1]); }

// Reads the (possibly compressed) name at *pos into `out` and moves *pos
// behind it in the message. False for a name that runs out of the message,
// loops or is longer than a DNS name may be.
bool readName(const std::uint8_t* msg, std::size_t size, std::size_t* pos, std::string* out) {
  std::size_t p = *pos;
  std::size_t after = 0;  // where the caller goes on, once a pointer was taken
  int jumps = 0;
  out->clear();
  for (;;) {
    if (p >= size) return false;
    const std::uint8_t len = msg[p];
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= size || ++jumps > 32) return false;
      if (!after) after = p + 2;
      p = static_cast<std::size_t>(((len & 0x3F) << 8) | msg[p + 1]);
      continue;
    }
    if (len & 0xC0) return false;  // the reserved label kinds
    if (len == 0) {
      *pos = after ? after : p + 1;
      return true;
    }
    // A name has at most 253 characters in text form (255 bytes on the wire).
    if (p + 1 + len > size || out->size() + (out->empty() ? 0 : 1) + len > 253) return false;
    if (!out->empty()) out->push_back('.');
    out->append(reinterpret_cast<const char*>(msg + p + 1), len);
    p += 1 + len;
  }
}

}  // namespace

const LdcApi* LDC_Load(const char* library, std::string* why) {
  if (g_handle) return &g_api;
  void* h = ::dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    if (why) *why = std::string("the LDAP library could not be loaded: ") + ::dlerror();
    return nullptr;
  }
  LdcApi api = {};
  const Entry entries[] = {
      {"ldap_initialize", slotOf(api.initialize)},
      {"ldap_set_option", slotOf(api.set_option)},
      {"ldap_get_option", slotOf(api.get_option)},
      {"ldap_start_tls_s", slotOf(api.start_tls_s)},
      {"ldap_sasl_bind_s", slotOf(api.sasl_bind_s)},
      {"ldap_sasl_interactive_bind_s", slotOf(api.sasl_interactive_bind_s)},
      {"ldap_unbind_ext_s", slotOf(api.unbind_ext_s)},
      {"ldap_search_ext_s", slotOf(api.search_ext_s)},
      {"ldap_first_entry", slotOf(api.first_entry)},
      {"ldap_next_entry", slotOf(api.next_entry)},
      {"ldap_get_dn", slotOf(api.get_dn)},
      {"ldap_first_attribute", slotOf(api.first_attribute)},
      {"ldap_next_attribute", slotOf(api.next_attribute)},
      {"ldap_get_values_len", slotOf(api.get_values_len)},
      {"ldap_value_free_len", slotOf(api.value_free_len)},
      {"ldap_msgfree", slotOf(api.msgfree)},
      {"ldap_memfree", slotOf(api.memfree)},
      {"ldap_err2string", slotOf(api.err2string)},
      {"ber_free", slotOf(api.ber_free)},
  };
  const char* missing = nullptr;
  for (const Entry& e : entries) {
    *e.slot = ::dlsym(h, e.name);
    if (!*e.slot && !missing) missing = e.name;
  }
  if (missing) {
    if (why) *why = std::string("the LDAP library has no entry point ") + missing;
    ::dlclose(h);
    return nullptr;
  }
  g_api = api;
  g_handle = h;
  return &g_api;
}

void LDC_Unload() {
  if (!g_handle) return;
  ::dlclose(g_handle);
  g_handle = nullptr;
}

bool LDC_Loaded() { return g_handle != nullptr; }

std::string LDC_SystemUri(const LdcApi& api) {
  char* uri = nullptr;
  if (api.get_option(nullptr, LDAP_OPT_URI, &uri) != LDAP_OPT_SUCCESS || !uri) return {};
  std::string text(uri);
  api.memfree(uri);
  return text;
}

std::string LDC_HostDomain() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const char* dot = std::strchr(name, '.');
  return dot && dot[1] ? std::string(dot + 1) : std::string();
}

std::vector<LdcSrvTarget> LDC_ParseSrvReply(const std::uint8_t* msg, std::size_t size) {
  std::vector<LdcSrvTarget> out;
  if (!msg || size < 12) return out;
  if ((msg[3] & 0x0F) != 0) return out;  // the reply's error code
  const unsigned questions = load16(msg + 4);
  const unsigned answers = load16(msg + 6);
  std::size_t pos = 12;
  std::string name;
  for (unsigned i = 0; i < questions; i++) {
    if (!readName(msg, size, &pos, &name) || pos + 4 > size) return {};
    pos += 4;
  }
  for (unsigned i = 0; i < answers; i++) {
    if (!readName(msg, size, &pos, &name) || pos + 10 > size) return {};
    const unsigned type = load16(msg + pos);
    const unsigned klass = load16(msg + pos + 2);
    const std::size_t rdlength = load16(msg + pos + 8);
    pos += 10;
    if (pos + rdlength > size) return {};
    const std::size_t end = pos + rdlength;
    if (type == ns_t_srv && klass == ns_c_in && rdlength >= 7) {
      LdcSrvTarget t;
      t.priority = load16(msg + pos);
      t.weight = load16(msg + pos + 2);
      t.port = load16(msg + pos + 4);
      std::size_t at = pos + 6;
      if (!readName(msg, size, &at, &t.host) || at > end) return {};
      if (!t.host.empty() && t.port) out.push_back(std::move(t));
    }
    pos = end;
  }
  std::stable_sort(out.begin(), out.end(), [](const LdcSrvTarget& a, const LdcSrvTarget& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  return out;
}

std::vector<LdcSrvTarget> LDC_LookupSrv(const std::string& name) {
  if (name.empty() || name.size() > 250) return {};
  std::uint8_t answer[4096];
  struct __res_state state = {};
  if (::res_ninit(&state) != 0) return {};
  state.retrans = 2;  // a resolver that is not there must not keep a connect waiting
  state.retry = 1;
  const int n = ::res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
  ::res_nclose(&state);
  if (n <= 0) return {};
  return LDC_ParseSrvReply(answer, static_cast<std::size_t>(std::min<int>(n, sizeof answer)));
}

}  // namespace plt
