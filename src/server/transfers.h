// The work in progress that an administrator watches on a deploy day: uploads and
// downloads of images and driver packs (with their byte counts) and the long
// operations that run inside one request (servicing runs, store moves).
//
// A handler makes a Transfers::Tracker for the length of its work; the entry is listed
// until the tracker goes. Byte counts are read from the request's metered body or
// reply (metrics.h) as the transfer runs, so the transfer itself takes no lock.
//
// Thread-safety: every operation may be called from any thread; mu_ guards the table
// and is held only to add, remove or list entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace tarrow::server {

class Transfers {
 public:
  enum class Kind { upload, download, servicing, storeMove };

  // One entry as listed.
  struct Entry {
    uint64_t ID = 0;
    Kind kind = Kind::upload;
    std::string What;      // "image" or "driver_pack"; empty for the other kinds
    std::string ItemID;    // left out when empty (an upload's image has no id yet)
    std::string ItemName;  // left out when empty
    std::string Client;    // the client's host
    std::string Technician;  // left out for the administrator
    uint64_t BytesDone = 0;
    uint64_t TotalBytes = 0;  // 0 when unknown
    Time StartedAt{};
    double Rate = 0;  // bytes a second, over the last moments
  };

  class Tracker {
   public:
    Tracker(Tracker&& o) noexcept : t_(o.t_), id_(o.id_) { o.t_ = nullptr; }
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;
    ~Tracker() {
      if (t_) t_->remove(id_);
    }

   private:
    friend class Transfers;
    Tracker(Transfers* t, uint64_t id) : t_(t), id_(id) {}
    Transfers* t_;
    uint64_t id_;
  };

  // Tracks an upload (bytes read from the request's body) or a download (bytes of the
  // reply), of `what` ("image", "driver_pack").
  Tracker track(Kind kind, const http::ResponseWriter& w, http::Request& r, std::string what,
                std::string itemID, std::string itemName, uint64_t totalBytes);
  // Tracks a long operation without a byte count.
  Tracker track(Kind kind, const http::Request& r, std::string itemID);

  // Entries of the given kinds, oldest first.
  std::vector<Entry> list(std::vector<Kind> kinds) const;
  size_t count(Kind kind) const;

 private:
  struct slot {
    Entry entry;
    const std::atomic<uint64_t>* bytes = nullptr;  // the metered body or reply; null: none
    uint64_t sampledBytes = 0;                     // the rate is measured since this sample
    Time sampledAt{};
  };
  void remove(uint64_t id);

  mutable std::mutex mu_;
  mutable std::map<uint64_t, slot> slots_;  // guarded by mu_; list() takes rate samples
  uint64_t next_ = 1;                       // guarded by mu_
};

std::string_view kindName(Transfers::Kind k);
json::Value toJSON(const Transfers::Entry& e);

}  // namespace tarrow::server
