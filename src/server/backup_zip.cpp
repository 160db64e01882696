/*
 * Streams a zip archive through a sink. add writes a local header with CRC and sizes left zero,
 * pushes the entry through a raw Deflate compressor chunk by chunk, then writes a data descriptor
 * with the CRC and sizes it counted. addFile and addBytes only supply the reader that add pulls
 * from. put forwards bytes to the sink and advances offset_, which gives each entry its header
 * offset and finish the directory's start. finish must come after the last add: it writes one
 * central record per entry in entries_, zip64 end records when needed, then the classic end
 * record.
 */
#include "server/backup_zip.h"

#include <algorithm>
#include <memory>

#include <zlib.h>

namespace tarrow::server {

namespace {

// Size of both the input and the output buffer, 64 KiB each.
constexpr size_t kChunk = 64 << 10;
constexpr uint32_t kMax32 = 0xFFFFFFFF;

// A little-endian field of `bytes` bytes, appended.
template <int bytes>
void le(std::string& b, uint64_t v) {
  for (int i = 0; i < bytes; ++i) b += static_cast<char>(v >> (8 * i));
}
constexpr auto le16 = le<2>;
constexpr auto le32 = le<4>;
constexpr auto le64 = le<8>;

constexpr uint16_t kFlagDescriptor = 0x0008;  // CRC and sizes follow the data
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kNeeded = 20, kNeeded64 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;

// A raw Deflate stream (no zlib header), as zip entries hold it. The fastest level:
// on an audit log of JSON lines it compresses more than twice as fast as the default
// for an archive about a third larger, and a backup should not tie up a core.
class deflater {
 public:
  deflater() { ok_ = deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~deflater() {
    if (ok_) deflateEnd(&z_);
  }
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

Error zipStreamWriter::put(std::string_view bytes) {
  // An empty chunk is not passed to the sink, so the sink never sees a zero-length write.
  if (!bytes.empty() && !sink_(bytes.data(), bytes.size())) return Error::make("backup: the client went away");
  offset_ += bytes.size();
  return {};
}

Error zipStreamWriter::add(const std::string& name, uint64_t size,
                           const std::function<Result<size_t>(char*, size_t)>& next) {
  entry e;
  e.name = name;
  e.offset = offset_;
  // Chosen from the declared size, because the local header goes out before any data is read.
  e.zip64 = size >= TEST_zip64From;

  std::string h;
  le32(h, 0x04034b50);
  le16(h, e.zip64 ? kNeeded64 : kNeeded);
  le16(h, kFlagDescriptor);
  le16(h, kMethodDeflate);
  le16(h, 0);  // time
  le16(h, 0);  // date
  le32(h, 0);  // CRC, in the descriptor
  // With zip64, all ones here tells a reader to take the sizes from the zip64 extra field.
  le32(h, e.zip64 ? kMax32 : 0);
  le32(h, e.zip64 ? kMax32 : 0);
  le16(h, name.size());
  // 20 is the extra field's 4-byte id and length plus its two 8-byte sizes.
  le16(h, e.zip64 ? 20 : 0);
  h += name;
  if (e.zip64) {  // sizes in the descriptor are 8 bytes each
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, 0);
    le64(h, 0);
  }
  if (Error err = put(h)) return err;

  deflater d;
  if (!d.ok()) return Error::make("backup: cannot start the compressor");
  std::unique_ptr<char[]> in(new char[kChunk]), out(new char[kChunk]);
  uLong crc = crc32(0, nullptr, 0);
  // After next returns 0, deflate runs once more with Z_FINISH, so even an empty entry gets a
  // complete Deflate stream.
  for (bool end = false; !end;) {
    Result<size_t> n = next(in.get(), kChunk);
    if (!n) return n.error();
    end = *n == 0;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.get()), static_cast<uInt>(*n));
    e.usize += *n;
    z_stream& z = d.z();
    z.next_in = reinterpret_cast<Bytef*>(in.get());
    z.avail_in = static_cast<uInt>(*n);
    // Repeats while deflate filled the whole output buffer, since it may hold more output; a
    // buffer left partly empty means all input was taken.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.get());
      z.avail_out = kChunk;
      if (deflate(&z, end ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) return Error::make("backup: compressor failed");
      size_t made = kChunk - z.avail_out;
      e.csize += made;
      if (Error err = put(std::string_view(out.get(), made))) return err;
    } while (z.avail_out == 0);
  }
  e.crc = static_cast<uint32_t>(crc);
  // A non-zip64 entry has only 32-bit size fields, so data that turned out larger than declared
  // cannot be described.
  if (!e.zip64 && (e.csize >= kMax32 || e.usize >= kMax32))
    return Error::make("backup: " + name + " grew past the zip's 4 GiB limit while it was read");

