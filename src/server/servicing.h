// Offline servicing: Windows update packages (.msu, .cab) from an uploaded zip applied
// to a stored image with DISM (mount, add each package, commit or discard), every run
// recorded in the image's service history.
//
// A run works in a temporary directory of its own ("ostrevaine-svc-*" in the system's
// temporary directory) holding "packages.zip", "packages" and "mount"; it is removed
// when the request ends. Runs are not serialised against each other; the store lock is
// taken only to look the image up and to record the outcome.
//
// Thread-safety: the functions keep no state and may run concurrently on different
// directories.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tarrow::server {

// Mounts the first image of the WIM `imageFile` in `mountDir`, adds every package of
// `packagesDir` and commits; on a failure after the mount the changes are discarded.
// Errors: "mount: ...", "add-package <file>: ...", "commit: ..." (one line each).
Error serviceWIM(const std::string& imageFile, const std::string& mountDir, const std::string& packagesDir);

// Adds each .msu and .cab file of `packagesDir` to the image mounted in `mountDir`, in
// file-name order; stops at the first failure.
Error applyPackages(const std::string& mountDir, const std::string& packagesDir);

// Runs dism.exe with `args` and waits without a time limit: its combined output, and an
// error when it could not be started or exited non-zero ("exit status 3").
std::pair<std::string, Error> runDism(const std::vector<std::string>& args);

// The first line of DISM's output that starts with "Error:" or contains "Error code",
// trimmed; the run error's text when there is none.
std::string firstError(const std::string& output, const Error& runErr);

// The most package files one zip may hold, and the most they may take unpacked
// together, whatever the free space.
inline constexpr size_t kMaxPackages = 1000;
inline constexpr uint64_t kMaxPackageBytes = uint64_t{16} << 30;

// Extracts the .msu and .cab entries (any case) of the zip at `zipPath` into
// `packagesDir`, flat under their base names, in the order of the zip's central
// directory; returns those names. The zip's directory is checked before anything is
// unpacked: two packages of one name (letter case aside), more than kMaxPackages
// packages, or sizes that together exceed the free space of the volume or
// kMaxPackageBytes fail the extraction. Each entry then streams to its file, its bytes
// counted against the same bound, since headers may lie; an entry that goes beyond it
// fails the extraction, its partial file removed.
Result<std::vector<std::string>> extractPackages(const std::string& zipPath, const std::string& packagesDir);
// The same into an existing `packagesDir`, with the free space given: at most `room`
// bytes are written in all.
Result<std::vector<std::string>> extractPackagesWithin(const std::string& zipPath, const std::string& packagesDir,
                                                       uint64_t room);
// Lowers kMaxPackageBytes for a test; 0 restores it.
void TEST_setMaxPackageBytes(uint64_t n);

// The length and SHA-256 (lower-case hexadecimal) of a file; 0 and "" when it cannot
// be read.
std::pair<int64_t, std::string> fileSizeAndSHA(const std::string& path);

// Start-up: removes the temporary folders of servicing runs whose server is gone (a
// crash), each logged with its size; folders of a server still running are left.
void removeLeftoverServicingDirs();

}  // namespace tarrow::server
