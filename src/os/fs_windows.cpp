#include "os/fs.h"

#include <aclapi.h>

#include <cstring>
#include <vector>

#include "os/error.h"
#include "os/internal.h"
#include "os/windows_internal.h"

#ifndef FILE_DISPOSITION_FLAG_DELETE
#define FILE_DISPOSITION_FLAG_DELETE 0x00000001
#define FILE_DISPOSITION_FLAG_POSIX_SEMANTICS 0x00000002
#endif
#ifndef FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE
#define FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE 0x00000010
#endif

namespace tarrow::os {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FileDispositionInfoEx: the class, and its record, which older headers lack.
constexpr FILE_INFO_BY_HANDLE_CLASS kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr FILE_INFO_BY_HANDLE_CLASS kRenameEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
struct dispositionEx {
  DWORD Flags;
};

// A handle on the file or directory itself (a last link is not followed unless
// `follow`), for its metadata.
HANDLE openMeta(const std::wstring& wide, DWORD access, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

Result<Info> stat(const std::string& path) {
  Result<std::wstring> wide = win::longPath(path, "stat");
  if (!wide) return wide.error();
  HANDLE h = openMeta(*wide, FILE_READ_ATTRIBUTES | READ_CONTROL, false);
  const bool control = h != INVALID_HANDLE_VALUE;
  if (!control) h = openMeta(*wide, FILE_READ_ATTRIBUTES, false);
  if (h == INVALID_HANDLE_VALUE) return lastError("stat", path);
  Result<Info> i = win::infoOf(h, path, control);
  CloseHandle(h);
  return i;
}

namespace {

// The rename of the handle's file over `to` with POSIX semantics (Windows 10 1809 on):
// a target that is open elsewhere is replaced all the same.
bool renamePosix(const std::wstring& from, const std::wstring& to) {
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const size_t nameBytes = to.size() * sizeof(wchar_t);
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = 0x1 | 0x2;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, to.data(), nameBytes);
  const BOOL ok = SetFileInformationByHandle(h, kRenameEx, info, static_cast<DWORD>(buf.size()));
  CloseHandle(h);
  return ok;
}

}  // namespace

Error replaceFile(const std::string& from, const std::string& to) {
  Result<std::wstring> f = win::longPath(from, "rename " + from);
  if (!f) return f.error();
  Result<std::wstring> t = win::longPath(to, "rename " + from);
  if (!t) return t.error();
  if (MoveFileExW(f->c_str(), t->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return systemError("rename " + from, to, code);
  // A directory is never replaced by a file (as on POSIX): stepping it aside below would
  // move a whole folder away under the file's name.
  const DWORD attrs = GetFileAttributesW(t->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return systemError("rename " + from, to, code);
  // The target is open elsewhere (a download of it). Where the volume has POSIX
  // semantics that does not stand in the way.
  if (renamePosix(*f, *t)) return {};
  // Elsewhere an open file can still be renamed: the target steps aside, the new file
  // takes its name, and the old one goes when its last reader closes it. Its name is
  // missing for the moment between the two renames.
  Result<std::string> aside = [&]() -> Result<std::string> {
    for (int i = 0; i < 16; ++i) {
      std::string name = to + ".replaced-" + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(GetTickCount64()) + "-" + std::to_string(i);
      Result<std::wstring> a = win::longPath(name, "rename " + to);
      if (!a) return a.error();
      if (MoveFileExW(t->c_str(), a->c_str(), MOVEFILE_WRITE_THROUGH)) return name;
      if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return systemError("rename " + from, to, code);
  }();
  if (!aside) return aside.error();
  Result<std::wstring> a = win::longPath(*aside, "rename " + to);
  if (!MoveFileExW(f->c_str(), t->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = lastError("rename " + from, to);
    MoveFileExW(a->c_str(), t->c_str(), MOVEFILE_WRITE_THROUGH);  // the old file back in its place
    return e;
  }
  (void)removeFile(*aside);
  return {};
}

Error removeFile(const std::string& path) {
  Result<std::wstring> wide = win::longPath(path, "remove");
  if (!wide) return wide.error();
  HANDLE h = CreateFileW(wide->c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("remove", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    return Error::make("remove " + path + ": a directory, not a file");
  }
  // The name goes at once where the volume can (POSIX semantics), else when the last
  // handle on the file closes.
  dispositionEx ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  bool ok = SetFileInformationByHandle(h, kDispositionEx, &ex, sizeof ex);
  if (!ok) {
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = TRUE;
    ok = SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
  }
  Error e = ok ? Error() : lastError("remove", path);
  CloseHandle(h);
  return e;
}

Error hardLink(const std::string& existing, const std::string& link) {
  Result<std::wstring> e = win::longPath(existing, "link " + existing);
  if (!e) return e.error();
  Result<std::wstring> l = win::longPath(link, "link " + existing);
  if (!l) return l.error();
  if (!CreateHardLinkW(l->c_str(), e->c_str(), nullptr)) return lastError("link " + existing, link);
  return {};
}

Result<bool> sameFile(const std::string& a, const std::string& b) {
  FileId ids[2];
  const std::string* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    Result<std::wstring> wide = win::longPath(*paths[i], "stat");
    if (!wide) return wide.error();
    HANDLE h = openMeta(*wide, FILE_READ_ATTRIBUTES, true);
    if (h == INVALID_HANDLE_VALUE) return lastError("stat", *paths[i]);
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    Error e = ok ? Error() : lastError("stat", *paths[i]);
    CloseHandle(h);
    if (e) return e;
    ids[i].volume = info.dwVolumeSerialNumber;
    ids[i].index[0] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  return ids[0] == ids[1];
}

Error setMode(const std::string& path, Mode mode) {
  Result<Info> i = stat(path);
  if (!i) return i.error();
  Result<std::wstring> wide = win::longPath(path, "chmod");
  if (!wide) return wide.error();
  return win::applyMode(path, *wide, mode, i->kind == Kind::Directory);
}

Result<bool> isPrivate(const std::string& path) {
  Result<std::wstring> wide = win::longPath(path, "stat");
  if (!wide) return wide.error();
  HANDLE h = openMeta(*wide, READ_CONTROL, false);
  if (h == INVALID_HANDLE_VALUE) return lastError("stat", path);
  Result<bool> p = win::isPrivateHandle(h, path);
  CloseHandle(h);
  return p;
}

namespace internal {

// Copies go through the buffer: CopyFileW would not share the source for deletion.
Result<bool> copyInKernel(File&, File&) { return false; }

}  // namespace internal
}  // namespace tarrow::os
