// Driver packs: the drivers map and drivers.json.

#include "store/store.h"

namespace tarrow::store {

// No driver packs are kept yet; drivers.json is left as it is.
Error Store::loadDrivers() { return {}; }

}  // namespace tarrow::store
