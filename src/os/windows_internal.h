// What the Windows half of the layer shares between its files: UTF-8 and UTF-16
// conversion, the long-path form of a path, and the private access list. Only for
// src/os/*_windows.cpp.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "util/error.h"

namespace tarrow::os::win {

// UTF-8 to UTF-16 and back; invalid UTF-8 or an embedded NUL is an error naming `path`.
Result<std::wstring> widen(std::string_view text, const std::string& op);
std::string narrow(std::wstring_view text);

// The path as the wide API takes it: absolute, backslashes, and prefixed with \\?\ (or
// \\?\UNC\ for \\server\share) so that no length limit and no name rewriting applies.
// `op` names the operation in the error of a path that cannot be converted.
Result<std::wstring> longPath(const std::string& path, const std::string& op);

// Whether `mode` asks for a private file or directory (no group or other bits).
inline bool isPrivateMode(Mode mode) { return (mode & 077) == 0; }

// An access list that lets in only the process's user, SYSTEM and the Administrators
// group, inherited by what is created beneath a directory; with a security descriptor
// that protects it from the parent's inherited entries.
class PrivateAcl {
 public:
  static Result<PrivateAcl> make(bool forDirectory);
  PrivateAcl(PrivateAcl&&) noexcept;
  PrivateAcl& operator=(PrivateAcl&&) = delete;
  ~PrivateAcl();
  PACL acl() const { return acl_; }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  PrivateAcl() = default;
  PACL acl_ = nullptr;  // LocalAlloc'd by SetEntriesInAclW
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// The SIDs a private access list may name: the process's user, SYSTEM, Administrators.
bool isOwnerSystemOrAdmins(PSID sid);

// Gives the file or directory at `path` (long form `wide`) exactly `mode`: a private
// mode sets the private list, protected from inheritance; any other drops explicit
// entries and inherits from the parent again.
Error applyMode(const std::string& path, const std::wstring& wide, Mode mode, bool isDirectory);

// Whether the handle's access list is the private one: protected from inheritance and
// naming no one but the owner, SYSTEM and the Administrators.
Result<bool> isPrivateHandle(HANDLE h, const std::string& path);

// The Info of an open handle; its mode says whether it is private only when the handle
// has READ_CONTROL (`readControl`).
Result<Info> infoOf(HANDLE h, const std::string& path, bool readControl);

// FILETIME (100 ns since 1601) to nanoseconds since 1970.
int64_t unixNanos(const FILETIME& ft);

}  // namespace tarrow::os::win
