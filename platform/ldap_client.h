// ldap_client.h: the LDAP client library (OpenLDAP's libldap), loaded at run
// time, and where a directory is found on this system.
//
// The driver must load on a system without libldap, so the library is never
// linked: LDC_Load opens it by its soname and resolves every entry point the
// directory lookup calls into a table (LdcApi). A missing library or entry
// point gives null and a reason; nothing else is tried. The library stays
// mapped after LDC_Unload (RTLD_NODELETE): libldap keeps process-wide TLS and
// option state that must not be unmapped under a later load.
//
// Finding a directory without a setting: the system's LDAP configuration (the
// URI that libldap itself reads from ldap.conf, .ldaprc and LDAPURI), else the
// DNS SRV records of the host's domain. LDC_ParseSrvReply reads one DNS reply
// (outside input: every length and pointer is checked against the message).
#pragma once

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plt {

// The soname of the client library on this system.
inline constexpr const char* LDC_LIBRARY = "libldap-2.5.so.0";

// The entry points, with the library's own prototypes (ldap.h, lber.h).
struct LdcApi {
  decltype(&::ldap_initialize) initialize;
  decltype(&::ldap_set_option) set_option;
  decltype(&::ldap_get_option) get_option;
  decltype(&::ldap_start_tls_s) start_tls_s;
  decltype(&::ldap_sasl_bind_s) sasl_bind_s;
  decltype(&::ldap_sasl_interactive_bind_s) sasl_interactive_bind_s;
  decltype(&::ldap_unbind_ext_s) unbind_ext_s;
  decltype(&::ldap_search_ext_s) search_ext_s;
  decltype(&::ldap_first_entry) first_entry;
  decltype(&::ldap_next_entry) next_entry;
  decltype(&::ldap_get_dn) get_dn;
  decltype(&::ldap_first_attribute) first_attribute;
  decltype(&::ldap_next_attribute) next_attribute;
  decltype(&::ldap_get_values_len) get_values_len;
  decltype(&::ldap_value_free_len) value_free_len;
  decltype(&::ldap_msgfree) msgfree;
  decltype(&::ldap_memfree) memfree;
  decltype(&::ldap_err2string) err2string;
  decltype(&::ber_free) ber_free;
};

// Opens `library` (an absolute path or a soname) and resolves every entry
// point. The table, or null with the reason in *why (a missing library, or
// the first entry point not found; every one is tried).
const LdcApi* LDC_Load(const char* library, std::string* why);
// Drops the load (the mapping stays, see above). Nothing when not loaded.
void LDC_Unload();
// True between a successful LDC_Load and LDC_Unload.
bool LDC_Loaded();

// The URI (or blank-separated URIs) of the system's LDAP configuration, ""
// when it names none.
std::string LDC_SystemUri(const LdcApi& api);

// The host's DNS domain: the part of its host name after the first dot, ""
// when the name has no dot.
std::string LDC_HostDomain();

struct LdcSrvTarget {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string host;  // without the trailing dot
};

// The SRV records of a DNS reply, ordered by priority (lowest first), then by
// weight (highest first). A malformed reply, one with an error code or one
// without SRV answers gives none.
std::vector<LdcSrvTarget> LDC_ParseSrvReply(const std::uint8_t* msg, std::size_t size);

// Asks the resolver for the SRV records of `name` (such as
// "_ldap._tcp.example.org"). None when there is no answer.
std::vector<LdcSrvTarget> LDC_LookupSrv(const std::string& name);

}  // namespace plt
