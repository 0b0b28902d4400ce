/* The directory API: libdapi.so, the C interface to the mail server's directory that installers
 * load at run time (dlopen, then dlsym by the names below).
 *
 * It offers the batch export of objects to a comma-separated file, the batch import of
 * TAB-separated import files, and sessions that write one object at a time. Every call reads
 * directory.db in the machine folder ($ORVA_MACHINE, default /var/lib/orva). A server name given
 * in a parameter block must be a server of this directory (its Computer objects, or this machine's
 * name); null means this machine. Any other name, and a machine without a directory, fail with
 * RPC_S_SERVER_UNAVAILABLE (1722).
 *
 * The parameter blocks keep their fields in the order the directory API has always had; pointers
 * and handles have their native size, so on a 64-bit system the blocks are larger than the
 * 32-bit ones. Reserved fields stand where the 32-bit blocks had bytes that an installer leaves
 * zero; they must be zero (null). Flags are accepted and not interpreted: every call behaves as
 * described here.
 *
 * Texts are 8-bit text in the machine's code page. A text value is the first `size` bytes of its
 * data, or fewer when a NUL comes first (a size that counts the NUL is fine); size 0 means "up to
 * the NUL".
 *
 * Error codes are Windows codes: 87 ERROR_INVALID_PARAMETER for a malformed block, 13
 * ERROR_INVALID_DATA for a malformed line or value, 183 ERROR_ALREADY_EXISTS when an object to be
 * created exists, 1168 ERROR_NOT_FOUND when an object to be changed (or a new object's container)
 * is missing, 5 ERROR_ACCESS_DENIED for a directory this process may not change, and the code of
 * the failed file operation for the export and import files.
 *
 * All calls are thread-safe; a session belongs to the thread that uses it.
 */
#ifndef ORVA_EXCHANGE_DAPI_DAPI_H
#define ORVA_EXCHANGE_DAPI_DAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DAPI_EXPORT __attribute__((visibility("default")))
#else
#define DAPI_EXPORT
#endif

/* The library's file name; the entry points are found by their function names. */
#define DAPI_LIBRARY_NAME "libdapi.so"

#define DAPI_SIGNATURE 0x46414400u

/* Value types. */
#define DAPI_STRING8 1u /* 8-bit text: value.pszA, size its length in bytes */
#define DAPI_BINARY 3u  /* bytes: value.lpBinary, size their count */
#define DAPI_BOOL 5u    /* boolean: value.bValue 0 or 1, size 1 */

/* List forms (DAPI_ENTRY.ulEvalTag). */
#define DAPI_VALUE_LIST 0u /* the values of the attributes */
#define DAPI_TEXT_NAMES 1u /* the attributes' names, as DAPI_STRING8 values */

/* DAPIWrite's modes (its flags). The object is named by its Obj-Class and its Directory Name (or
 * Common-Name) inside the session's container. The text "~del" as a value clears the attribute. */
#define DAPI_WRITE_CREATE 0x20000000u /* refused when the object exists */
#define DAPI_WRITE_UPDATE 0x30000000u /* modifies the object, creating it when it is absent */
#define DAPI_WRITE_DELETE 0x40000000u /* refused when the object is missing */
#define DAPI_WRITE_MODE_MASK 0xF0000000u

#define DAPI_CLEAR_VALUE "~del"

typedef union DAPI_DATA {
  const char* pszA;
  const unsigned char* lpBinary;
  intptr_t bValue;
} DAPI_DATA;

/* One value of an attribute; further values of the same attribute hang on pNextValue. */
typedef struct ATT_VALUE {
  uint32_t DapiType;
  DAPI_DATA Value;
  uint32_t size;
  struct ATT_VALUE* pNextValue;
} ATT_VALUE;

/* A list of attributes: unAttributes elements at rgEntryValues, followed by one all-zero one. */
typedef struct DAPI_ENTRY {
  uint32_t unAttributes;
  uint32_t ulEvalTag;
  ATT_VALUE* rgEntryValues;
} DAPI_ENTRY;

/* An error report: the Windows code and a line that names the object and the reason. A chain
 * of them is freed at once with DAPIFreeMemory. */
typedef struct DAPI_EVENT {
  uint32_t dwDAPIError;
  char* pszMessage;
  struct DAPI_EVENT* pNextEvent;
} DAPI_EVENT;

/* BatchExport's block: every object of the listed classes at or below the base point, the
 * listed attributes of each, to a comma-separated file: one header line of the attribute names,
 * then one line per object, oldest first, each line ended by LF. A value that holds a separator,
 * the quote, CR or LF is written in quotes (a quote inside doubled); several values of one
 * attribute are joined by the multi-value separator; booleans are 1 or 0, binary values hex.
 * The file is created owner-only, or emptied when it is there. */
