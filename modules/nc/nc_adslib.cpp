// nc_adslib.cpp: the directory library's uses and availability, guarded
// calls, error and path texts, text conversions, holders and binds.
#include "nc/nc_adslib.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rt/cp.h"
#include "rt/err.h"

namespace rt {
namespace {

// ADS_Configure replaces the settings, while binds and searches read them at call time. A changed
// time limit therefore applies to the next search, even on a connection that is already open.
AdsSettings g_settings;
// Counts nested uses. The library is loaded when the count leaves 0 and dropped when it returns to
// 0.
i32 g_uses = 0;
i32 g_state = -1;
std::string g_failure;
// Set by a successful acquire and not cleared when the library is dropped, so it may only be read
// through ADS_Api, which checks that the library is loaded.
const plt::LdcApi* g_api = nullptr;

// Error and path texts have separate buffers because ADS_RaiseBind passes both in one message.
char g_errorText[ADS_TEXT_BUFFER];
char g_pathText[ADS_TEXT_BUFFER];

// The URI libldap reports when its configuration names none
// ("ldap://localhost:389/??base" and its shorter forms).
constexpr const char* kLibraryDefaultUri = "ldap://localhost";

// Capabilities of a directory that takes "<GUID=...>" as a base.
constexpr const char* kGuidBaseCapabilities[] = {"1.2.840.113556.1.4.800",
                                                 "1.2.840.113556.1.4.1851"};

// The bytes are overwritten before the clear, since clear() only sets the length and would leave
// the password in memory. OPENSSL_cleanse is a write the optimiser does not drop.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Compares field by field. A field added to AdsSettings must be added here too, or ADS_Configure
// would ignore a change to it.
bool sameSettings(const AdsSettings& a, const AdsSettings& b) {
  return a.uri == b.uri && a.base == b.base && a.bindDn == b.bindDn && a.password == b.password &&
         a.saslMech == b.saslMech && a.startTls == b.startTls && a.domain == b.domain &&
         a.dnsLookup == b.dnsLookup && a.timeoutS == b.timeoutS && a.library == b.library;
}

// Returns the URI of the system's LDAP configuration, or "" when it is only the library's built-in
// default, so that the default does not count as a configured directory. It takes the api as an
// argument because ADS_LibraryAcquire calls it before ADS_Api answers.
std::string systemUri(const plt::LdcApi& api) {
  const std::string uri = plt::LDC_SystemUri(api);
  std::string bare = uri;
  for (const char* tail : {"??base", "/", ":389"})
    if (bare.size() >= std::strlen(tail) &&
        bare.compare(bare.size() - std::strlen(tail), std::string::npos, tail) == 0)
      bare.resize(bare.size() - std::strlen(tail));
  // The stripped form serves only the comparison; a configured URI is returned unchanged.
  return bare == kLibraryDefaultUri ? std::string() : uri;
}

// An empty result means that no SRV lookup takes place, either because it is switched off or
// because no domain is known.
std::string domainOfSettings() {
  if (!g_settings.dnsLookup) return {};
  return g_settings.domain.empty() ? plt::LDC_HostDomain() : g_settings.domain;
}

// Checks the same three sources as ADS_DirectoryUris, in the same order. A domain is enough here;
// its SRV records are not looked up yet.
bool directoryConfigured(const plt::LdcApi& api) {
  return !g_settings.uri.empty() || !systemUri(api).empty() || !domainOfSettings().empty();
}

// One UTF-8 sequence at s[*i] (moved behind it); U+FFFD for a malformed one.
char32_t decodeUtf8(std::string_view s, size_t* i) {
  const auto b = static_cast<u8>(s[(*i)++]);
  if (b < 0x80) return b;
  // The lead byte gives the number of continuation bytes; a continuation byte in lead position
  // gives -1. For C3 A9, more is 1 and the mask 0x1F keeps 3, then (3 << 6) | 0x29 gives U+00E9.
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (more < 0 || b >= 0xF8) return 0xFFFD;
  char32_t c = b & (0x3F >> more);
  for (; more > 0; more--) {
    // The offending byte is not consumed, so the next call starts with it: C3 41 yields U+FFFD and
    // then "A".
    if (*i >= s.size() || (static_cast<u8>(s[*i]) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (static_cast<u8>(s[(*i)++]) & 0x3F);
  }
  return c;
}

// Goes from Unicode through the ANSI code page to the OEM table and returns exactly one byte per
// character. Characters above U+FFFF do not fit one UTF-16 unit and become "?".
char oemOf(char32_t c) {
  if (c == 0) return '?';  // a zero would end the text
  const char16_t wide = c <= 0xFFFF ? static_cast<char16_t>(c) : u'?';
  char ansi = '?';
  if (!CP_WideToAnsiRaw(&wide, 1, &ansi, 1)) ansi = '?';
  return static_cast<char>(CP_AnsiToOemTable[static_cast<u8>(ansi)]);
}

// Writes at most three bytes, which covers the single UTF-16 units that ADS_OemToUtf8 passes in.
void appendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The values of one attribute of an entry as texts.
std::vector<std::string> textValues(const plt::LdcApi& api, LDAP* ld, LDAPMessage* entry,
                                    const char* name) {
  std::vector<std::string> out;
  // The holder frees the value array on return and also when an error unwinds. The array is null
  // when the entry lacks the attribute, and the result is then empty.
  AdsValuesHolder values(api.get_values_len(ld, entry, name));
  // The array ends with a null pointer. Values are copied by length because they need not be
  // zero-terminated.
  if (berval** v = values.get())
    for (; *v; v++) out.emplace_back((*v)->bv_val, (*v)->bv_len);
  return out;
}

// The SASL bind requires a callback for missing credentials. This one supplies nothing and reports
// success, so mechanisms that need no input, such as EXTERNAL, go through without a prompt.
int noInteraction(LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }

// A TLS context of the handle's own that demands a valid certificate for the
// name connected to, whatever the system's configuration says about that,
// with the certificate authorities the configuration names (a handle does
// not inherit them).
int useCheckedTls(const plt::LdcApi& api, LDAP* ld) {
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
    char* value = nullptr;
    // A null handle reads the library's global options. The returned string is a copy that must go
    // back through memfree.
    if (api.get_option(nullptr, option, &value) == LDAP_OPT_SUCCESS && value) {
      api.set_option(ld, option, value);
      api.memfree(value);
    }
  }
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int client = 0;
  if (api.set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS)
    return LDAP_LOCAL_ERROR;
  // The new context is built from the TLS options set so far, so this call has to come last. The 0
  // asks for a client context.
  return api.set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client) == LDAP_OPT_SUCCESS
             ? LDAP_SUCCESS
             : LDAP_CONNECT_ERROR;
}

// Connects and binds one URI: 0, or the failure (the handle is freed then).
i32 bindOne(const plt::LdcApi& api, const std::string& uri, AdsHandleHolder& out) {
  LDAP* ld = nullptr;
  int rc = api.initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS) return ADS_FromLdap(rc);
  // The holder takes the handle at once, so each later return may simply leave it; ADS_Connect
  // resets the holder after a failure.
  out.reset(ld);
  const int version = LDAP_VERSION3;
  timeval limit{static_cast<time_t>(g_settings.timeoutS), 0};
  api.set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Without this the library would follow referrals to other servers by itself.
  api.set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  api.set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
  api.set_option(ld, LDAP_OPT_TIMEOUT, &limit);
  const bool ldaps = uri.find("ldaps:") != std::string::npos;
  if (ldaps || g_settings.startTls) {
    rc = useCheckedTls(api, ld);
    if (rc != LDAP_SUCCESS) return ADS_FromLdap(rc);
  }
  // StartTLS comes before the bind, so that the credentials travel encrypted. An ldaps connection
  // is encrypted from the start and skips it.
  if (g_settings.startTls && !ldaps) {
    rc = api.start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return ADS_FromLdap(rc);
  }
  if (!g_settings.saslMech.empty()) {
    rc = api.sasl_interactive_bind_s(
        ld, g_settings.bindDn.empty() ? nullptr : g_settings.bindDn.c_str(),
        g_settings.saslMech.c_str(), nullptr, nullptr, LDAP_SASL_QUIET, noInteraction, nullptr);
  } else {
    // A DN without a password would be an unauthenticated bind that many
    // servers let through as anonymous: refused.
    if (!g_settings.bindDn.empty() && g_settings.password.empty())
      return ADS_FromLdap(LDAP_INAPPROPRIATE_AUTH);
    berval cred{static_cast<ber_len_t>(g_settings.password.size()),
                const_cast<char*>(g_settings.password.c_str())};
    // With both DN and password empty this is an anonymous bind.
    rc = api.sasl_bind_s(ld, g_settings.bindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                         nullptr);
  }
  return ADS_FromLdap(rc);
}

void readRootDse(AdsDirectory& dir) {
  static const char* const attrs[] = {"namingContexts",
                                      "defaultNamingContext",
                                      "rootDomainNamingContext",
                                      "supportedCapabilities",
                                      "subschemaSubentry",
                                      "schemaNamingContext",
                                      nullptr};
  AdsMessageHolder msg;
  // The rootDSE is the entry with the empty DN, read with base scope. Its attributes are requested
  // by name because servers may leave operational ones out of a default reply.
  const i32 rc = ADS_Search(dir, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, msg);
  if (rc < 0) ADS_RaiseWithText(ADS_ERR_ATTRIBUTE, rc);
  ADS_Guarded(0, [&](const plt::LdcApi& api) {
    LDAPMessage* entry = api.first_entry(dir.ld.get(), msg.get());
    if (!entry) return 0;
    auto first = [&](const char* name) {
      std::vector<std::string> v = textValues(api, dir.ld.get(), entry, name);
      return v.empty() ? std::string() : v[0];
    };
    // The configured base wins; otherwise the forest root is preferred to the server's own domain,
    // and the first naming context is the last resort.
    dir.base = g_settings.base;
    if (dir.base.empty()) dir.base = first("rootDomainNamingContext");
    if (dir.base.empty()) dir.base = first("defaultNamingContext");
    if (dir.base.empty()) dir.base = first("namingContexts");
    dir.schemaDn = first("schemaNamingContext");
    if (dir.schemaDn.empty()) dir.schemaDn = first("subschemaSubentry");
    for (const std::string& cap : textValues(api, dir.ld.get(), entry, "supportedCapabilities"))
      for (const char* guid : kGuidBaseCapabilities)
        if (cap == guid) dir.guidBase = true;
    return 0;
  });
}

}  // namespace

