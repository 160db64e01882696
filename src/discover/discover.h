// The LAN discovery responder. Clients find servers on the local network by sending
// the probe datagram to UDP port kPort; every server that receives it answers the
// sender with its DiscoveryReply as compact JSON (the product, the server name, the
// version, the port of the HTTPS API and the certificate fingerprint to pin).
//
// Thread-safety: Serve owns its socket and shares nothing; run it on a thread of its
// own, as many times in sequence as needed (only one can hold the port at a time).
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarrow::discover {

// The UDP port the responder listens on, on all local IPv4 addresses.
constexpr int kPort = 8968;

// The probe: exactly these bytes, nothing before or after.
constexpr std::string_view kProbe = "OSTREVAINE_DISCOVER_V1";

// The receive buffer; a datagram that does not fit is never a probe.
constexpr size_t kBufferSize = 512;

// Answers probes until `stop` is requested or the socket fails. The reply is encoded
// once from the arguments and sent from the listening socket to the sender's address
// and port; anything that is not exactly the probe is ignored without a reply, and a
// failed send is not retried. Returns the empty error after a stop request, "discover:
// cannot listen on udp/8968: <cause>" when the port cannot be bound (at once), and the
// receive error when the socket fails.
Error Serve(std::stop_token stop, const std::string& product, const std::string& name,
            const std::string& version, int apiPort, const std::string& fingerprint);

}  // namespace tarrow::discover
