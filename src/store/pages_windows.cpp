#include "store/pages.h"

#include <windows.h>

namespace tarrow::store {

char* mapPages(size_t size) {
  return static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmapPages(char* p, size_t size) {
  (void)size;  // a release gives back the whole reservation
  ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace tarrow::store
