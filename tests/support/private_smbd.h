// A Samba server of a test's own, for the direct-capture tests on Linux: its own
// smb.conf on a free loopback port (never the machine's configuration), its own
// state, lock, private, cache, pid and log directories in a scratch directory, run in
// the foreground as a child of the test and stopped by its process id. The server
// under test is pointed at the same smb.conf (serverEnv), so that its net conf shares
// and smbpasswd entries are this smbd's. Making accounts and running smbd needs root.
//
// Thread-safety: none; each object belongs to one test.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "util/process.h"

namespace tarrow::testing {

class PrivateSmbd {
 public:
  // Writes the configuration (with "registry shares = yes" unless `registryShares` is
  // false); start() runs smbd on it.
  explicit PrivateSmbd(bool registryShares = true);
  // Stops smbd and removes the accounts and password entries its database still holds
  // for captures (a test that failed half-way leaves none behind).
  ~PrivateSmbd();
  PrivateSmbd(const PrivateSmbd&) = delete;
  PrivateSmbd& operator=(const PrivateSmbd&) = delete;

  // Starts smbd and waits until its port accepts connections.
  ::testing::AssertionResult start();

  const std::string& conf() const { return conf_; }
  int port() const { return port_; }
  // "TEST_SAMBA_CONF=<conf>", for the server under test.
  std::string serverEnv() const { return "TEST_SAMBA_CONF=" + conf_; }

  // Samba's tools on this configuration (the program name not included in `args`).
  Result<ProcessResult> net(const std::vector<std::string>& args) const;
  Result<ProcessResult> pdbedit(const std::vector<std::string>& args) const;
  // smbclient on //127.0.0.1/<share> at this smbd's port as `user` with `password`,
  // running the smbclient `command` ("put local capture.wim").
  Result<ProcessResult> smbclient(const std::string& share, const std::string& user, const std::string& password,
                                  const std::string& command) const;

  // The registry shares and the password database's accounts, by name.
  std::set<std::string> shares() const;
  std::set<std::string> passwordEntries() const;

 private:
  ScratchDir dir_;
  std::string conf_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Whether the machine has an account of this name.
bool localAccountExists(const std::string& name);

// Skips the current test unless it runs as root with Samba, smbclient and wimtools
// installed (CI runs as root with them).
#define SKIP_UNLESS_SAMBA_TESTABLE()                                                             \
  do {                                                                                           \
    if (std::string why = ::tarrow::testing::sambaUntestable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)
std::string sambaUntestable();

}  // namespace tarrow::testing
