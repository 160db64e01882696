/*
 * Backs the ingest pool's buffers with private anonymous mappings, zeroed and page-aligned by the
 * system.
 */
#include "store/pages.h"

#include <sys/mman.h>

namespace tarrow::store {

char* mapPages(size_t size) {
  // mmap fails with MAP_FAILED rather than null, so that is turned into null.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void unmapPages(char* p, size_t size) { ::munmap(p, size); }

}  // namespace tarrow::store
