#include "itc/single_write_multi_read.h"

namespace orva::itc {

using namespace win32;

TSingleWriteMultiRead::TSingleWriteMultiRead()
    : WriteSemaphore(CreateSemaphore(nullptr, 1, 1, nullptr)),
      EntryEvent(CreateEvent(nullptr, FALSE, TRUE, nullptr)) {
  InitializeCriticalSection(&Lock);
}

TSingleWriteMultiRead::~TSingleWriteMultiRead() {
  DeleteCriticalSection(&Lock);
  CloseHandle(WriteSemaphore);
  CloseHandle(EntryEvent);
}

void TSingleWriteMultiRead::BeginRead() {
  WaitForSingleObject(EntryEvent, INFINITE);
  EnterCriticalSection(&Lock);
  // The first reader takes the semaphore for all readers. Nothing here can raise, so the door
  // is always opened again below.
  if (ReaderCount_ == 0) WaitForSingleObject(WriteSemaphore, INFINITE);
  ++ReaderCount_;
  LeaveCriticalSection(&Lock);
  SetEvent(EntryEvent);
}

void TSingleWriteMultiRead::EndRead() {
  EnterCriticalSection(&Lock);
  --ReaderCount_;
  if (ReaderCount_ <= 0) {
    ReleaseSemaphore(WriteSemaphore, 1, nullptr);
    ReaderCount_ = 0;
  }
  LeaveCriticalSection(&Lock);
}

void TSingleWriteMultiRead::BeginWrite() {
  // The door stays closed until EndWrite: later readers and writers wait at it.
  WaitForSingleObject(EntryEvent, INFINITE);
  WaitForSingleObject(WriteSemaphore, INFINITE);
}

void TSingleWriteMultiRead::EndWrite() {
  ReleaseSemaphore(WriteSemaphore, 1, nullptr);
  SetEvent(EntryEvent);
}

int TSingleWriteMultiRead::ReaderCount() {
  EnterCriticalSection(&Lock);
  int count = ReaderCount_;
  LeaveCriticalSection(&Lock);
  return count;
}

}  // namespace orva::itc
