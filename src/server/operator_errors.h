// Error texts for the routes a technician may call. A technician learns what went
// wrong but not where the server keeps its files: a server path in an error's text is
// written as the file's name and the role of the folder that holds it
// ("catalog.json.tmp in the image store"), and the full text goes to the process log
// for the administrator.
//
// Thread-safety: no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarrow::server {

class Server;

// A server directory and how a technician is told of it ("the image store").
struct pathRole {
  std::string dir;
  std::string role;
};

// The folders of a running server in their roles: the data directory with its client
// log folder, the image store with its capture staging area, the temporary folder.
std::vector<pathRole> serverPathRoles(const std::string& dataDir, const std::string& storeDir);

// `text` without server paths: a path inside one of the roles' directories becomes
// "<the rest of the path> in <role>" (the deepest directory wins), the directory
// itself its role, and any other absolute path its last element. A relative spelling
// of a directory is recognised only with a path inside it, so that a word like "data"
// stays a word.
std::string withoutServerPaths(std::string_view text, const std::vector<pathRole>& roles);

// The text of `e` for a technician's reply, as withoutServerPaths gives it. When that
// differs from the error's own text, the process log gets "<context>: <full text>".
std::string operatorErrorText(std::string_view context, const Error& e, const std::vector<pathRole>& roles);
// The same with the folders of a running server (serverPathRoles of its data directory
// and its current image store).
std::string operatorErrorText(const Server& s, std::string_view context, const Error& e);

}  // namespace tarrow::server
