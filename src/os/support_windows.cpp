/*
 * Supplies the Windows helpers under the file layer: UTF-8 and UTF-16 conversion, the long "\\?\"
 * path form, and an owner-only access list naming the process user, SYSTEM and the Administrators.
 * The user's SID and the two well-known SIDs are built once in function statics and shared by the
 * list builder and the privacy check. applyMode writes a private or inherited list, and infoOf
 * reads it back as a 0700/0600 or 0755/0644 mode.
 */
#include "os/windows_internal.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "os/error.h"

namespace tarrow::os::win {

Result<std::wstring> widen(std::string_view text, const std::string& op) {
  // The wide result is used as a C string, where a NUL byte would silently cut the path short.
  if (text.find('\0') != std::string_view::npos) return Error::make(op + ": a NUL byte in the path");
  if (text.empty()) return std::wstring();
  // The first call, with no output buffer, only sizes the result; MB_ERR_INVALID_CHARS makes it
  // return 0 on bad UTF-8.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return Error::make(op + " " + std::string(text) + ": the path is not valid UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Result<std::wstring> longPath(const std::string& path, const std::string& op) {
  Result<std::wstring> w = widen(path, op);
  if (!w) return w.error();
  if (w->empty()) return systemError(op, path, ERROR_PATH_NOT_FOUND);
  if (w->rfind(L"\\\\?\\", 0) == 0) return w;  // already in the long form
  for (wchar_t& c : *w)
    if (c == L'/') c = L'\\';
  // Absolute, with "." and ".." resolved: the long form takes the path as it is.
  DWORD n = GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
  // The sizing call returns the length including the terminator; the filling call returns the
  // length written without it, which resize then keeps.
  if (n == 0) return lastError(op, path);
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w->c_str(), n, full.data(), nullptr);
  if (n == 0) return lastError(op, path);
  full.resize(n);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  // A UNC path "\\srv\share\x" becomes "\\?\UNC\srv\share\x"; a drive path "C:\x" becomes
  // "\\?\C:\x".
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

// The SID of the process's user, kept for the process's life.
PSID processUser() {
  // The lambda runs once, on first use; if the token query fails, user stays null for the rest of
  // the process.
  static std::unique_ptr<BYTE[]> user = [] {
    std::unique_ptr<BYTE[]> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    if (len > 0) {
      out = std::make_unique<BYTE[]>(len);
      if (!GetTokenInformation(token, TokenUser, out.get(), len, &len)) out.reset();
    }
    CloseHandle(token);
    return out;
  }();
  // The SID points into the static buffer, so it stays valid for the process's life and is never
  // freed by callers.
  return user ? reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid : nullptr;
}

struct WellKnown {
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE admins[SECURITY_MAX_SID_SIZE];
  bool ok = false;
};

const WellKnown& wellKnown() {
  // ok is false if either SID could not be built, and callers then leave SYSTEM and the
  // Administrators out.
  static const WellKnown w = [] {
    WellKnown k;
    DWORD a = sizeof k.system, b = sizeof k.admins;
    k.ok = CreateWellKnownSid(WinLocalSystemSid, nullptr, k.system, &a) &&
           CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, k.admins, &b);
    return k;
  }();
  return w;
}

}  // namespace

bool isOwnerSystemOrAdmins(PSID sid) {
  const WellKnown& k = wellKnown();
  PSID user = processUser();
  return (user && EqualSid(sid, user)) ||
         (k.ok && (EqualSid(sid, const_cast<BYTE*>(k.system)) || EqualSid(sid, const_cast<BYTE*>(k.admins))));
}

