// Client session logs: the log of each working session that a deploy or capture client
// uploads, kept as one text file per machine and session in the "clientlogs"
// directory of the data directory. The administrator lists and downloads them
// (clientlogs_list.cpp).
//
// Each log belongs to whoever wrote it first (a technician, or the administrator):
// "writers.json" in the directory records the writer of every file. Only that writer
// replaces it; another writer of the same serial and session gets a name of its own
// ("<base>.2.log", "<base>.3.log", ...). The directory is bounded: at most
// kMaxClientLogBytes and kMaxClientLogFiles in all, the oldest logs removed first to
// make room, and a log is written only while the volume keeps kClientLogReserve free.
//
// Thread-safety: every function may be called from concurrent handlers. Writes of the
// files are serialised here (two uploads of the same name share one temporary file);
// of two uploads of the same name by the same writer the later write stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarrow::server {

// The most of an upload that is stored; the rest is neither read nor kept.
constexpr size_t kMaxClientLog = 4 * 1024 * 1024;
// The longest token sanitizeToken returns, in characters.
constexpr size_t kMaxTokenChars = 64;
// The most the client logs may take together, and the most files they may be.
constexpr uint64_t kMaxClientLogBytes = uint64_t{2} << 30;
constexpr size_t kMaxClientLogFiles = 10000;
// The free space a log must leave on its volume, for the configuration, credential and
// audit files beside it.
constexpr uint64_t kClientLogReserve = 64 << 20;
// How many writers may upload a log of the same serial and session.
constexpr int kMaxClientLogWriters = 100;

// The safe file-name token of a text: only its ASCII letters, digits, "-" and "_", at
// most the first 64 of them, everything else dropped (an invalid UTF-8 byte counts as
// one character). May be empty.
std::string sanitizeToken(std::string_view in);

// The base name of a session's log file: serial + "-" + session, or the session alone
// when the serial is empty. Both are sanitised tokens.
std::string clientLogBaseName(const std::string& serial, const std::string& session);

// The "clientlogs" directory of a data directory.
std::string clientLogDir(const std::string& dataDir);

// How writers.json names the writer of an upload: "technician <name>" for a
// technician (a non-empty name), "administrator" otherwise.
std::string clientLogWriter(const std::string* technician);

// Stores `content`, uploaded by `writer`, as the log of `base` in the existing
// directory `dir`: as <base>.log when that file is new or `writer`'s own, else under
// the first "<base>.<n>.log" (n from 2) that is. Older logs are removed first, oldest
// first and each logged, as far as the bounds require; a volume that would keep less
// than kClientLogReserve free refuses the log. Returns the base name used (without
// ".log"). On failure no log is replaced.
Result<std::string> storeClientLog(const std::string& dir, const std::string& base, const std::string& writer,
                                   std::string_view content);

// Stores `content` as <dir>/<base>.log (mode 0644) in place of any earlier file of that
// name, whoever wrote it and without the bounds. The file is replaced whole: a failed
// write leaves the earlier content.
Error writeClientLog(const std::string& dir, const std::string& base, std::string_view content);

// Lowers the bounds for a test; 0 restores a default.
void TEST_setClientLogBounds(uint64_t maxBytes, size_t maxFiles);

}  // namespace tarrow::server