// The low 16 bits keep the result code: 32 becomes 0x80720020, and the library's own negative code
// -1 becomes 0x8072FFFF.
i32 ADS_FromLdap(int rc) {
  if (rc == LDAP_SUCCESS) return ADS_S_OK;
  return static_cast<i32>(0x80000000u | ADS_FACILITY_LDAP | (static_cast<u32>(rc) & 0xFFFF));
}

// ---- settings ---------------------------------------------------------------------------------

void ADS_Configure(const AdsSettings& settings) {
  if (sameSettings(settings, g_settings)) return;
  // Wiped before the assignment, which could otherwise release or reuse the old buffer with the
  // password still in it.
  wipe(g_settings.password);
  g_settings = settings;
  // While a use is open the state stays, because open handles depend on the loaded library.
  if (g_uses == 0) g_state = -1;  // tried again with the new settings
  ADS_ResetVerified();
}

const AdsSettings& ADS_Settings() { return g_settings; }

// The first source that yields anything is used alone, without falling back to the next. The
// globalCatalog flag matters only for the SRV lookup; a configured URI is returned as it is.
std::vector<std::string> ADS_DirectoryUris(bool globalCatalog) {
  if (!g_settings.uri.empty()) return {g_settings.uri};
  AdsLibraryScope scope;
  const plt::LdcApi* api = ADS_Api();
  if (api) {
    const std::string uri = systemUri(*api);
    if (!uri.empty()) return {uri};
  }
  std::vector<std::string> out;
  const std::string domain = domainOfSettings();
  if (domain.empty()) return out;
  // For the domain example.org this asks for "_ldap._tcp.example.org", or "_gc._tcp.example.org"
  // for a Global Catalog.
  const std::string name = (globalCatalog ? "_gc._tcp." : "_ldap._tcp.") + domain;
  for (const plt::LdcSrvTarget& t : plt::LDC_LookupSrv(name))
    out.push_back("ldap://" + t.host + ":" + std::to_string(t.port));
  return out;
}

