#include "itc/single_write_multi_read.h"

namespace orva::itc {

using namespace win32;

TSingleWriteMultiRead::TSingleWriteMultiRead()
    : WriteSemaphore(CreateSemaphore(nullptr, 1, 1, nullptr)),
      EntryEvent(CreateEvent(nullptr, FALSE, TRUE, nullptr)) {
  InitializeCriticalSection(&Lock);
}

TSingleWriteMultiRead::~TSingleWriteMultiRead() { DeleteCriticalSection(&Lock); }

void TSingleWriteMultiRead::BeginRead() {
  WaitForSingleObject(EntryEvent.get(), INFINITE);
  {
    CriticalSectionGuard guard(Lock);
    // The first reader takes the semaphore for all readers. Nothing here can raise, so the door
    // is always opened again below.
    if (ReaderCount_ == 0) WaitForSingleObject(WriteSemaphore.get(), INFINITE);
    ++ReaderCount_;
  }
  SetEvent(EntryEvent.get());
}

void TSingleWriteMultiRead::EndRead() {
  CriticalSectionGuard guard(Lock);
  --ReaderCount_;
  if (ReaderCount_ <= 0) {
    ReleaseSemaphore(WriteSemaphore.get(), 1, nullptr);
    ReaderCount_ = 0;
  }
}

void TSingleWriteMultiRead::BeginWrite() {
  // The door stays closed until EndWrite: later readers and writers wait at it.
  WaitForSingleObject(EntryEvent.get(), INFINITE);
  WaitForSingleObject(WriteSemaphore.get(), INFINITE);
}

void TSingleWriteMultiRead::EndWrite() {
  ReleaseSemaphore(WriteSemaphore.get(), 1, nullptr);
  SetEvent(EntryEvent.get());
}

int TSingleWriteMultiRead::ReaderCount() {
  CriticalSectionGuard guard(Lock);
  return ReaderCount_;
}

}  // namespace orva::itc
