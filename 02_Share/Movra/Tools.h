// The library's exported hash operations: one file's digest, and the encoded listing of a tree.
#pragma once

#include <string>

#include "InterfaceMovra.h"  // the identifier vocabulary, NDynArray, NUnvLog

// 0 when the digest was produced, 1 on failure with the reason in errno.
NEXPORT BOOL GetFileHash02(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID,
                           NUnvLog* log);
NEXPORT BOOL GetFileHash(char* HashStr, DWORD& cbHashStr, const wchar_t* fname, int HashID, int HashToolID);

// Writes the whole listing through HashStr->WriteData once. 0 when every selected file's digest
// was produced and the whole tree could be walked, 1 otherwise.
NEXPORT int GetDirFilesEncodeHash02(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID,
                                    NUnvLog* log);
NEXPORT int GetDirFilesEncodeHash(NDynArray* HashStr, const wchar_t* DirPath, int HashID, int HashToolID);

// 0 when fn ends with ext, 1 otherwise.
NEXPORT BOOL FindExt(const std::string& fn, const char* ext);
