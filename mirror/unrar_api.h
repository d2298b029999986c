// The few entry points of the UnRAR library (libunrar) that the index
// unpacker uses. Debian ships the shared library without a header, so the
// structures and constants of its documented C interface are declared here.
#pragma once

#include <cstdint>
#include <cwchar>

extern "C" {

using HANDLE = void*;

constexpr unsigned RAR_OM_EXTRACT = 1;
constexpr int RAR_SKIP = 0;
constexpr int RAR_EXTRACT = 2;

// The library's result codes.
constexpr int ERAR_SUCCESS = 0;
constexpr int ERAR_END_ARCHIVE = 10;
constexpr int ERAR_NO_MEMORY = 11;
constexpr int ERAR_BAD_DATA = 12;
constexpr int ERAR_BAD_ARCHIVE = 13;
constexpr int ERAR_UNKNOWN_FORMAT = 14;
constexpr int ERAR_EOPEN = 15;
constexpr int ERAR_ECREATE = 16;
constexpr int ERAR_ECLOSE = 17;
constexpr int ERAR_EREAD = 18;
constexpr int ERAR_EWRITE = 19;
constexpr int ERAR_SMALL_BUF = 20;
constexpr int ERAR_UNKNOWN = 21;
constexpr int ERAR_MISSING_PASSWORD = 22;
constexpr int ERAR_EREFERENCE = 23;
constexpr int ERAR_BAD_PASSWORD = 24;
constexpr int ERAR_LARGE_DICT = 25;

// Flags of an entry header: the entry is a directory.
constexpr unsigned RHDF_DIRECTORY = 0x20;

// The library lays its structures out packed, without padding: declared
// otherwise, every field after the first unaligned one would be read and
// written at the wrong place.
#pragma pack(push, 1)

// An entry's names hold 1,023 characters and a terminator.
constexpr unsigned kRarNameCapacity = 1024;
// Reserved words at the end of an entry header; kept zero.
constexpr unsigned kRarHeaderReservedWords = 988;

struct RARHeaderDataEx {
  char ArcName[kRarNameCapacity];
  wchar_t ArcNameW[kRarNameCapacity];
  char FileName[kRarNameCapacity];
  wchar_t FileNameW[kRarNameCapacity];
  unsigned Flags;
  unsigned PackSize;
  unsigned PackSizeHigh;
  unsigned UnpSize;
  unsigned UnpSizeHigh;
  unsigned HostOS;
  unsigned FileCRC;
  unsigned FileTime;
  unsigned UnpVer;
  unsigned Method;
  unsigned FileAttr;
  char* CmtBuf;
  unsigned CmtBufSize;
  unsigned CmtSize;
  unsigned CmtState;
  unsigned DictSize;  // KiB of history the entry's unpacking allocates
  unsigned HashType;
  char Hash[32];
  unsigned RedirType;
  wchar_t* RedirName;
  unsigned RedirNameSize;
  unsigned DirTarget;
  unsigned MtimeLow;
  unsigned MtimeHigh;
  unsigned CtimeLow;
  unsigned CtimeHigh;
  unsigned AtimeLow;
  unsigned AtimeHigh;
  unsigned Reserved[kRarHeaderReservedWords];
};

// Reserved words the library may grow into; kept zero.
constexpr unsigned kRarOpenReservedWords = 64;

struct RAROpenArchiveDataEx {
  char* ArcName;
  wchar_t* ArcNameW;
  unsigned OpenMode;
  unsigned OpenResult;
  char* CmtBuf;
  unsigned CmtBufSize;
  unsigned CmtSize;
  unsigned CmtState;
  unsigned Flags;
  void* Callback;
  intptr_t UserData;  // a pointer-sized word on both systems
  unsigned OpFlags;
  wchar_t* CmtBufW;
  unsigned Reserved[kRarOpenReservedWords];
};

#pragma pack(pop)

HANDLE RAROpenArchiveEx(RAROpenArchiveDataEx* data);
int RARReadHeaderEx(HANDLE archive, RARHeaderDataEx* header);
int RARProcessFile(HANDLE archive, int operation, char* dest_path, char* dest_name);
int RARCloseArchive(HANDLE archive);

}  // extern "C"
