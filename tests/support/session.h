// Credentials for end-to-end tests: sets the first administrator password on a fresh
// server and issues a technician access code, giving the headers that carry them.
#pragma once

#include <string>

namespace tarrow::testing {

struct Credentials {
  std::string admin;  // "Cookie: ostrevaine_session=..."
  std::string tech;   // "Authorization: Bearer VSQ-..."
  std::string techName;
};

// On a server in first-run state: the password, a session and one code for `techName`.
// Fails the current test (and returns empty headers) when a step does not work.
Credentials signIn(const std::string& baseURL, const std::string& techName = "Ana Lima");

}  // namespace tarrow::testing
