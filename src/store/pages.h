// Memory straight from the system, in whole pages: the ingest pool's buffers. Pages
// given back leave the process at once, so that memory a burst of uploads took does
// not stay with it, and they come page-aligned, as direct writes need.
#pragma once

#include <cstddef>

namespace tarrow::store {

// `size` bytes of fresh zeroed pages, or null when the system has none.
char* mapPages(size_t size);
// Gives back what mapPages returned, with the same size.
void unmapPages(char* p, size_t size);

}  // namespace tarrow::store
