// The process-wide directory of connected endpoints: a sorted list of names (compared without
// regard to letter case, duplicates refused) with the endpoint listed under each, and the
// single-writer/multi-reader lock that guards it. Names are known inside one process only.
//
// Thread-safety: Directory() and DirectoryLock() may be read by any thread; the list itself is
// read under DirectoryLock's read lock and changed under its write lock.
#pragma once

#include "itc/single_write_multi_read.h"
#include "rtl/string_list.h"

namespace orva::itc {

// Creates DirectoryCreationLock: at program start-up, before any endpoint exists. Endpoints call
// it too, so a program that forgets still works; calling it again does nothing.
void InitializeItc();

// Frees Directory, DirectoryLock and DirectoryCreationLock, in that order, at program end, after
// every endpoint is gone.
void FinalizeItc();

// Creates Directory and DirectoryLock when they do not exist yet, under DirectoryCreationLock.
void CreateItcDirectory();

// The list and its lock; null before the first endpoint and after FinalizeItc.
rtl::TStringList* Directory();
TSingleWriteMultiRead* DirectoryLock();

// Raises eItcException "Tarr ITC Error: Directory or its Semaphore is nil" when either is
// missing. Takes no lock.
void CheckDirectory();

}  // namespace orva::itc