Result<PrivateAcl> PrivateAcl::make(bool forDirectory) {
  const WellKnown& k = wellKnown();
  PSID user = processUser();
  if (!user || !k.ok) return Error::make("private access list: the account's identity is unavailable");
  PSID sids[3] = {user, const_cast<BYTE*>(k.system), const_cast<BYTE*>(k.admins)};
  EXPLICIT_ACCESS_W ea[3]{};
  for (int i = 0; i < 3; ++i) {
    ea[i].grfAccessPermissions = GENERIC_ALL;
    ea[i].grfAccessMode = SET_ACCESS;
    // For a directory the three entries pass down to every file and subdirectory created under it;
    // for a file they apply to it alone.
    ea[i].grfInheritance = forDirectory ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[i].Trustee.TrusteeType = i == 2 ? TRUSTEE_IS_GROUP : TRUSTEE_IS_USER;
    ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PrivateAcl p;
  DWORD rc = SetEntriesInAclW(3, ea, nullptr, &p.acl_);
  if (rc != ERROR_SUCCESS) return systemError("private access list", "", rc);
  // The descriptor points at acl_ and is protected, so a parent's inheritable entries are not
  // merged in; sa_ in turn points at sd_.
  if (!InitializeSecurityDescriptor(&p.sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&p.sd_, TRUE, p.acl_, FALSE) ||
      !SetSecurityDescriptorControl(&p.sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return lastError("private access list", "");
  p.sa_.nLength = sizeof p.sa_;
  p.sa_.lpSecurityDescriptor = &p.sd_;
  p.sa_.bInheritHandle = FALSE;
  return p;
}

// The moved-from object gives up acl_ so that only this one frees it; sd_ and sa_ are re-pointed
// because the copies still referred to the other object's members.
PrivateAcl::PrivateAcl(PrivateAcl&& o) noexcept : acl_(o.acl_), sd_(o.sd_), sa_(o.sa_) {
  o.acl_ = nullptr;
  SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE);  // the copied descriptor points at our list
  sa_.lpSecurityDescriptor = &sd_;
}

PrivateAcl::~PrivateAcl() {
  if (acl_) LocalFree(acl_);
}

Error applyMode(const std::string& path, const std::wstring& wide, Mode mode, bool isDirectory) {
  DWORD rc;
  if (isPrivateMode(mode)) {
    Result<PrivateAcl> p = PrivateAcl::make(isDirectory);
    if (!p) return p.error();
    rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(wide.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               p->acl(), nullptr);
  } else {
    // No entries of its own: what the parent passes down, as for any new file.
    ACL empty;
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return lastError("chmod", path);
    rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(wide.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &empty, nullptr);
  }
  if (rc != ERROR_SUCCESS) return systemError("chmod", path, rc);
  return {};
}

// Whether the handle's access list is the private one: protected from inheritance and
// naming no one but the owner, SYSTEM and the Administrators.
Result<bool> isPrivateHandle(HANDLE h, const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return systemError("stat", path, rc);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A null list, or one open to inheritance, is not private, and the entry loop is then skipped.
  bool priv = dacl && GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  for (DWORD i = 0; priv && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      priv = false;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // a deny entry lets no one in
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // A single allow entry naming anyone else makes the list not private.
    if (!win::isOwnerSystemOrAdmins(reinterpret_cast<PSID>(&allowed->SidStart))) priv = false;
  }
  // dacl points inside sd, so this one LocalFree releases both.
  LocalFree(sd);
  return priv;
}

Result<Info> infoOf(HANDLE h, const std::string& path, bool readControl) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return lastError("stat", path);
  Info i;
  // A reparse point is a Link even when it is also a directory, since that test comes first.
  i.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::Link
           : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? Kind::Directory
                                                                  : Kind::Regular;
  i.size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  i.allocated = i.size;
  i.links = info.nNumberOfLinks;
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    i.allocated = standard.AllocationSize.QuadPart;
  i.modifiedNanos = unixNanos(info.ftLastWriteTime);
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    // ChangeTime counts the same 100-ns ticks, so it is split into FILETIME's low and high halves
    // for unixNanos.
    FILETIME ft{static_cast<DWORD>(basic.ChangeTime.QuadPart), static_cast<DWORD>(basic.ChangeTime.QuadPart >> 32)};
    i.changedNanos = unixNanos(ft);
  } else {
    i.changedNanos = i.modifiedNanos;
  }
  i.id.volume = info.dwVolumeSerialNumber;
  i.id.index[0] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  Result<bool> priv = readControl ? isPrivateHandle(h, path) : Result<bool>(false);
  const bool dir = i.kind == Kind::Directory;
  // A failed or skipped privacy check counts as not private; the read-only attribute then clears
  // every write bit, so 0644 becomes 0444.
  i.mode = priv.ok() && *priv ? (dir ? 0700 : 0600) : (dir ? 0755 : 0644);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) i.mode &= ~0222u;
  return i;
}

int64_t unixNanos(const FILETIME& ft) {
  const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100-ns ticks from 1601; subtracting the Unix epoch in those ticks and
  // multiplying by 100 gives nanoseconds since 1970.
  return (ticks - 116444736000000000LL) * 100;
}

}  // namespace tarrow::os::win
