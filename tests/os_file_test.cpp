/*
 * Tests the OS file layer inside the OsScratch fixture's empty folder, using path(name) and dir_.
 * Error values are false on success, and Result values are true on success with the value behind *
 * or ->. put and content write and read whole files through the same API being tested. Tests use
 * open handles to show what survives a replace, delete, lock or mode change made by name. They
 * also cover byte-exact I/O, sparse files past 4 GiB, file identity, long non-ASCII paths,
 * unbuffered I/O, directories and volume space.
 */
#include "os/file.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/dir.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/path.h"
#include "os/volume.h"
#include "support/os_scratch.h"
#include "support/portable.h"

namespace tarrow::os {
namespace {

using FileTest = OsScratch;

using testing::underWine;

// A failed ASSERT returns from put only, so the calling test keeps running after it.
void put(const std::string& path, std::string_view data) {
  Result<File> f = create(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_FALSE(f->write(data));
  ASSERT_FALSE(f->close());
}

// An open failure is returned as "<message>" instead of failing the test, so the mismatch appears
// in the caller's EXPECT.
std::string content(const std::string& path) {
  Result<File> f = openRead(path);
  if (!f) return "<" + f.error().message() + ">";
  std::string out;
  char buf[7];  // small: reads that end mid-way through a line ending
  for (;;) {
    Result<size_t> n = f->read(buf, sizeof buf);
    // A read of zero bytes marks the end of the file, and an error also ends the loop.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(FileTest, BinaryBytesRoundTripExactly) {
  // Line endings, ^Z and NUL are bytes like any other: no text mode anywhere.
  std::string bytes = "a\r\nb\nc\r\x1A\x00\xFF\r\n";
  // The explicit length 4 keeps the leading NUL, which a plain const char* constructor would stop
  // at.
  bytes.append(std::string("\0\x1A\r\n", 4));
  put(path("bin"), bytes);
  EXPECT_EQ(content(path("bin")), bytes);
  Result<Info> i = stat(path("bin"));
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ(i->size, static_cast<int64_t>(bytes.size()));

  Result<File> f = openRead(path("bin"));
  ASSERT_TRUE(f);
  char two[2];
  // readAt(buf, len, offset) takes an absolute offset. Offset 1 is the "\r\n" right after 'a'.
  Result<size_t> n = f->readAt(two, 2, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(two, *n), "\r\n");
  // Reading exactly at the file size returns 0 bytes, not an error.
  n = f->readAt(two, 2, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // at the end
}

TEST_F(FileTest, CreateModes) {
  put(path("f"), "old");
  // Exclusive refuses an existing file with ErrExist, and the message must name the path.
  Result<File> excl = create(path("f"), {.how = CreateMode::Exclusive});
  ASSERT_FALSE(excl);
  EXPECT_TRUE(excl.error().is(ErrExist)) << excl.error().message();
  EXPECT_NE(excl.error().message().find(path("f")), std::string::npos);

  // Keep opens the existing file without truncating it. append sends every write to the current
  // end.
  Result<File> keep = create(path("f"), {.how = CreateMode::Keep, .read = true, .append = true});
  ASSERT_TRUE(keep) << keep.error().message();
  ASSERT_FALSE(keep->write("+new"));
  char buf[16];
  Result<size_t> n = keep->readAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "old+new");
  // Cuts "old+new" back to "old".
  ASSERT_FALSE(keep->truncate(3));
  ASSERT_FALSE(keep->write("!"));  // an append file writes at its end, wherever that is
  ASSERT_FALSE(keep->close());
  EXPECT_EQ(content(path("f")), "old!");

  // The default create mode truncates an existing file to empty.
  Result<File> trunc = create(path("f"));
  ASSERT_TRUE(trunc);
  ASSERT_FALSE(trunc->close());
  EXPECT_EQ(content(path("f")), "");

  Result<File> missing = openRead(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotExist)) << missing.error().message();
  EXPECT_TRUE(stat(path("none")).error().is(ErrNotExist));
  EXPECT_TRUE(removeFile(path("none")).is(ErrNotExist));
  // removeIfExists treats a missing file as success, unlike removeFile.
  EXPECT_FALSE(removeIfExists(path("none")));
}

TEST_F(FileTest, ReplaceOverExistingAndWhileOpen) {
  put(path("catalog.json"), "first");
  put(path("catalog.json.tmp"), "second");
  // The temporary name disappears and its content takes the target name.
  ASSERT_FALSE(replaceFile(path("catalog.json.tmp"), path("catalog.json")));
  EXPECT_EQ(content(path("catalog.json")), "second");
  EXPECT_FALSE(exists(path("catalog.json.tmp")));

  // A reader of the old file (a download in progress) neither blocks the replace nor
  // sees the new content.
  Result<File> reader = openRead(path("catalog.json"));
  ASSERT_TRUE(reader);
  put(path("catalog.json.tmp"), "third and longer");
  // The replace must succeed while the target is open for reading.
  Error e = replaceFile(path("catalog.json.tmp"), path("catalog.json"));
  ASSERT_FALSE(e) << e.message();
  char buf[32];
  Result<size_t> n = reader->readAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  // The open handle still reads the file it opened, not the one now under that name.
  EXPECT_EQ(std::string(buf, *n), "second");
  EXPECT_EQ(content(path("catalog.json")), "third and longer");

  // A folder is never replaced by a file: both stay as they were.
  ASSERT_FALSE(makeDir(path("images")));
  put(path("images/kept.wim"), "kept");
  // A true Error means the replace failed.
  EXPECT_TRUE(replaceFile(path("catalog.json"), path("images")));
  EXPECT_EQ(content(path("images/kept.wim")), "kept");
  EXPECT_EQ(content(path("catalog.json")), "third and longer");
}

TEST_F(FileTest, DeleteWhileOpen) {
  put(path("image.wim"), "image bytes");
  Result<File> reader = openRead(path("image.wim"), true);
  ASSERT_TRUE(reader);
  // Removing a file that is open for reading succeeds.
  Error e = removeFile(path("image.wim"));
  ASSERT_FALSE(e) << e.message();
  char buf[32];
  Result<size_t> n = reader->readAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "image bytes");  // the open file reads on
  ASSERT_FALSE(reader->close());
  EXPECT_FALSE(exists(path("image.wim")));
  put(path("image.wim"), "new");  // and the name is free again
  EXPECT_EQ(content(path("image.wim")), "new");
}

TEST_F(FileTest, SparseFileOfFiveGiB) {
  // 5 << 30 is 5368709120 bytes.
  constexpr int64_t kSize = int64_t(5) << 30;
  Result<File> f = create(path("big.wim"), {.read = true});
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->setSparse());
  // Three bytes ending exactly at kSize give the file that size.
  ASSERT_FALSE(f->writeAt("end", kSize - 3));
  Result<int64_t> size = f->size();
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, kSize);
  char buf[8];
  Result<size_t> n = f->readAt(buf, sizeof buf, kSize - 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "end");
  // 3 << 30 is 3221225472, above the largest signed 32-bit value, so the offset must not be
  // truncated.
  n = f->readAt(buf, 1, int64_t(3) << 30);  // inside the hole, past 32 bits
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], '\0');
  ASSERT_FALSE(f->close());
  Result<Info> i = stat(path("big.wim"));
  ASSERT_TRUE(i);
  EXPECT_EQ(i->size, kSize);
  EXPECT_LT(i->allocated, int64_t(1) << 30);  // the hole takes no space
  EXPECT_EQ(i->kind, Kind::Regular);
}

