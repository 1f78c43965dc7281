// nc_directory.cpp: server records from the directory, the lookup by GUID,
// the access proof and the enumeration of servers.
#include "nc/nc_directory.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <deque>

#include "rt/cp.h"
#include "rt/err.h"
#include "rt/exc.h"
#include "types/lng.h"
#include "types/txt.h"

namespace rt {

// Turns directory entries into ServerRecord values, for one server found by GUID or for a listing
// of all that a search returns. A bind connects an AdsDirectory, ADS_Search fills a message
// holder, and fillFromEntry collects an entry's attributes for ADS_FillServerRecord, which
// converts and stores them. The records hold copies, while the attribute lists only borrow memory
// that the holders own. The process-wide g_verified remembers a successful catalog bind, so that
// later access checks skip it until ADS_ResetVerified.
const char* const ADS_SERVER_ATTRIBUTES[9] = {
    "distinguishedName", "objectGUID",         "cn",
    "serviceDNSName",    "serviceDNSNameType", "serviceBindingInformation",
    "keywords",          "serverState",        nullptr};

namespace {

// Only Yes is a lasting answer: ADS_CheckAccess tries the bind again from Unchecked and from Not
// alike.
enum class Verified { Unchecked, Not, Yes };
Verified g_verified = Verified::Unchecked;

// With its terminator a kept text takes up to 250 bytes, which the record's dn and dnsDomain must
// have room for.
constexpr u32 kDnKeep = 249;  // characters of a DN and of a domain kept

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The order in which the registry text shows the 16 bytes of a GUID.
constexpr int kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// Where a hyphen stands in the text (after that many bytes).
bool hyphenAfter(int n) { return n == 4 || n == 6 || n == 8 || n == 10; }

// The view borrows the value's bytes and relies on bv_len, not on a terminator; it must not
// outlive the holder of the values.
std::string_view bervalText(const berval* v) { return {v->bv_val, v->bv_len}; }

// An integer text that is 0 ("0", "-0", "+000"); anything else is not.
bool isZero(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
  // A text that is empty or only a sign has no digit and does not count as zero.
  if (i == t.size()) return false;
  for (; i < t.size(); i++)
    if (t[i] != '0') return false;
  return true;
}

// Fills the record from one entry of a search result: its attributes, and
// its DN as "distinguishedName" when the directory does not hand that out as
// an attribute.
void fillFromEntry(const plt::LdcApi& api, LDAP* ld, LDAPMessage* entry, ServerRecord* record) {
  // A deque does not move its elements when it grows at the end, so the holders stay in place.
  // They own what attrs points to and must live until the record is filled.
  std::deque<AdsMemHolder> names;
  std::deque<AdsValuesHolder> values;
  std::vector<AdsAttribute> attrs;
  bool hasDn = false;
  AdsBerHolder ber;
  for (char* name = api.first_attribute(ld, entry, ber.out()); name;
       name = api.next_attribute(ld, entry, ber.get())) {
    names.emplace_back(name);
    values.emplace_back(api.get_values_len(ld, entry, name));
    // The holders were added before this test, so the name of an attribute without values is still
    // released.
    if (!values.back().get()) continue;
    attrs.push_back({name, values.back().get()});
    hasDn = hasDn || ::strcasecmp(name, "distinguishedName") == 0;
  }
  AdsMemHolder dn(api.get_dn(ld, entry));
  berval dnValue{};
  // Gives the DN the shape of a null-terminated value list. Both locals are at function level
  // because attrs keeps pointers to them until the call at the end.
  berval* dnValues[2] = {&dnValue, nullptr};
  if (!hasDn && dn.get()) {
    dnValue.bv_val = dn.get();
    dnValue.bv_len = std::strlen(dn.get());
    attrs.push_back({"distinguishedName", dnValues});
  }
  ADS_FillServerRecord(attrs.data(), static_cast<u32>(attrs.size()), record);
}

}  // namespace

// ---- pure helpers ----------------------------------------------------------------------------

void ADS_GuidToText(const u8 bytes[16], char text[39]) {
  static const char kHex[] = "0123456789ABCDEF";
  char* p = text;
  *p++ = '{';
  for (int n = 0; n < 16; n++) {
    if (hyphenAfter(n)) *p++ = '-';
    // The first three groups are stored low byte first: bytes 33 22 11 00 55 44 77 66 88 99 show
    // as {00112233-4455-6677-8899-...
    const u8 b = bytes[kTextOrder[n]];
    *p++ = kHex[b >> 4];
    *p++ = kHex[b & 15];
  }
  *p++ = '}';
  *p = 0;
}

bool ADS_GuidFromText(const char* text, u8 bytes[16]) {
  // The length of 38 is two braces, 32 digits and four hyphens; checking it first keeps the reads
  // below within the text. A failure further on can leave bytes partly written.
  if (!text || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return false;
  const char* p = text + 1;
  for (int n = 0; n < 16; n++) {
    // The pointer advances only where a hyphen is due, because && skips the second operand
    // elsewhere.
    if (hyphenAfter(n) && *p++ != '-') return false;
    const int hi = hexDigit(p[0]), lo = hexDigit(p[1]);
    if (hi < 0 || lo < 0) return false;
    bytes[kTextOrder[n]] = static_cast<u8>(hi << 4 | lo);
    p += 2;
  }
  return true;
}

std::string ADS_GuidBase(const char* text) {
  // The conversion serves only as a check; the result reuses the 36 characters between the braces
  // as the caller wrote them.
  u8 bytes[16];
  if (!ADS_GuidFromText(text, bytes)) return {};
  return "<GUID=" + std::string(text + 1, 36) + ">";
}

std::string ADS_GuidFilter(const u8 bytes[16]) {
  std::string f = std::string("(&(objectClass=") + ADS_SERVER_CLASS + ")(objectGUID=";
  char hex[4];
  for (int i = 0; i < 16; i++) {
    // Each byte is written as an LDAP filter escape, so values such as 0, '*' or ')' cannot alter
    // the filter. The bytes go in stored order, not in the text's order. Three characters and the
    // terminator fill hex exactly.
    std::snprintf(hex, sizeof hex, "\\%02x", bytes[i]);
    f += hex;
  }
  return f + "))";
}

// Where the next "DC=" (any letter case) starts at or after `from`.
size_t findDc(std::string_view dn, size_t from) {
  for (size_t i = from; i + 3 <= dn.size(); i++)
    if ((dn[i] == 'D' || dn[i] == 'd') && (dn[i + 1] == 'C' || dn[i + 1] == 'c') &&
        dn[i + 2] == '=')
      return i;
  return std::string_view::npos;
}

// Joins the values of the DC parts with dots: "CN=a,DC=corp,DC=example" gives "corp.example". A DN
// without a DC part gives an empty string.
std::string ADS_DomainOfDn(std::string_view dn) {
  std::string domain;
  size_t from = 0;
  for (bool first = true;; first = false) {
    const size_t at = findDc(dn, from);
    if (at == std::string_view::npos) break;
    const size_t start = at + 3;
    const size_t comma = dn.find(',', start);
    if (!first) domain += '.';
    domain += dn.substr(start, comma == std::string_view::npos ? dn.npos : comma - start);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return domain;
}

void ADS_ClearServerRecord(ServerRecord* record) {
  std::memset(record, 0, sizeof *record);
  record->serverState = 1;
}

void ADS_FillServerRecord(const AdsAttribute* attrs, u32 count, ServerRecord* record) {
  // Unlike the other fields, the state is reset on each fill, so an entry without serverState gets
  // 1 and not the value of an earlier entry.
  record->serverState = 1;
  for (u32 i = 0; i < count; i++) {
    const AdsAttribute& a = attrs[i];
    if (!a.name || !a.values || !a.values[0]) continue;
    const std::string_view first = bervalText(a.values[0]);
    auto is = [&](const char* name) { return ::strcasecmp(a.name, name) == 0; };
    if (is("objectGUID")) {
      // ADS_GuidToText reads 16 bytes whatever the value's length, so any other size has to be
      // refused first.
      if (first.size() != 16)
        ERR_RaiseArgs(ADS_ERR_ATTRIBUTE, {ArgText(1, "objectGUID is not a 16-byte value")});
      ADS_GuidToText(reinterpret_cast<const u8*>(first.data()), record->guid);
    } else if (is("cn")) {
      ADS_Utf8ToOem(first, record->cn, sizeof record->cn);
    } else if (is("serviceDNSName")) {
      ADS_Utf8ToOem(first, record->dnsName, sizeof record->dnsName);
    } else if (is("distinguishedName")) {
      std::string dn = ADS_Utf8ToOemString(first);
      // The domain is taken before the DN is cut to kDnKeep, because the DC parts stand at its end
      // and would be lost first.
      std::string domain = ADS_DomainOfDn(dn);
      dn.resize(std::min<size_t>(dn.size(), kDnKeep));
      domain.resize(std::min<size_t>(domain.size(), kDnKeep));
      std::memcpy(record->dn, dn.c_str(), dn.size() + 1);
      std::memcpy(record->dnsDomain, domain.c_str(), domain.size() + 1);
    } else if (is("serviceBindingInformation")) {
      ADS_Utf8ToOem(first, record->binding1, sizeof record->binding1);
      // The list ends with a null pointer, so the second slot may be read once the first is known
      // to be set. Further values are ignored.
      if (a.values[1])
        ADS_Utf8ToOem(bervalText(a.values[1]), record->binding2, sizeof record->binding2);
    } else if (is("serverState")) {
      record->serverState = isZero(first) ? 0 : 1;
    }
  }
}

// ---- the directory ------------------------------------------------------------------------------

void ADS_ResetVerified() { g_verified = Verified::Unchecked; }

void ADS_BindGlobalCatalog(AdsDirectory& dir) {
  AdsLibraryScope scope;
  if (!ADS_Api()) ADS_RaiseWithText(ADS_ERR_CATALOG, ADS_E_FAIL);
  const std::vector<std::string> uris = ADS_DirectoryUris(true);
  if (uris.empty()) ERR_Raise(ADS_ERR_NO_CATALOG);
  ADS_Connect(dir, uris);
}

void ADS_BindByGuid(AdsDirectory& dir, const char* guid, std::string& base) {
  AdsLibraryScope scope;
  u8 bytes[16];
  const std::string guidBase = ADS_GuidBase(guid);
  // A null or malformed GUID ends here with a bind error that shows the text as given; past this
  // point bytes is filled for the search filter.
  if (guidBase.empty() || !ADS_GuidFromText(guid, bytes))
    ADS_RaiseBind("<GUID=" + ADS_OemToUtf8(guid ? guid : "") + ">",
                  ADS_FromLdap(LDAP_INVALID_DN_SYNTAX));
  ADS_Connect(dir, ADS_DirectoryUris(false));
  // This directory takes the GUID form as a search base, so no lookup of the DN is needed.
  if (dir.guidBase) {
    base = guidBase;
    return;
  }
  // Only the entry's DN is wanted, so the search asks for no attributes.
  static const char* const kNoAttributes[] = {LDAP_NO_ATTRS, nullptr};
  AdsMessageHolder msg;
  i32 rc =
      ADS_Search(dir, dir.base, LDAP_SCOPE_SUBTREE, ADS_GuidFilter(bytes), kNoAttributes, 2, msg);
  if (rc >= 0) {
    // An empty result and an entry without a DN both become "no such object", so the one test at
    // the end covers them together with a failed search.
    rc = ADS_Guarded(ADS_E_FAIL, [&](const plt::LdcApi& api) {
      LDAPMessage* entry = api.first_entry(dir.ld.get(), msg.get());
      if (!entry) return ADS_FromLdap(LDAP_NO_SUCH_OBJECT);
      AdsMemHolder dn(api.get_dn(dir.ld.get(), entry));
      if (!dn.get()) return ADS_FromLdap(LDAP_NO_SUCH_OBJECT);
      base = dn.get();
      return ADS_S_OK;
    });
  }
  if (rc < 0) ADS_RaiseBind(guidBase, rc);
}

// Writes only the attributes the entry has, apart from serverState, so the caller clears the
// record first. Failures come back as a negative code, but an attribute of wrong form can raise.
i32 ADS_ReadServerByDn(AdsDirectory& dir, const std::string& base, ServerRecord* record) {
  AdsLibraryScope scope;
  AdsMessageHolder msg;
  const i32 rc =
      ADS_Search(dir, base, LDAP_SCOPE_BASE, "(objectClass=*)", ADS_SERVER_ATTRIBUTES, 0, msg);
  if (rc < 0) return rc;
  return ADS_Guarded(ADS_E_FAIL, [&](const plt::LdcApi& api) {
    LDAPMessage* entry = api.first_entry(dir.ld.get(), msg.get());
    if (!entry) return ADS_FromLdap(LDAP_NO_SUCH_OBJECT);
    fillFromEntry(api, dir.ld.get(), entry, record);
    return ADS_S_OK;
  });
}

int ADS_FindServerByGuid(const char* guid, ServerRecord* record) {
  if (!record) return 0;
  ADS_ClearServerRecord(record);
  int found = 0;
  EXC_Region(EXC_REPORT_SILENT, [&] {
    AdsLibraryScope scope;
    AdsDirectory dir;
    std::string base;
    ADS_BindByGuid(dir, guid, base);
    // Set as the last step, so an error raised earlier in the region leaves 0. The record may be
    // partly filled by then; use it only when 1 is returned.
    if (ADS_ReadServerByDn(dir, base, record) >= 0) found = 1;
  });
  return found;
}

i32 ADS_CheckAccess(i32 mode) {
  AdsLibraryScope scope;
  if (ADS_LibraryState() != 1) return ADS_E_FAIL;
  if (g_verified != Verified::Yes) {
    // Set before the region, so that a bind which raises leaves Not behind.
    g_verified = Verified::Not;
    EXC_Region(mode, [&] {
      AdsDirectory dir;
      ADS_BindGlobalCatalog(dir);
      g_verified = Verified::Yes;
    });
    if (g_verified != Verified::Yes) return ADS_E_FAIL;
  }
  // The count is taken while this function's own scope is held. Both 1 and 0 mean that access was
  // proved; only a negative result is a refusal.
  return ADS_LibraryUses() <= 1 ? 1 : 0;
}

int ADS_EnumServers(void* context, AdsServerCallback callback) {
  if (!callback) return 0;
  ServerRecord record;
  ADS_ClearServerRecord(&record);
  // The first callback receives a heading row, not a server: "GUID" in the guid field and the
  // caption in dnsName. It is sent before the access check, so the caller gets it even when 0 is
  // returned.
  std::strcpy(record.guid, "GUID");
  EXC_Region(EXC_REPORT_SILENT, [&] {
    char caption[kDnKeep + 1] = {};
    TXT_GetText(caption, sizeof caption, ADS_TXT_LIST_CAPTION, LNG_GetAppLanguage());
    std::memcpy(record.dnsName, caption, sizeof caption);
  });
  callback(context, &record);
  if (ADS_CheckAccess(EXC_REPORT_SILENT) < 0) return 0;

  AdsLibraryScope scope;
  AdsDirectory dir;
  // This bind is outside any region here, so its failure raises to the caller, while a failed
  // search returns 1 with just the heading delivered.
  ADS_BindGlobalCatalog(dir);
  const std::string filter = std::string("(objectClass=") + ADS_SERVER_CLASS + ")";
  AdsMessageHolder msg;
  if (ADS_Search(dir, dir.base, LDAP_SCOPE_SUBTREE, filter, ADS_SERVER_ATTRIBUTES, 0, msg) < 0)
    return 1;
  const plt::LdcApi* api = ADS_Api();
  if (!api) return 1;
  for (LDAPMessage* e = api->first_entry(dir.ld.get(), msg.get()); e;
       e = api->next_entry(dir.ld.get(), e)) {
    // An entry with a value that does not fit its field is left out; the
    // record keeps the previous entry's values for the fields an entry
    // lacks.
    ServerRecord next = record;
    if (EXC_Region(EXC_REPORT_SILENT, [&] { fillFromEntry(*api, dir.ld.get(), e, &next); }))
      continue;
    record = next;
    callback(context, &record);
  }
  return 1;
}

}  // namespace rt
