// The server's fixed settings and the one saved setting in config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarrow::server {

// The server's fixed settings; constant after start-up.
struct Config {
  std::string DataDir;   // every server file not in the image store lives here
  std::string StoreDir;  // the -store flag (empty when absent); steers start-up only
  std::string Name;      // the server name shown to clients
  std::string Version;   // the program's version text
};

// The saved image store location from <dataDir>/config.json; empty when the file is
// missing, unreadable, malformed or has no text "image_store" member. Never fails.
std::string loadConfig(const std::string& dataDir);

// The content of config.json read strictly: the saved location (empty when there is
// none), or an error for what loadConfig would take as no saved location although the
// file says otherwise: text that is not one JSON object, or an "image_store" member
// that is neither text nor null. For a caller about to put a config.json in place (a
// restore), so that the next start never falls back to another store unnoticed.
Result<std::string> decodeConfig(std::string_view text);

// Writes config.json with the location (an empty location writes "{}").
Error saveConfig(const std::string& dataDir, const std::string& location);

// A move of the image store in progress, as <dataDir>/store-move.json records it from
// before the first file is copied until the old directory has been cleared. config.json
// naming `to` is the move's commit point: a start that finds this record finishes the
// move when config.json names `to`, and undoes it otherwise.
struct StoreMove {
  std::string from;
  std::string to;
};

// The recorded move; nothing when there is none (or the record cannot be read).
std::optional<StoreMove> loadStoreMove(const std::string& dataDir);
Error saveStoreMove(const std::string& dataDir, const StoreMove& m);
Error clearStoreMove(const std::string& dataDir);

}  // namespace tarrow::server
