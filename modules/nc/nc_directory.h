// nc_directory.h: database servers published in the directory.
//
// A server is published as an entry of the class ADS_SERVER_CLASS with its
// GUID (objectGUID, 16 bytes), its DNS name (serviceDNSName), its binding
// information (serviceBindingInformation: the net type first, then an
// optional second value) and a state (serverState). The server connection
// (nc_server.h) keeps the GUID of a server it was opened by and asks here,
// on resume, where that server is now; ADS_EnumServers lists every published
// server.
//
// Every value read from the directory is bounded by its field: a value that
// does not fit (the distinguished name and the domain apart, which are cut)
// raises the conversion error, and a lookup that meets one reports "not
// found". Texts are converted from the directory's UTF-8 into OEM.
#pragma once

#include "nc/nc_adslib.h"

namespace rt {

struct ServerRecord {
  char guid[39];  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  char cn[100];
  char dnsName[250];    // serviceDNSName: what a channel is opened to
  char dnsDomain[250];  // the DC= components of the DN, joined by "."
  char binding1[20];    // first serviceBindingInformation value: the net type
  char binding2[8];     // second value
  char dn[250];         // the entry's DN, cut to 249 characters
  u32 serverState;      // 1 unless the entry's serverState is 0
};

constexpr const char* ADS_SERVER_CLASS = "quorvale-ServiceConnectionPoint";
// The attributes read from a server entry.
extern const char* const ADS_SERVER_ATTRIBUTES[9];  // eight names and a null
// The DNS name of the leading pseudo entry of ADS_EnumServers.
constexpr TextId ADS_TXT_LIST_CAPTION = 0x8E0001;

// ---- pure helpers --------------------------------------------------------------------------

// The registry text of a 16-byte GUID value (the first three groups
// little-endian), 38 characters and a terminator.
void ADS_GuidToText(const u8 bytes[16], char text[39]);
// The 16 bytes of a GUID text in registry form (braces required, hex digits
// of either case); false for any other text.
bool ADS_GuidFromText(const char* text, u8 bytes[16]);
// The "<GUID=...>" base of a GUID text: its characters between the braces.
// A text that is not a GUID in registry form gives "".
std::string ADS_GuidBase(const char* text);
// The search filter of a server entry with that GUID value.
std::string ADS_GuidFilter(const u8 bytes[16]);
// The DNS domain of a distinguished name: the values of its "DC=" components
// (in any letter case, as LDAP names attributes) joined by "."; "" when it
// has none. Commas are not taken as escaped.
std::string ADS_DomainOfDn(std::string_view dn);

// One attribute of an entry: its name and its values (a null-terminated
// array, as the library hands them out).
struct AdsAttribute {
  const char* name;
  berval* const* values;
};
// Fills the record from the attributes (names compared ignoring letter case,
// as LDAP does): serverState set to 1 first; other fields only from the
// attributes there are. Raises CP_ERR_BUFFER for a value over its field and
// ADS_ERR_ATTRIBUTE for an objectGUID that is not 16 bytes.
void ADS_FillServerRecord(const AdsAttribute* attrs, u32 count, ServerRecord* record);
// Clears the record: texts empty, serverState 1.
void ADS_ClearServerRecord(ServerRecord* record);

// ---- the directory --------------------------------------------------------------------------

// Connects to the Global Catalog (or the directory) and binds; raises
// ADS_ERR_CATALOG (no URI answered) or ADS_ERR_BIND.
void ADS_BindGlobalCatalog(AdsDirectory& dir);
// Connects to the directory and makes `base` the base of the entry with that
// GUID: "<GUID=...>" where the directory takes it, else the entry found by
// its objectGUID below the search base ("" when none is). Raises ADS_ERR_BIND.
void ADS_BindByGuid(AdsDirectory& dir, const char* guid, std::string& base);
// Reads the entry at `base` into the record: the failure of the search
// without raising (errors of the fill are raised).
i32 ADS_ReadServerByDn(AdsDirectory& dir, const std::string& base, ServerRecord* record);

// 1 when the server entry of the GUID was read into the record, else 0
// (never raises, shows nothing).
int ADS_FindServerByGuid(const char* guid, ServerRecord* record);
// E_FAIL when the directory cannot be used; else 1 when this call is the only
// use of the library, 0 when others are open. The first successful proof
// (a bind of the Global Catalog, in a try region of report mode `mode`) is
// not repeated in the process.
i32 ADS_CheckAccess(i32 mode);
// Hands the callback the pseudo entry, then one record per server entry (an
// entry with a value over its field is left out); 1 when the directory was
// usable, 0 when not. Bind errors reach the caller.
using AdsServerCallback = void (*)(void* context, ServerRecord* record);
int ADS_EnumServers(void* context, AdsServerCallback callback);

}  // namespace rt