// ---- library uses -------------------------------------------------------------------------------

void ADS_LibraryAcquire() {
  // The use is counted even when the library is unavailable, so that every acquire pairs with one
  // release. A state of 1 with no open use loads again, since the last release dropped the
  // library.
  if (g_uses++ > 0 || g_state == 0) return;
  // Set to unavailable first, so that both early returns below leave that state behind.
  g_state = 0;
  g_failure.clear();
  const plt::LdcApi* api = plt::LDC_Load(g_settings.library.c_str(), &g_failure);
  if (!api) return;
  if (!directoryConfigured(*api)) {
    g_failure = "no directory is configured";
    return;
  }
  g_api = api;
  g_state = 1;
}

void ADS_LibraryRelease() {
  // A surplus release is ignored rather than driving the count below zero.
  if (g_uses <= 0) return;
  if (--g_uses == 0) ADS_LibraryUnload();
}

int ADS_LibraryUnload() {
  plt::LDC_Unload();
  return 1;
}

i32 ADS_LibraryUses() { return g_uses; }
i32 ADS_LibraryState() { return g_state; }
const std::string& ADS_LibraryFailure() { return g_failure; }

const plt::LdcApi* ADS_Api() {
  return g_state == 1 && g_uses > 0 && plt::LDC_Loaded() ? g_api : nullptr;
}