TEST_F(FileTest, SameFileIdentity) {
  put(path("a"), "same bytes");
  put(path("b"), "same bytes");
  ASSERT_FALSE(makeDir(path("sub")));
  Result<bool> same = sameFile(path("a"), path("b"));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(*same);  // two files of one folder are two files
  EXPECT_TRUE(*sameFile(path("a"), path("a")));
  // The path through "sub/.." leads to the same file.
  EXPECT_TRUE(*sameFile(path("a"), joinPath(path("sub"), "../a")));
  EXPECT_TRUE(*sameFile(path("sub"), path("sub")));
  // A folder and its parent are two distinct objects.
  EXPECT_FALSE(*sameFile(path("sub"), dir_));

  Error e = hardLink(path("a"), path("link"));
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(*sameFile(path("a"), path("link")));
  // The hard link counts as a second name of "a". "b" has equal bytes but only one link.
  EXPECT_EQ(stat(path("a"))->links, 2);
  EXPECT_EQ(stat(path("b"))->links, 1);
  Result<File> fa = openRead(path("a"));
  Result<File> fl = openRead(path("link"));
  Result<File> fb = openRead(path("b"));
  ASSERT_TRUE(fa && fl && fb);
  // Identities from open handles match for linked names, differ for a separate file, and match
  // what stat reports.
  EXPECT_EQ(*fa->id(), *fl->id());
  EXPECT_FALSE(*fa->id() == *fb->id());
  EXPECT_EQ(stat(path("a"))->id, *fa->id());

  EXPECT_TRUE(sameFile(path("a"), path("none")).error().is(ErrNotExist));

  // Names that differ only in letter case are one file on Windows, two here.
  Result<bool> upper = sameFile(path("a"), path("A"));
#ifdef _WIN32
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_TRUE(*upper);
#else
  // Here "A" is a different name that does not exist.
  EXPECT_TRUE(upper.error().is(ErrNotExist));
#endif
}

