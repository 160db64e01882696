// Deployment profiles: the profiles map and profiles.json.

#include "store/store.h"

namespace tarrow::store {

// No deployment profiles are kept yet; profiles.json is left as it is.
Error Store::loadProfiles() { return {}; }

}  // namespace tarrow::store
