// Identifiers a host passes to the table operations. Any other HashToolID fails; any other
// HashID fails with ERR_UNKNOWN_HASH_ID and is listed under "XXXX".
#pragma once

constexpr int HASH_TOOL_ID_CAPI = 5;   // HashToolID: the only tool
constexpr int HASH_ID_SHA256 = 50256;  // SHA-256, 64 hex digits, listed under "S256"
constexpr int HASH_ID_SHA512 = 50512;  // SHA-512, 128 hex digits, listed under "XXXX"
constexpr int HASH_ID_G122 = 12256;    // listed under "G122", never has a digest
