// Client session logs: the log of each working session that a deploy or capture client
// uploads, kept as one text file per machine and session in the "clientlogs"
// directory of the data directory. The server only stores these files; nothing lists
// or serves them.
//
// Thread-safety: every function may be called from concurrent handlers. Writes of the
// files are serialised here (two uploads of the same name share one temporary file);
// of two uploads of the same name the later write stays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarrow::server {

// The most of an upload that is stored; the rest is neither read nor kept.
constexpr size_t kMaxClientLog = 4 * 1024 * 1024;
// The longest token sanitizeToken returns, in characters.
constexpr size_t kMaxTokenChars = 64;

// The safe file-name token of a text: only its ASCII letters, digits, "-" and "_", at
// most the first 64 of them, everything else dropped (an invalid UTF-8 byte counts as
// one character). May be empty.
std::string sanitizeToken(std::string_view in);

// The base name of a session's log file: serial + "-" + session, or the session alone
// when the serial is empty. Both are sanitised tokens.
std::string clientLogBaseName(const std::string& serial, const std::string& session);

// The "clientlogs" directory of a data directory.
std::string clientLogDir(const std::string& dataDir);

// Stores `content` as <dir>/<base>.log (mode 0644) in place of any earlier file of that
// name. The file is replaced whole: a failed write leaves the earlier content.
Error writeClientLog(const std::string& dir, const std::string& base, std::string_view content);

}  // namespace tarrow::server
