// nc_adslib.h: the directory service's library, its guarded calls, its error
// texts and the holders of what it hands out.
//
// The directory is reached over LDAP through OpenLDAP's client library,
// loaded at run time (platform/ldap_client.h) on the first use and dropped
// when the last use ends, so that the driver also runs where the library is
// missing. Every call into it goes through ADS_Guarded, which opens a use
// for the call and answers with the caller's failure result when the
// library is not usable.
//
// Availability: untried (-1) until the first use, unavailable (0) when the
// library or one of its entry points is missing or no directory is
// configured (no URI setting, no URI in the system's LDAP configuration and
// no DNS domain for SRV records), available (1) otherwise. An unavailable
// state is not tried again, unless ADS_Configure is given other settings.
//
// Results are HRESULT-shaped i32 values: 0 success, 1 (ADS_S_FALSE) nothing
// more, negative failures. A failing LDAP result code rc becomes
// ADS_FromLdap(rc), whose text (ADS_ErrorText) is the library's own.
//
// The holders keep LDAP handles, messages, values, BER elements and library
// memory on OwnedObject, so that a runtime error unwinding through them
// releases what they hold.
//
// Process-wide state, unguarded: calls must not overlap (the driver
// serialises its calls).
#pragma once

#include <ldap.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/ldap_client.h"
#include "rt/cpp_bridge.h"
#include "rt/rt_base.h"

namespace rt {

// ---- results and codes -------------------------------------------------------------------

constexpr i32 ADS_S_OK = 0;
constexpr i32 ADS_S_FALSE = 1;
constexpr i32 ADS_E_FAIL = static_cast<i32>(0x80004005);
// The facility of failures that carry an LDAP result code in their low 16 bits.
constexpr u32 ADS_FACILITY_LDAP = 0x00720000;
constexpr u32 ADS_FACILITY_MASK = 0x1FFF0000;

// 0 for LDAP_SUCCESS, else the failure of the result code.
i32 ADS_FromLdap(int rc);

// The directory module's errors (module ADS_MODULE, rt/err.h; raised with
// ERR_RaiseArgs and Text arguments).
constexpr ErrorCode ADS_ERR_ATTRIBUTE = 0x58E0002;   // %1 error text
constexpr ErrorCode ADS_ERR_BIND = 0x58E0003;        // %1 path or URI, %2 error text
constexpr ErrorCode ADS_ERR_CATALOG = 0x58E0004;     // %1 error text
constexpr ErrorCode ADS_ERR_NO_CATALOG = 0x58E0005;  // none

constexpr u32 ADS_TEXT_BUFFER = 1000;  // the process-wide error and path texts

// ---- where the directory is and how to bind ------------------------------------------------

struct AdsSettings {
  std::string uri;        // ldap:// or ldaps:// URIs, blank-separated; "" to find one
  std::string base;       // where servers are searched; "" from the directory's rootDSE
  std::string bindDn;     // simple bind with this DN and the password; "" anonymous
  std::string password;   // never logged
  std::string saslMech;   // a SASL mechanism (such as EXTERNAL) instead of a simple bind
  bool startTls = false;  // StartTLS on an ldap:// connection (certificates checked)
  std::string domain;     // DNS domain of the SRV records; "" the host's
  bool dnsLookup = true;  // SRV records are asked at all
  u32 timeoutS = 10;      // connect and search time limit
  std::string library = plt::LDC_LIBRARY;
};

// Installs the settings; other settings than the current ones make the
// availability untried again (once no use is open) and the directory
// unverified. The old password is wiped.
void ADS_Configure(const AdsSettings& settings);
const AdsSettings& ADS_Settings();
// Makes the directory-verified flag of ADS_CheckAccess (nc_directory.h)
// unchecked again; ADS_Configure does so for other settings.
void ADS_ResetVerified();

// The URIs to try, in order: the setting, else the system's LDAP
// configuration, else one ldap:// URI per SRV record of the domain
// ("_gc._tcp" for a Global Catalog, "_ldap._tcp" otherwise). Opens a use
// of the library (inside a try region).
std::vector<std::string> ADS_DirectoryUris(bool globalCatalog);

// ---- library uses ------------------------------------------------------------------------

void ADS_LibraryAcquire();
void ADS_LibraryRelease();
// Drops the library; 1 (a release cannot fail here).
int ADS_LibraryUnload();
i32 ADS_LibraryUses();
i32 ADS_LibraryState();  // -1 untried, 0 unavailable, 1 available
// Why the last load made the state unavailable ("" otherwise).
const std::string& ADS_LibraryFailure();
// The entry points while a use is open and the library is available, else null.
const plt::LdcApi* ADS_Api();

// One use of the library for the object's life.
class AdsLibraryUse {
 public:
  AdsLibraryUse() { ADS_LibraryAcquire(); }
  AdsLibraryUse(const AdsLibraryUse&) = delete;
  AdsLibraryUse& operator=(const AdsLibraryUse&) = delete;
  virtual ~AdsLibraryUse() { close(); }
  // Ends the use now (once).
  void close() {
    if (open_) ADS_LibraryRelease();
    open_ = false;
  }