TEST_F(FileTest, NonAsciiAndLongPaths) {
  // "café" and a CJK name, then a path far past the old 260-character limit.
  const std::string cafe = "caf\xC3\xA9";
  const std::string cjk = "\xE6\x98\xA0\xE5\x83\x8F";
  std::string deep = path(cafe);
  ASSERT_FALSE(makeDir(deep));
  while (deep.size() < 300) deep = joinPath(deep, std::string(40, 'd') + cjk);
  // Each segment adds 40 'd' characters and the CJK name, until the path is at least 300 bytes
  // long. makeDirs creates every level.
  Error e = makeDirs(deep);
  ASSERT_FALSE(e) << e.message();
  const std::string file = joinPath(deep, cjk + ".wim");
  // The file path is longer than the 260-character limit.
  ASSERT_GT(file.size(), 260u);
  put(file, "long");
  EXPECT_EQ(content(file), "long");

  Result<std::vector<DirEntry>> top = listDir(dir_);
  ASSERT_TRUE(top) << top.error().message();
  // The scratch folder starts empty, so the café folder is its only entry.
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, cafe);  // UTF-8 in, the same UTF-8 out
  EXPECT_EQ((*top)[0].kind, Kind::Directory);
  Result<std::vector<DirEntry>> inner = listDir(deep);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].name, cjk + ".wim");
  EXPECT_EQ((*inner)[0].kind, Kind::Regular);

  const std::string renamed = joinPath(deep, cafe + ".wim");
  ASSERT_FALSE(replaceFile(file, renamed));
  EXPECT_EQ(content(renamed), "long");
  EXPECT_FALSE(exists(file));
  // copyFile recreates the old name from the renamed file without moving it.
  ASSERT_FALSE(copyFile(renamed, file));
  EXPECT_EQ(content(file), "long");
  ASSERT_FALSE(removeFile(renamed));
  EXPECT_FALSE(exists(renamed));
  ASSERT_FALSE(removeAll(path(cafe)));
  EXPECT_FALSE(exists(path(cafe)));
}

TEST_F(FileTest, PrivateFilesAndFolders) {
  // The TLS key (0600) and a capture folder (0700) are the owner's alone; catalogs
  // (0644) and ordinary folders are not.
  if (underWine()) GTEST_SKIP() << "wine derives access lists from Unix modes and keeps none it is given";
  // The key is created with mode 0600, and setMode is then applied to the open handle as well.
  Result<File> key = create(path("key.pem"), {.mode = 0600});
  ASSERT_TRUE(key);
  ASSERT_FALSE(key->setMode(0600));
  ASSERT_FALSE(key->write("secret"));
  ASSERT_FALSE(key->close());
  put(path("catalog.json"), "[]");
  ASSERT_FALSE(setMode(path("catalog.json"), 0644));
  ASSERT_FALSE(makeDir(path("capture"), 0700));
  ASSERT_FALSE(makeDir(path("images"), 0755));

  // Owner-only modes (0600, 0700) count as private, while 0644 and 0755 do not.
  for (auto [name, want] : {std::pair{"key.pem", true}, {"capture", true}, {"catalog.json", false}, {"images", false}}) {
    Result<bool> p = isPrivate(path(name));
    ASSERT_TRUE(p) << name << ": " << p.error().message();
    EXPECT_EQ(*p, want) << name;
  }
  // A private file made shared again, and the other way round.
  ASSERT_FALSE(setMode(path("key.pem"), 0644));
  EXPECT_FALSE(*isPrivate(path("key.pem")));
  ASSERT_FALSE(setMode(path("catalog.json"), 0600));
  // Changing the mode leaves the content unchanged.
  EXPECT_TRUE(*isPrivate(path("catalog.json")));
  EXPECT_EQ(content(path("catalog.json")), "[]");
}

