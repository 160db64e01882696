/*
 * Implements the framing rules shared by both protocols and the handler-facing calls of
 * FramedWriter. writeHeader fixes the status and the announced length only once. write counts and
 * clips body bytes, and holds them in pending_ while the total stays within kSmallReply; past that
 * it sends the header through start, then the bytes through sendBody. flush forces that start and
 * then sendGathered.
 */
#include "http/reply_framing.h"

#include <limits>

#include "http/target.h"

namespace tarrow::http {

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::optional<int64_t> parseContentLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so a value past the int64_t maximum gives nothing instead of
    // wrapping.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string sanitizeField(std::string_view v) {
  std::string out(v);
  for (char& ch : out)
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  return out;
}

void frameHeaders(Headers& h, int status, bool whole, size_t n) {
  bool allowed = bodyAllowed(status);
  if (!allowed) {
    h.del("Transfer-Encoding");
    if (status != 304) h.del("Content-Length");
  } else if (whole && !h.has("Content-Length")) {
    h.set("Content-Length", std::to_string(n));
  }
  // An empty body still gets a type when it streams, because its length is not known yet.
  if (allowed && (!whole || n > 0) && !h.has("Content-Type")) h.set("Content-Type", "text/plain; charset=utf-8");
  if (!h.has("Date")) h.set("Date", httpDateNow());
}

void FramedWriter::writeHeader(int status) {
  if (status_ != 0) return;
  // Only the first call counts, and a status such as 42 or 1000 becomes 500.
  status_ = status < 100 || status > 999 ? 500 : status;
  // The length the handler announces is fixed with the status; one that is not a
  // length is not sent.
  if (headers_.has("Content-Length")) {
    if (auto v = parseContentLength(headers_.get("Content-Length"))) declared_ = *v;
    else headers_.del("Content-Length");
  }
}

bool FramedWriter::write(const char* data, size_t n) {
  if (broken()) return false;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_) || n == 0) return true;
  bool clipped = false;
  if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) {
    // With 10 declared, 8 written and n of 5, two bytes go and false reports the clip.
    n = static_cast<size_t>(declared_ - written_);  // never more than announced
    clipped = true;
  }
  written_ += static_cast<int64_t>(n);
  if (isHead_ || n == 0) return !clipped;  // counted only: a HEAD reply announces the length
  if (!started_) {
    if (pending_.size() + n <= kSmallReply) {
      pending_.append(data, n);
      return !clipped;
    }
    if (!start()) return false;
  }
  return sendBody(data, n) && !clipped;
}

bool FramedWriter::flush() {
  if (broken()) return false;
  if (status_ == 0) writeHeader(200);
  if (!started_ && !start()) return false;
  return sendGathered();
}

}  // namespace tarrow::http