  std::string dd;
  le32(dd, 0x08074b50);
  le32(dd, e.crc);
  if (e.zip64) {
    le64(dd, e.csize);
    le64(dd, e.usize);
  } else {
    le32(dd, e.csize);
    le32(dd, e.usize);
  }
  if (Error err = put(dd)) return err;
  entries_.push_back(std::move(e));
  return {};
}

Error zipStreamWriter::addFile(const std::string& name, os::File& file, uint64_t size) {
  uint64_t left = size;
  return add(name, size, [&](char* buf, size_t n) -> Result<size_t> {
    // left keeps reads from going past `size` even if the file has grown since.
    Result<size_t> r = file.read(buf, static_cast<size_t>(std::min<uint64_t>(n, left)));
    if (r) left -= *r;
    return r;
  });
}

Error zipStreamWriter::addBytes(const std::string& name, std::string_view data) {
  return add(name, data.size(), [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size());
    std::copy_n(data.data(), k, buf);
    data.remove_prefix(k);
    return k;
  });
}

Error zipStreamWriter::finish() {
  uint64_t cdStart = offset_;
  for (const entry& e : entries_) {
    // Zip64 extra: the fields that do not fit in 32 bits, in this order.
    std::string x;
    // Zip64 extra fields go in this fixed order: uncompressed size, compressed size, offset. An
    // entry flagged zip64 always carries both sizes, to match the all-ones values below.
    if (e.usize >= kMax32 || e.zip64) le64(x, e.usize);
    if (e.csize >= kMax32 || e.zip64) le64(x, e.csize);
    if (e.offset >= kMax32) le64(x, e.offset);
    std::string h;
    le32(h, 0x02014b50);
    le16(h, kMadeByUnix | (x.empty() ? kNeeded : kNeeded64));
    le16(h, x.empty() ? kNeeded : kNeeded64);
    le16(h, kFlagDescriptor);
    le16(h, kMethodDeflate);
    le16(h, 0);  // time
    le16(h, 0);  // date
    le32(h, e.crc);
    le32(h, e.csize >= kMax32 || e.zip64 ? kMax32 : e.csize);
    le32(h, e.usize >= kMax32 || e.zip64 ? kMax32 : e.usize);
    le16(h, e.name.size());
    // The extra field's 4-byte id and length, plus its data.
    le16(h, x.empty() ? 0 : 4 + x.size());
    le16(h, 0);                // comment
    le16(h, 0);                // disk
    le16(h, 0);                // internal attributes
    // The upper 16 bits of the external attributes hold the Unix file mode.
    le32(h, 0100644u << 16);   // a plain file, rw-r--r--
    le32(h, e.offset >= kMax32 ? kMax32 : e.offset);
    h += e.name;
    if (!x.empty()) {
      le16(h, 0x0001);
      le16(h, x.size());
      h += x;
    }
    if (Error err = put(h)) return err;
  }
  uint64_t cdSize = offset_ - cdStart, count = entries_.size();
  // Each classic end field that reaches its all-ones value switches to zip64, because all ones
  // itself means "see the zip64 record".
  bool zip64 = cdStart >= kMax32 || cdSize >= kMax32 || count >= 0xFFFF;
  std::string t;
  if (zip64) {
    // The offset of the zip64 end record, which the locator points to.
    uint64_t at = offset_;
    le32(t, 0x06064b50);
    // Size of the rest of this record: 2+2+4+4+8+8+8+8 = 44 bytes.
    le64(t, 44);
    le16(t, kMadeByUnix | kNeeded64);
    le16(t, kNeeded64);
    le32(t, 0);
    le32(t, 0);
    le64(t, count);
    le64(t, count);
    le64(t, cdSize);
    le64(t, cdStart);
    le32(t, 0x07064b50);  // the locator
    le32(t, 0);
    le64(t, at);
    le32(t, 1);
  }
  le32(t, 0x06054b50);
  le16(t, 0);
  le16(t, 0);
  le16(t, zip64 ? 0xFFFF : count);
  le16(t, zip64 ? 0xFFFF : count);
  le32(t, zip64 ? kMax32 : cdSize);
  le32(t, zip64 ? kMax32 : cdStart);
  le16(t, 0);  // comment
  return put(t);
}

}  // namespace tarrow::server
