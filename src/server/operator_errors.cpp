#include "server/operator_errors.h"

#include <algorithm>
#include <cctype>

#include "os/dir.h"
#include "os/path.h"
#include "server/server.h"
#include "util/fsutil.h"
#include "util/log.h"

namespace tarrow::server {

namespace {

// One spelling of a role's directory, without a trailing separator.
struct spelling {
  std::string dir;
  const std::string* role;
  bool bare;  // the directory alone is recognised too (it cannot be an ordinary word)
};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Where a path in an error text ends: the ": " after it, a blank, a quote or a bracket.
// File names the server makes never hold these.
bool endsPath(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ':' || c == ')' ||
         c == ']' || c == ',' || c == ';';
}

// Whether a path may begin at `i`: the start of the text or after a blank, a quote or
// an opening bracket.
bool startsWord(std::string_view t, size_t i) {
  if (i == 0) return true;
  char c = t[i - 1];
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '(' || c == '[' || c == '=';
}

// The length of an absolute path starting at `i` ("/x", "C:\x", "\\host\x"), or 0.
size_t absolutePathAt(std::string_view t, size_t i) {
  size_t n = t.size();
  bool abs = (t[i] == '/' && i + 1 < n && !endsPath(t[i + 1])) ||
             (i + 2 < n && std::isalpha(static_cast<unsigned char>(t[i])) && t[i + 1] == ':' &&
              isSeparator(t[i + 2])) ||
             (i + 1 < n && t[i] == '\\' && t[i + 1] == '\\');
  if (!abs) return 0;
  size_t k = i + (t[i + 1] == ':' ? 3 : 1);
  while (k < n && !endsPath(t[k])) ++k;
  return k - i;
}

std::vector<spelling> spellings(const std::vector<pathRole>& roles) {
  std::vector<spelling> out;
  auto add = [&](std::string dir, const std::string& role) {
    while (dir.size() > 1 && isSeparator(dir.back())) dir.pop_back();
    if (dir.empty() || dir == "." || dir == "/" || dir == "..") return;
    bool bare = std::any_of(dir.begin(), dir.end(), [](char c) { return os::isPathSeparator(c); });
    out.push_back({std::move(dir), &role, bare});
  };
  for (const pathRole& r : roles) {
    if (r.dir.empty()) continue;
    std::string clean = cleanPath(r.dir);
    add(clean, r.role);
    Result<std::string> abs = os::absolutePath(clean);
    if (abs && *abs != clean) add(*abs, r.role);
  }
  // The deepest directory first: the store inside the data directory is the store.
  std::stable_sort(out.begin(), out.end(),
                   [](const spelling& a, const spelling& b) { return a.dir.size() > b.dir.size(); });
  return out;
}

}  // namespace

std::vector<pathRole> serverPathRoles(const std::string& dataDir, const std::string& storeDir) {
  return {
      {joinPath(storeDir, "incoming"), "the capture staging area"},
      {storeDir, "the image store"},
      {joinPath(dataDir, "clientlogs"), "the client log folder"},
      {dataDir, "the data directory"},
      {tempDir(), "the temporary folder"},
  };
}

std::string withoutServerPaths(std::string_view text, const std::vector<pathRole>& roles) {
  const std::vector<spelling> dirs = spellings(roles);
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (!startsWord(text, i)) {
      out += text[i++];
      continue;
    }
    bool done = false;
    for (const spelling& d : dirs) {
      size_t end = i + d.dir.size();
      if (text.compare(i, d.dir.size(), d.dir) != 0) continue;
      if (end < n && isSeparator(text[end])) {  // a path inside the directory
        size_t k = end + 1;
        while (k < n && !endsPath(text[k])) ++k;
        std::string_view rest = text.substr(end + 1, k - end - 1);
        out += rest.empty() ? *d.role : std::string(rest) + " in " + *d.role;
        i = k;
        done = true;
        break;
      }
      if (d.bare && (end == n || endsPath(text[end]))) {
        out += *d.role;
        i = end;
        done = true;
        break;
      }
    }
    if (done) continue;
    if (size_t len = absolutePathAt(text, i)) {  // outside every known directory: its name only
      std::string_view path = text.substr(i, len);
      while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
      size_t sep = path.find_last_of("/\\");
      std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
      out += last.empty() || last.back() == ':' ? std::string("a server folder") : std::string(last);
      i += len;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string operatorErrorText(std::string_view context, const Error& e, const std::vector<pathRole>& roles) {
  std::string text = withoutServerPaths(e.message(), roles);
  if (text != e.message()) logf("{}: {}", context, e.message());
  return text;
}

std::string operatorErrorText(const Server& s, std::string_view context, const Error& e) {
  return operatorErrorText(context, e, serverPathRoles(s.cfg().DataDir, s.StorePath()));
}

}  // namespace tarrow::server
