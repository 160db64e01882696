// Lexical path helpers that know both kinds of path the server meets: POSIX paths, and
// Windows paths with drive letters ("C:\images"), UNC shares ("\\server\share\store",
// also written "//server/share/store") and either separator. A Windows path keeps its
// volume (the drive or the "\\server\share" prefix) through cleaning, joining and
// taking the parent: ".." never climbs above it. Nothing here touches the file system.
//
// Every function takes the style to follow; the default is the platform's own, so the
// rest of the tree never names one. Tests name it to check both styles on any build.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tarrow::os {

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::Posix;
#endif

// The separator the style writes: '/' or '\'.
char pathSeparator(PathStyle style = kNativeStyle);

// Whether `c` separates path parts: '/' always, '\' too in the Windows style.
bool isPathSeparator(char c, PathStyle style = kNativeStyle);

// The volume at the start of a Windows path: "C:", "\\server\share" (as written, either
// separator), or "" (always "" in the POSIX style).
std::string_view volumeName(std::string_view path, PathStyle style = kNativeStyle);

// Whether the path names the same place from any working directory: "/x"; "C:\x" or a
// UNC path in the Windows style ("\x" and "C:x" depend on the current drive or its
// directory, so they are not).
bool isAbsolutePath(std::string_view path, PathStyle style = kNativeStyle);

// The shortest lexical equivalent of `path`: repeated separators made one, "." parts
// dropped, ".." removing the part before it (at the root or the volume it is dropped;
// a relative path keeps leading ".."), no trailing separator except the root's. The
// Windows style writes backslashes. "" becomes ".".
std::string cleanPath(std::string_view path, PathStyle style = kNativeStyle);

// Joins two parts with one separator and cleans the result: "a/" + "b" is "a/b",
// "./a" + "../b" is "b". An empty part is skipped; both empty give "".
std::string joinPath(std::string_view a, std::string_view b, PathStyle style = kNativeStyle);

// The directory part of a path, cleaned: "a/b/c" gives "a/b", "c" gives ".", "/c"
// gives "/", "\\server\share\store" gives "\\server\share\".
std::string parentDir(std::string_view path, PathStyle style = kNativeStyle);

// The last part of a path: "a/b/c" gives "c"; a path that ends in a separator or is
// only a root or volume gives "".
std::string baseName(std::string_view path, PathStyle style = kNativeStyle);

}  // namespace tarrow::os