typedef struct BEXPORT_PARMS {
  uint32_t dwDAPISignature;
  uint32_t dwFlags;
  void* pReserved1;
  const char* pszExportFile;
  void* pReserved2;
  const char* pszDSAName;   /* null: the directory of this machine */
  const char* pszBasePoint; /* null or "": the whole directory */
  char chColSep;            /* 0: ',' */
  char chQuote;             /* 0: '"' */
  char chMVSep;             /* 0: '%' */
  void* pReserved3[15];
  DAPI_ENTRY* pAttributes; /* DAPI_TEXT_NAMES; null: Obj-Class and Obj-Dist-Name */
  void* pReserved4;
  const char* const* rgpszClasses; /* null-terminated; null: every class */
  void* pReserved5[2];
} BEXPORT_PARMS;

/* BatchImport's block. The file: a header line of attribute names, then one line per object,
 * lines ended by CR LF or LF (the last may have none), fields separated by the column separator.
 * Obj-Class names the class, Common-Name (or Directory Name) the object inside the base point,
 * Mode says what to do: Create, Modify (the object must exist), Delete, or empty for modify or
 * create. A field in quotes is taken as it is; outside quotes the multi-value separator divides
 * values. An empty field leaves its attribute as it is; "~del" clears it. Each line is one
 * change; a failed line does not stop the next ones. */
typedef struct BIMPORT_PARMS {
  uint32_t dwDAPISignature;
  uint32_t dwFlags;
  const char* pszImportFile;
  const char* pszDSAName;   /* null: the directory of this machine */
  const char* pszBasePoint; /* the container of the file's objects */
  char chColSep;            /* 0: TAB */
  char chQuote;             /* 0: '"' */
  char chMVSep;             /* 0: '%' */
} BIMPORT_PARMS;

/* DAPIStart's block: the session writes into pszBasePoint + pszContainer, which must exist. */
typedef struct DAPI_PARMS {
  uint32_t dwDAPISignature;
  uint32_t dwFlags;
  const char* pszDSAName; /* null: the directory of this machine */
  const char* pszBasePoint;
  const char* pszContainer; /* null or "": the base point itself */
  void* pReserved[3];
} DAPI_PARMS;

typedef struct DAPI_SESSION* DAPI_HANDLE;

/* 0 on success, else the Windows code of the failure. */
DAPI_EXPORT uint32_t BatchExport(const BEXPORT_PARMS* parms);
/* 0 when every line was imported, else the Windows code of the first failure. */
DAPI_EXPORT uint32_t BatchImport(const BIMPORT_PARMS* parms);

/* Null on success (*session is then open), else an error report. */
DAPI_EXPORT DAPI_EVENT* DAPIStart(DAPI_HANDLE* session, const DAPI_PARMS* parms);
/* One change of one object (mode in flags). pAttributes lists the names (DAPI_TEXT_NAMES),
 * pValues their values (DAPI_VALUE_LIST), element by element. Null on success, else an error
 * report. *change_number gets the change's number; *account and *password (no account is made)
 * get null. Each output place may be null. */
DAPI_EXPORT DAPI_EVENT* DAPIWrite(DAPI_HANDLE session, uint32_t flags,
                                  const DAPI_ENTRY* pAttributes, const DAPI_ENTRY* pValues,
                                  uint32_t* change_number, void** account, char** password);
/* Ends the session and sets *session to null. */
DAPI_EXPORT void DAPIEnd(DAPI_HANDLE* session);
/* Frees an error report chain. */
DAPI_EXPORT void DAPIFreeMemory(void* memory);

/* The entry points' types, for callers that load the library. */
typedef uint32_t (*BatchExportFunction)(const BEXPORT_PARMS*);
typedef uint32_t (*BatchImportFunction)(const BIMPORT_PARMS*);
typedef DAPI_EVENT* (*DAPIStartFunction)(DAPI_HANDLE*, const DAPI_PARMS*);
typedef DAPI_EVENT* (*DAPIWriteFunction)(DAPI_HANDLE, uint32_t, const DAPI_ENTRY*,
                                         const DAPI_ENTRY*, uint32_t*, void**, char**);
typedef void (*DAPIEndFunction)(DAPI_HANDLE*);
typedef void (*DAPIFreeMemoryFunction)(void*);

#ifdef __cplusplus
} /* extern "C" */

/* On a 32-bit system the export block has the 32-bit layout byte for byte. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#include <cstddef>
static_assert(offsetof(BEXPORT_PARMS, pszExportFile) == 12);
static_assert(offsetof(BEXPORT_PARMS, pszDSAName) == 20);
static_assert(offsetof(BEXPORT_PARMS, pszBasePoint) == 24);
static_assert(offsetof(BEXPORT_PARMS, pAttributes) == 92);
static_assert(offsetof(BEXPORT_PARMS, rgpszClasses) == 100);
static_assert(sizeof(BEXPORT_PARMS) == 112);
static_assert(sizeof(DAPI_PARMS) == 32);
static_assert(sizeof(ATT_VALUE) == 16 && sizeof(DAPI_ENTRY) == 12);
#endif
#endif

#endif /* ORVA_EXCHANGE_DAPI_DAPI_H */
