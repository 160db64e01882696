// The machine's own interface addresses, for the certificate's IP names.

#include "os/host.h"
#include "tlsutil/tlsutil.h"

namespace tarrow::tlsutil {

std::vector<std::string> localIPs() { return os::interfaceAddresses(); }

}  // namespace tarrow::tlsutil
