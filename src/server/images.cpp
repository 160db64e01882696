// The image endpoints: list and filter the library, list categories, upload, download
// with byte ranges, delete. Each handler takes the current store once and works on it
// to the end of the request.
#include <algorithm>
#include <chrono>

#include "http/content.h"
#include "os/file.h"
#include "server/digest_fields.h"
#include "server/operator_errors.h"
#include "server/reply.h"
#include "server/server.h"
#include "server/upload_room.h"
#include "util/log.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

// Whether the lower-cased query lies inside one of the image's descriptive fields.
bool imageMatches(const protocol::ImageInfo& im, const std::string& q) {
  for (const std::string* f : {&im.Name, &im.Description, &im.OSName, &im.Category, &im.CreatedBy})
    if (lowerUnicode(*f).find(q) != std::string::npos) return true;
  return false;
}

// What identifies the version of an image a client holds. Servicing changes the bytes
// in place, so the date is "serviced_at" once there is one, and the strong entity tag
// names the digest and the version. A date shared with the version before (a change
// within the same second) cannot tell the two apart and is marked weak.
http::Validators imageValidators(const protocol::ImageInfo& im) {
  http::Validators v(im.ServicedAt.value_or(im.CreatedAt));
  if (!im.SHA256.empty()) v.etag = "\"" + im.SHA256 + "-" + std::to_string(im.Version) + "\"";
  if (im.ServicedAt) {
    auto second = [](Time t) { return std::chrono::floor<std::chrono::seconds>(t); };
    Time previous = im.CreatedAt;
    for (const auto& rec : im.ServiceHistory)
      if (rec.Result == "success" && rec.Time < *im.ServicedAt) previous = std::max(previous, rec.Time);
    v.weakDate = second(previous) == second(*im.ServicedAt);
  }
  return v;
}

}  // namespace

void Server::handleListImages(http::ResponseWriter& w, http::Request& r) {
  std::string q = lowerUnicode(trimSpace(r.query().get("q")));
  std::string category(trimSpace(r.query().get("category")));
  // On the loop: the store and its catalog only when their locks are free at once.
  auto st = getStore(r);
  auto listed = !st ? std::nullopt : r.onLoop() ? st->TryList() : std::optional(st->List());
  if (!listed) return r.deferToThread();
  auto all = std::move(*listed);
  if (q.empty() && category.empty()) {
    writeJSON(w, 200, all);
    return;
  }
  std::vector<protocol::ImageInfo> kept;
  for (auto& im : all) {
    if (!category.empty() && !equalFoldUnicode(im.Category, category)) continue;
    if (!q.empty() && !imageMatches(im, q)) continue;
    kept.push_back(std::move(im));
  }
  writeJSON(w, 200, kept);
}

void Server::handleCategories(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, getStore()->Categories());
}

void Server::handleUploadImage(http::ResponseWriter& w, http::Request& r) {
  const auto& q = r.query();
  std::string name(trimSpace(q.get("name")));
  if (name.empty()) {
    writeErr(w, 400, "query parameter 'name' is required");  // the body is not read
    return;
  }
  store::ImageMeta meta{
      .Name = name,
      .Description = q.get("description"),
      .OSName = q.get("os_name"),
      .Category = std::string(trimSpace(q.get("category"))),
      .CreatedBy = q.get("created_by"),
  };
  if (r.tech && !r.tech->empty()) meta.CreatedBy = *r.tech;
  auto failed = [&](const Error& e) {
    if (e.is(store::ErrDigestMismatch)) return writeErr(w, 400, e.message());
    writeErr(w, uploadErrStatus(e), "upload failed: " + operatorErrorText(*this, "upload failed", e));
  };
  Result<std::string> expected = expectedUploadDigest(r);  // the body is not read
  if (!expected) return writeErr(w, 400, expected.error().message());
  auto st = getStore();
  if (Error e = checkUploadRoom(r, st->Dir())) return failed(e);  // the body is not read
  auto tracked = transfers_.track(Transfers::Kind::upload, w, r, "image", "", name, uint64_t(r.contentLength.value_or(0)));
  auto info = st->Create(meta, r.body(), *expected);
  // The store moved between the fetch and the start (the body is still unread).
  if (info.error().is(store::ErrStoreMoved)) info = getStore()->Create(meta, r.body(), *expected);
  if (!info.ok()) return failed(info.error());
  logf("image {} stored as {} ({} bytes)", quote(name), info->ID, info->SizeBytes);
  writeJSON(w, 201, *info);
}

void Server::handleDownloadImage(http::ResponseWriter& w, http::Request& r) {
  auto img = getStore()->OpenFile(r.pathValue("id"));
  if (!img.ok()) {
    if (img.error().is(store::ErrImageNotFound)) writeErr(w, 404, "no such image");
    else writeErr(w, 500, operatorErrorText(*this, "download failed", img.error()));
    return;
  }
  if (img->info.Integrity == "corrupt" && r.tech) return writeErr(w, 409, corruptFileText("image", img->info.ID));
  Result<int64_t> size = os::descriptorSize(img->file.fd(), img->info.ID + ".wim");
  if (!size) return writeErr(w, 500, size.error().message());
  std::string fileName = img->info.ID + ".wim";
  w.header().set("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
  setReprDigest(w, img->info.SHA256);
  auto tracked = transfers_.track(Transfers::Kind::download, w, r, "image", img->info.ID, img->info.Name, uint64_t(*size));
  http::serveContent(w, r, fileName, imageValidators(img->info), img->file.fd(), *size);
}

void Server::handleVerifyImage(http::ResponseWriter& w, http::Request& r) {
  Result<protocol::ImageInfo> info = getStore()->VerifyImage(r.pathValue("id"));
  if (info) return writeJSON(w, 200, *info);
  writeVerifyErr(w, "no such image", info.error());
}

void Server::handleDeleteImage(http::ResponseWriter& w, http::Request& r) {
  Error e = getStore()->Delete(r.pathValue("id"));
  if (e.is(store::ErrImageNotFound)) {
    writeErr(w, 404, "no such image");
  } else if (e) {
    writeErr(w, 500, e.message());
  } else {
    w.writeHeader(204);
  }
}

}  // namespace tarrow::server