// ---- texts
// ----------------------------------------------------------------------------------------

const char* ADS_ErrorText(i32 result) {
  const u32 code = static_cast<u32>(result);
  const u32 facility = code & ADS_FACILITY_MASK;
  g_errorText[0] = 0;
  if (facility == ADS_FACILITY_LDAP) {
    // The cast through i16 restores the sign of the library's own codes: 0xFFFF becomes -1 again.
    const int rc = static_cast<i16>(code & 0xFFFF);
    ADS_Guarded(0, [&](const plt::LdcApi& api) {
      if (const char* t = api.err2string(rc))
        std::snprintf(g_errorText, sizeof g_errorText, "%s", t);
      return 0;
    });
  } else if (facility == 0x00070000 || facility == 0) {
    char work[256];
    // The GNU form of strerror_r may return a static string instead of filling work, so only the
    // returned pointer is used.
    const char* t = ::strerror_r(static_cast<int>(code & 0xFFFF), work, sizeof work);
    if (t && std::strncmp(t, "Unknown error", 13) != 0)
      std::snprintf(g_errorText, sizeof g_errorText, "%s", t);
  }
  // Reached when no text was found, also when the library is unavailable. ADS_E_FAIL has facility
  // 0 but no system error text, so it reads "0x80004005" and a line feed.
  if (!g_errorText[0]) std::snprintf(g_errorText, sizeof g_errorText, "0x%x\n", code);
  return g_errorText;
}

std::string ADS_Utf8ToOemString(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) out.push_back(oemOf(decodeUtf8(utf8, &i)));
  return out;
}

void ADS_Utf8ToOem(std::string_view utf8, char* out, u32 size) {
  const std::string oem = ADS_Utf8ToOemString(utf8);
  // The check precedes the copy, so a text that does not fit leaves the field untouched. A size of
  // 10 takes up to 9 characters.
  if (oem.size() + 1 > size) ERR_Raise(CP_ERR_BUFFER);
  std::memcpy(out, oem.c_str(), oem.size() + 1);
}

std::string ADS_OemToUtf8(std::string_view oem) {
  std::string out;
  for (char ch : oem) {
    const char ansi = static_cast<char>(CP_OemToAnsiTable[static_cast<u8>(ch)]);
    char16_t wide = u'?';
    if (!CP_AnsiToWideRaw(&ansi, 1, &wide, sizeof wide)) wide = u'?';
    appendUtf8(wide, out);
  }
  return out;
}

const char* ADS_PathText(std::string_view utf8) {
  std::string oem = ADS_Utf8ToOemString(utf8);
  // Cutting is done on the OEM form, where each character is one byte, so no character is split.
  if (oem.size() > ADS_TEXT_BUFFER - 1) oem.resize(ADS_TEXT_BUFFER - 1);
  std::memcpy(g_pathText, oem.c_str(), oem.size() + 1);
  // The next call overwrites the buffer, so a caller that needs the text longer must copy it.
  return g_pathText;
}

