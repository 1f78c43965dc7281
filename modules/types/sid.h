// sid.h: security identifiers (type TYP_SID 0x280A): the binary layout, the
// two text forms and the conversions between identifiers and account names.
//
// A SID value has the Windows layout, stored as it stands:
//   0  u8      revision (1)
//   1  u8      number of sub-authorities n
//   2  6 bytes identifier authority, big-endian
//   8  4 x n   sub-authorities, u32 little-endian
// Its size is 8 + 4n, at most SID_MAX_SIZE; a first byte 0 is the empty SID,
// which evaluating writes as 8 zero bytes.
//
// Text forms: the standard form "S-1-5-32-544" (revision 1, n <= 30 and an
// authority below 2^32), otherwise the raw form "*" + every byte as two
// upper-case hexadecimal digits + "*". The empty SID is the empty text.
//
// Accounts: this system's accounts are Unix users and groups, identified by
// the convention S-1-22-1-uid (users) and S-1-22-2-gid (groups), looked up in
// the system's user and group databases.
#pragma once

#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

constexpr u32 SID_MAX_SIZE = 128;
constexpr u32 SID_HEADER_SIZE = 8;
constexpr u32 SID_TEXT_MAX = 200;  // longest SID text that the account helpers read

// Codes.
constexpr ErrorCode SID_ERR_OUT_SMALL = 0x1290078;        // output cannot hold the SID
constexpr ErrorCode SID_ERR_NOT_EVALUABLE = 0x5290070;    // not a SID text
constexpr ErrorCode SID_ERR_OUTPUT_OVERFLOW = 0x12A0004;  // formatted text does not fit

// n x 4 + 8 for a SID, -1 for null.
i32 SID_Size(const void* sid);

// Writes the SID's text form into out. An output below 7 bytes, or a text that
// does not fit, raises SID_ERR_OUTPUT_OVERFLOW. Null gives "**". At most
// valueSize bytes of the value are read (0: SID_Size, capped at SID_MAX_SIZE);
// a value claiming more sub-authorities than that is written in raw form over
// the bytes it has. Returns the text's length.
u32 SID_ToText(char* out, u32 outSize, const void* sid, u32 valueSize = 0);

// Evaluates either text form into out (the evaluate method's call form).
// Raw form: hexadecimal pairs up to a closing "*"; the bytes must make a whole
// SID (8 + 4 x byte 1 bytes, at most SID_MAX_SIZE). Standard form: the output
// must hold 8 bytes, and 16 plus 4 for each sub-authority read so far. An
// empty text and "**" give the empty SID, for which the output must hold 8
// bytes. *position grows by the characters read (on error: up to the fault).
// Codes `catches` holds are returned, others raised with %3 the output size,
// %5 the type, %10 the text and %11 the position.
ErrorCode SID_FromText(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                       u32* position, const CatchList* catches);

// The account's name ("domain\name", or just the name when there is no
// domain), cut to outSize - 1; the SID's text form when there is no account.
void SID_AccountName(char* out, u32 outSize, const void* sid);

// Evaluates the text (at most SID_TEXT_MAX bytes of SID) and gives its
// account name; a text that is no SID raises.
void SID_AccountNameOfText(char* out, u32 outSize, const char* sidText);

// The SID of an account (leading blanks skipped): 1 and *size set to the
// SID's size when found; otherwise the *size bytes of out are zeroed and 0
// returned (also when out is smaller than the SID, *size then giving the size
// needed). An empty name is not found.
u32 SID_FromAccountName(void* out, u32* size, const char* name);

// The account's SID in text form; an empty text and 0 when not found.
u32 SID_TextOfAccountName(char* out, u32 outSize, const char* name);

// 1 when the system offers account lookups.
u32 SID_Available();

}  // namespace rt