TEST_F(FileTest, UnbufferedWritesThenBufferedTail) {
  // Whole aligned blocks unbuffered where the volume allows it, the rest through the
  // cache: the file holds exactly what was written either way.
  Result<File> f = create(path("ingest.part"), {.unbuffered = true});
  ASSERT_TRUE(f) << f.error().message();
  // The buffer holds two blocks of kDirectAlign bytes at an aligned address, so both the length
  // and offset 0 meet the alignment an unbuffered write needs.
  AlignedBuffer buf = newAlignedBuffer(2 * kDirectAlign);
  // The i*7 pattern makes a misplaced or dropped block show up in the comparison.
  for (size_t i = 0; i < 2 * kDirectAlign; ++i) buf[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(f->writeAt(std::string_view(buf.get(), 2 * kDirectAlign), 0));
  // The 4-byte tail is not a whole block, so the file switches to buffered writes before writing
  // it.
  ASSERT_FALSE(f->setBuffered());
  EXPECT_FALSE(f->unbuffered());
  ASSERT_FALSE(f->writeAt("tail", 2 * kDirectAlign));
  f->startWriteback(0, 2 * kDirectAlign + 4);
  ASSERT_FALSE(f->sync());
  ASSERT_FALSE(f->close());
  std::string want(buf.get(), 2 * kDirectAlign);
  EXPECT_EQ(content(path("ingest.part")), want + "tail");
}

TEST_F(FileTest, LocksKeepOutOtherOpensButNoReads) {
  put(path("upload.zip"), "zip bytes");
  Result<File> holder = openRead(path("upload.zip"));
  Result<File> other = openRead(path("upload.zip"));
  ASSERT_TRUE(holder && other);
  ASSERT_FALSE(holder->lock());
  Result<bool> got = other->tryLock();
  ASSERT_TRUE(got) << got.error().message();
  // tryLock on a second handle of the same file reports false instead of an error while the first
  // handle holds the lock.
  EXPECT_FALSE(*got);
  EXPECT_EQ(content(path("upload.zip")), "zip bytes");  // the lock blocks no reader
  // The file was made by this process, so its owner is the process user.
  EXPECT_TRUE(*holder->ownedByProcessUser());
  ASSERT_FALSE(holder->close());
  EXPECT_TRUE(*other->tryLock());  // released with its file
}

TEST_F(FileTest, DirectoriesListAndRemove) {
  ASSERT_FALSE(makeDirs(path("a/b/c")));
  ASSERT_FALSE(makeDirs(path("a/b/c")));  // existing: fine
  put(path("a/b/file"), "x");
  // Making directories through a regular file fails, and the message names the file.
  Error onFile = makeDirs(path("a/b/file/d"));
  ASSERT_TRUE(onFile);
  EXPECT_NE(onFile.message().find("file"), std::string::npos);
  // Unlike makeDirs, makeDir reports an existing folder as ErrExist.
  EXPECT_TRUE(makeDir(path("a")).is(ErrExist));

  Result<std::vector<DirEntry>> ls = listDir(path("a/b"));
  ASSERT_TRUE(ls);
  // The entries are folder c and the file.
  ASSERT_EQ(ls->size(), 2u);
  EXPECT_TRUE(listDir(path("none")).error().is(ErrNotExist));

  ASSERT_FALSE(removeAll(path("a")));
  EXPECT_FALSE(exists(path("a")));
  EXPECT_FALSE(removeAll(path("a")));  // gone already: fine
  EXPECT_FALSE(syncDir(dir_));
  EXPECT_TRUE(syncDir(path("a")).is(ErrNotExist));

  // Temporary folders: fresh each time, named after the prefix, private.
  Result<std::string> t1 = makeTempDir(dir_, "svc-");
  Result<std::string> t2 = makeTempDir(dir_, "svc-");
  ASSERT_TRUE(t1 && t2) << t1.error().message() << t2.error().message();
  EXPECT_NE(*t1, *t2);
  // rfind with position 0 checks that the name starts with the prefix.
  EXPECT_EQ(baseName(*t1).rfind("svc-", 0), 0u) << *t1;
  EXPECT_EQ(stat(*t1)->kind, Kind::Directory);
  if (!underWine()) EXPECT_TRUE(*isPrivate(*t1));
  EXPECT_TRUE(makeTempDir(path("none"), "svc-").error().is(ErrNotExist));

  // A relative path is resolved against the current directory and cleaned, so "x/../y" ends in
  // "y".
  Result<std::string> abs = absolutePath(joinPath("x", "../y"));
  ASSERT_TRUE(abs) << abs.error().message();
  EXPECT_TRUE(isAbsolutePath(*abs)) << *abs;
  EXPECT_EQ(baseName(*abs), "y");
  // A trailing "/./" is cleaned away, giving the same text as cleanPath.
  EXPECT_EQ(*absolutePath(dir_ + "/./"), cleanPath(dir_));
}

TEST_F(FileTest, VolumeSpaceOfTheScratchFolder) {
  Result<VolumeSpace> s = volumeSpace(dir_);
  ASSERT_TRUE(s) << s.error().message();
  // A real volume has a nonzero total, and the space available to the caller cannot exceed it.
  EXPECT_GT(s->total, 0u);
  EXPECT_LE(s->available, s->total);
  EXPECT_FALSE(volumeSpace(path("none")));
}

}  // namespace
}  // namespace tarrow::os