void ADS_RaiseBind(std::string_view path, i32 result) {
  const char* p = ADS_PathText(path);
  ERR_RaiseArgs(ADS_ERR_BIND, {ArgText(1, p), ArgText(2, ADS_ErrorText(result))});
}

void ADS_RaiseWithText(ErrorCode code, i32 result) {
  ERR_RaiseArgs(code, {ArgText(1, ADS_ErrorText(result))});
}

// ---- holders
// ----------------------------------------------------------------------------------------

void ADS_FreeHandle(LDAP* ld) {
  ADS_Guarded(0, [&](const plt::LdcApi& api) { return api.unbind_ext_s(ld, nullptr, nullptr); });
}
void ADS_FreeMessage(LDAPMessage* msg) {
  ADS_Guarded(0, [&](const plt::LdcApi& api) { return api.msgfree(msg); });
}
void ADS_FreeValues(berval** values) {
  ADS_Guarded(0, [&](const plt::LdcApi& api) {
    api.value_free_len(values);
    return 0;
  });
}
void ADS_FreeBer(BerElement* ber) {
  ADS_Guarded(0, [&](const plt::LdcApi& api) {
    api.ber_free(ber, 0);
    return 0;
  });
}
void ADS_FreeMem(char* mem) {
  ADS_Guarded(0, [&](const plt::LdcApi& api) {
    api.memfree(mem);
    return 0;
  });
}

// ---- binds
// --------------------------------------------------------------------------------------------

void ADS_Connect(AdsDirectory& dir, const std::vector<std::string>& uris) {
  // Keeps the library loaded across all attempts and the rootDSE read. This use ends on return, so
  // a caller that goes on working with dir.ld needs a use of its own around it.
  AdsLibraryScope scope;
  i32 rc = ADS_E_FAIL;
  std::string tried;
  for (const std::string& uri : uris) {
    tried = uri;
    rc = ADS_Guarded(ADS_E_FAIL, [&](const plt::LdcApi& api) { return bindOne(api, uri, dir.ld); });
    if (rc >= 0) {
      dir.uri = uri;
      break;
    }
    // Frees the handle of the failed attempt before the next URI is tried.
    dir.ld.reset();
  }
  if (rc < 0) ADS_RaiseBind(tried, rc);
  readRootDse(dir);
}

std::string ADS_ServerUri(const char* server) {
  return std::string("ldap://") + (server ? server : "") + "/";
}

void ADS_BindRootDse(AdsDirectory& dir, const char* server) {
  if (server && server[0])
    ADS_Connect(dir, {ADS_ServerUri(server)});
  else
    ADS_Connect(dir, ADS_DirectoryUris(false));
}

void ADS_BindSchema(AdsDirectory& dir, const char* server, std::string& schemaBase) {
  ADS_BindRootDse(dir, server);
  if (dir.schemaDn.empty())
    ADS_RaiseWithText(ADS_ERR_ATTRIBUTE, ADS_FromLdap(LDAP_NO_SUCH_ATTRIBUTE));
  schemaBase = dir.schemaDn;
}

i32 ADS_Search(AdsDirectory& dir, const std::string& base, int scope, const std::string& filter,
               const char* const* attrs, int sizeLimit, AdsMessageHolder& out) {
  return ADS_Guarded(ADS_E_FAIL, [&](const plt::LdcApi& api) {
    timeval limit{static_cast<time_t>(g_settings.timeoutS), 0};
    // out.out() frees the message of an earlier search first, so a holder can be reused. The cast
    // is there because the C interface takes a non-const attribute list.
    const int rc = api.search_ext_s(dir.ld.get(), base.c_str(), scope, filter.c_str(),
                                    const_cast<char**>(attrs), 0, nullptr, nullptr, &limit,
                                    sizeLimit, out.out());
    // A search that hits the size limit still delivers the entries found so far, so it counts as a
    // success.
    return rc == LDAP_SIZELIMIT_EXCEEDED ? ADS_S_OK : ADS_FromLdap(rc);
  });
}

}  // namespace rt