 private:
  bool open_ = true;
};

// A use that an error unwinding through the innermost try region ends too.
class AdsLibraryScope : public AdsLibraryUse, public OwnedObject {
 public:
  ~AdsLibraryScope() override { CPP_OwnedDestroy(this); }
  void release() override {
    if (!alive()) return;
    close();
    OwnedObject::release();
  }
};

// A guarded call: `call(api)` inside a use when the library is available,
// else `unavailable`.
template <class R, class F>
R ADS_Guarded(R unavailable, F&& call) {
  AdsLibraryScope scope;
  const plt::LdcApi* api = ADS_Api();
  return api ? call(*api) : unavailable;
}

// ---- texts --------------------------------------------------------------------------------

// The text of a failure, in the process-wide error-text buffer: the LDAP
// library's text for a result code, the system's text of an error number for
// the facilities 0 and 7, else "0x" + the lower-case hexadecimal code + "\n".
const char* ADS_ErrorText(i32 result);

// UTF-8 (the directory's texts) into the runtime's OEM code page; characters
// without an image become '?'. Any length.
std::string ADS_Utf8ToOemString(std::string_view utf8);
// The same into a field of `size` bytes (terminator included); raises the
// conversion error CP_ERR_BUFFER when the text does not fit.
void ADS_Utf8ToOem(std::string_view utf8, char* out, u32 size);
// An OEM text as UTF-8.
std::string ADS_OemToUtf8(std::string_view oem);
// The OEM form of a UTF-8 path or name in the process-wide path-text buffer
// (at most 999 characters).
const char* ADS_PathText(std::string_view utf8);

// Raises ADS_ERR_BIND with the path and the failure's text.
[[noreturn]] void ADS_RaiseBind(std::string_view path, i32 result);
// Raises ADS_ERR_ATTRIBUTE or ADS_ERR_CATALOG with the failure's text.
[[noreturn]] void ADS_RaiseWithText(ErrorCode code, i32 result);

// ---- holders -------------------------------------------------------------------------------

// Holds one value that `Free` releases (through a guarded call) at the end of
// the holder's life or when an error unwinds through its try region.
template <class T, void (*Free)(T)>
class AdsHolder : public OwnedObject {
 public:
  AdsHolder() = default;
  explicit AdsHolder(T value) : value_(value) {}
  AdsHolder(const AdsHolder&) = delete;
  AdsHolder& operator=(const AdsHolder&) = delete;
  ~AdsHolder() override { CPP_OwnedDestroy(this); }
  void release() override {
    if (!alive()) return;
    reset();
    OwnedObject::release();
  }
  // Frees what is held and takes `value`.
  void reset(T value = T{}) {
    if (value_) Free(value_);
    value_ = value;
  }
  T get() const { return value_; }
  T* out() {
    reset();
    return &value_;
  }

 private:
  T value_{};
};

void ADS_FreeHandle(LDAP* ld);
void ADS_FreeMessage(LDAPMessage* msg);
void ADS_FreeValues(berval** values);
void ADS_FreeBer(BerElement* ber);
void ADS_FreeMem(char* mem);

using AdsHandleHolder = AdsHolder<LDAP*, ADS_FreeHandle>;
using AdsMessageHolder = AdsHolder<LDAPMessage*, ADS_FreeMessage>;
using AdsValuesHolder = AdsHolder<berval**, ADS_FreeValues>;
using AdsBerHolder = AdsHolder<BerElement*, ADS_FreeBer>;
using AdsMemHolder = AdsHolder<char*, ADS_FreeMem>;

// ---- bind operations -------------------------------------------------------------------------

// An open, bound connection to the directory and what its rootDSE says.
struct AdsDirectory {
  AdsHandleHolder ld;
  std::string uri;        // the URI that answered
  std::string base;       // the search base (the setting, or from the rootDSE)
  bool guidBase = false;  // the directory takes "<GUID=...>" as a base
  std::string schemaDn;   // the schema's entry ("" when the rootDSE names none)
};

// Connects to the first of `uris` that binds (settings: TLS, bind kind,
// time limits) and reads its rootDSE; raises ADS_ERR_BIND with the last URI
// tried and its failure's text when none binds (E_FAIL with no URIs).
void ADS_Connect(AdsDirectory& dir, const std::vector<std::string>& uris);
// The rootDSE of a server: `server` (a host or host:port) when given and not
// empty, else the located directory.
void ADS_BindRootDse(AdsDirectory& dir, const char* server);
// The schema of a server (as ADS_BindRootDse): the entry the rootDSE names
// (schemaNamingContext, else subschemaSubentry) into `schemaBase`; raises
// ADS_ERR_ATTRIBUTE when it names none.
void ADS_BindSchema(AdsDirectory& dir, const char* server, std::string& schemaBase);
// The URI ADS_BindRootDse uses for a named server.
std::string ADS_ServerUri(const char* server);

// A search below `base`, bounded by the settings' time limit; the result
// code's failure (ADS_S_OK for success, also for a partial result that
// reached a size limit).
i32 ADS_Search(AdsDirectory& dir, const std::string& base, int scope, const std::string& filter,
               const char* const* attrs, int sizeLimit, AdsMessageHolder& out);

}  // namespace rt
