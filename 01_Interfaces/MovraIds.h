/* Identifiers a host passes to the library, and the names of its entry points. C11 as well as
 * C++: hosts in C and other languages take the NMOVRA_ macros. Any other HashToolID fails; any
 * other HashID fails with ERR_UNKNOWN_HASH_ID and is listed under "XXXX". */
#pragma once

#define NMOVRA_HASH_TOOL_ID_CAPI 5  /* HashToolID: the only tool */
#define NMOVRA_HASH_ID_SHA256 50256 /* SHA-256, 64 hex digits, listed under "S256" */
#define NMOVRA_HASH_ID_SHA512 50512 /* SHA-512, 128 hex digits, listed under "XXXX" */
#define NMOVRA_HASH_ID_G122 12256   /* listed under "G122", never has a digest */

/* The entry that hands out the function table (InterfaceMovra.h), and the version entry. */
#define NMOVRA_ENTRY_NAME "NJR5s54fgU0sGF77F1"
#define NMOVRA_VERSION_ENTRY_NAME "GetVersion"

#ifdef __cplusplus
constexpr int HASH_TOOL_ID_CAPI = NMOVRA_HASH_TOOL_ID_CAPI;
constexpr int HASH_ID_SHA256 = NMOVRA_HASH_ID_SHA256;
constexpr int HASH_ID_SHA512 = NMOVRA_HASH_ID_SHA512;
constexpr int HASH_ID_G122 = NMOVRA_HASH_ID_G122;
#endif
