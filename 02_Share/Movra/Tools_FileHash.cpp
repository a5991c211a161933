// One file's digest by tool and digest identifiers.
#include <cerrno>
#include <stdexcept>

#include "Tools.h"
#include "ToolsCapi.h"

namespace {

DWORD EngineDigest(ALG_ID algid, char* HashStr, DWORD& cbHashStr, const wchar_t* fname) {
    try {
        return NCapiGenFileHash(PROV_RSA_AES, algid, fname, reinterpret_cast<BYTE*>(HashStr), &cbHashStr);
    } catch (const std::range_error&) {
        // The name holds a character with no UTF-8 form: nothing was opened.
        return EILSEQ;
    }
}

}  // namespace

BOOL GetFileHash02(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID,
                   NUnvLog* log) {
    if (HashToolID != HASH_TOOL_ID_CAPI) {
        if (log != nullptr)
            log->add(NLogLevel::wrng, "GetFileHash02", ".sct", L"Unknown Hash ToolsId: %d", HashToolID);
        return 1;
    }
    DWORD code;
    switch (HashID) {
        case HASH_ID_SHA256:
            code = EngineDigest(CALG_SHA_256, HashStr, cbHashStr, fname);
            break;
        case HASH_ID_SHA512:
            code = EngineDigest(CALG_SHA_512, HashStr, cbHashStr, fname);
            break;
        default:
            code = ERR_UNKNOWN_HASH_ID;
            if (log != nullptr) log->add(NLogLevel::wrng, "GetFileHash02", ".sct", L"Unknown HashId: %d", HashID);
            break;
    }
    if (code == 0) return 0;
    errno = static_cast<int>(code);  // all 32 bits, so engine codes read as negative numbers
    return 1;
}

BOOL GetFileHash(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID) {
    return GetFileHash02(HashStr, cbHashStr, fname, HashID, HashToolID, nullptr);
}
