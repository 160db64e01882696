/*
 * Handles paths lexically in the POSIX and Windows styles by splitting each one into a volume,
 * found by volumeName, and the rest. cleanRest normalises the rest and nativeVolume rewrites the
 * volume's separators, so cleanPath and parentDir both rebuild a path as volume plus cleaned rest.
 * joinPath, isAbsolutePath and baseName rely on the same split.
 */
#include "os/path.h"

#include <vector>

namespace tarrow::os {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The parts of `rest` (the path after its volume) cleaned, joined with `sep`, with a
// leading separator when `rooted`; "" when nothing is left.
std::string cleanRest(std::string_view rest, bool rooted, PathStyle style) {
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." parts of a relative path
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !isPathSeparator(rest[end], style)) ++end;
    std::string_view part = rest.substr(0, end);
    // Skips the separator as well, unless the part ran to the end of the string.
    rest.remove_prefix(end == rest.size() ? end : end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." pops only a real part; once only leading ".." parts remain it is kept in a relative
      // path and dropped in a rooted one, so "a/../../b" gives "../b" and "/../b" gives "/b".
      if (parts.size() > dotdots)
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part), ++dotdots;
      continue;
    }
    parts.push_back(part);
  }
  const char sep = pathSeparator(style);
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The volume written with the style's separator.
std::string nativeVolume(std::string_view vol, PathStyle style) {
  std::string out(vol);
  if (style == PathStyle::Windows)
    for (char& c : out)
      if (c == '/') c = '\\';
  return out;
}

}  // namespace

char pathSeparator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool isPathSeparator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

std::string_view volumeName(std::string_view path, PathStyle style) {
  if (style != PathStyle::Windows) return {};
  // A letter followed by a colon is a drive: both "C:x" and "C:\x" give "C:".
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return path.substr(0, 2);
  // "\\server\share": two separators, a server name, one separator, a share name.
  if (path.size() < 3 || !isPathSeparator(path[0], style) || !isPathSeparator(path[1], style) ||
      isPathSeparator(path[2], style))
    return {};
  size_t i = 2;
  while (i < path.size() && !isPathSeparator(path[i], style)) ++i;  // the server
  // A server with nothing after it: the whole path is the volume, as in "\\srv".
  if (i == path.size()) return path;
  size_t share = i + 1;
  size_t j = share;
  while (j < path.size() && !isPathSeparator(path[j], style)) ++j;  // the share
  // An empty share name, as in "\\srv\" or "\\srv\\x", leaves only "\\srv" as the volume.
  return j == share ? path.substr(0, i) : path.substr(0, j);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (style != PathStyle::Windows) return !path.empty() && path[0] == '/';
  std::string_view vol = volumeName(path, style);
  // A volume other than a two-character drive is a UNC prefix and counts as absolute; a drive
  // needs a separator right after it, so "C:\x" is absolute and "C:x" is not.
  if (vol.size() > 2 || (vol.size() == 2 && vol[1] != ':')) return true;  // UNC
  return vol.size() == 2 && path.size() > 2 && isPathSeparator(path[2], style);
}

std::string cleanPath(std::string_view path, PathStyle style) {
  std::string_view vol = volumeName(path, style);
  std::string_view rest = path.substr(vol.size());
  const bool rooted = !rest.empty() && isPathSeparator(rest[0], style);
  std::string out = nativeVolume(vol, style) + cleanRest(rest, rooted, style);
  // A result that is only the volume gets "." when it is empty or a drive, so "" gives "." and
  // "C:" gives "C:."; a bare UNC volume is left as it is.
  if (out.size() == vol.size() && (vol.empty() || vol[1] == ':')) out += '.';  // "" or "C:"
  return out;
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  std::string joined(a);
  // "C:" + "x" stays relative to the drive's current directory, as the system reads it.
  if (!(joined.size() == 2 && volumeName(joined, style).size() == 2)) joined += pathSeparator(style);
  joined += b;
  return cleanPath(joined, style);
}

std::string parentDir(std::string_view path, PathStyle style) {
  std::string_view vol = volumeName(path, style);
  std::string_view rest = path.substr(vol.size());
  size_t last = rest.size();
  while (last > 0 && !isPathSeparator(rest[last - 1], style)) --last;
  std::string_view dir = rest.substr(0, last);
  const bool rooted = !dir.empty() && isPathSeparator(dir[0], style);
  std::string out = nativeVolume(vol, style) + cleanRest(dir, rooted, style);
  if (out.size() == vol.size() && (vol.empty() || vol[1] == ':')) out += '.';
  return out;
}

std::string baseName(std::string_view path, PathStyle style) {
  std::string_view rest = path.substr(volumeName(path, style).size());
  size_t last = rest.size();
  while (last > 0 && !isPathSeparator(rest[last - 1], style)) --last;
  return std::string(rest.substr(last));
}

}  // namespace tarrow::os
