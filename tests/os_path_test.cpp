/*
 * Tests the pure path functions in both Windows and POSIX styles, passing the style explicitly so
 * every case runs on any platform. The tables show how each style handles separators, ".." steps,
 * drive letters and UNC shares.
 */
#include "os/path.h"

#include <gtest/gtest.h>

namespace tarrow::os {
namespace {

// Short names keep the case tables readable.
constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

struct Case {
  PathStyle style;
  const char* in;
  const char* want;
};

TEST(PathTest, Clean) {
  // ".." above a root is dropped, but it is kept at the front of a relative path. Windows output
  // always uses backslashes. "C:" with no separator is drive-relative and cleans to "C:.". A UNC
  // share acts as a volume that ".." cannot climb above, and a trailing backslash after a bare
  // share is kept as its root. A leading "/\" still counts as a UNC prefix in Windows style.
  const Case cases[] = {
      {P, "", "."},
      {P, "a//b/./c/", "a/b/c"},
      {P, "/../a/../../b", "/b"},
      {P, "../a/../../b", "../../b"},
      {P, "//server/share", "/server/share"},  // no UNC on POSIX
      {W, "", "."},
      {W, "a/b\\c\\", "a\\b\\c"},
      {W, "C:/images//x/../y", "C:\\images\\y"},
      {W, "C:\\..\\..", "C:\\"},
      {W, "C:", "C:."},
      {W, "C:a\\..\\..\\b", "C:..\\b"},
      {W, "\\\\server\\share", "\\\\server\\share"},
      {W, "\\\\server\\share\\", "\\\\server\\share\\"},
      {W, "//server/share/store", "\\\\server\\share\\store"},
      {W, "//server/share/store/../..", "\\\\server\\share\\"},
      {W, "\\\\server\\share\\store\\..\\other", "\\\\server\\share\\other"},
      {W, "/\\server/share\\a", "\\\\server\\share\\a"},
      {W, "\\top\\..\\x", "\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in, c.style), c.want) << c.in;
}

TEST(PathTest, Join) {
  struct JoinCase {
    PathStyle style;
    const char *a, *b, *want;
  };
  // The joined result is cleaned, so "./a" plus "../b" gives "b". Two empty parts give "", not
  // ".", and joining "x" onto "C:" stays drive-relative.
  const JoinCase cases[] = {
      {P, "a/", "b", "a/b"},
      {P, "./a", "../b", "b"},
      {P, "", "", ""},
      {P, "", "x/", "x"},
      {P, "/data", "", "/data"},
      {W, "\\\\server\\share\\store", "../other", "\\\\server\\share\\other"},
      {W, "//server/share", "store/images", "\\\\server\\share\\store\\images"},
      {W, "\\\\server\\share", "..\\..\\x", "\\\\server\\share\\x"},
      {W, "D:\\store", "incoming/3f9a", "D:\\store\\incoming\\3f9a"},
      {W, "C:", "x", "C:x"},
  };
  for (const JoinCase& c : cases) EXPECT_EQ(joinPath(c.a, c.b, c.style), c.want) << c.a << " + " << c.b;
}

TEST(PathTest, ParentBaseVolumeAbsolute) {
  // The parent of an entry directly under a share is the share root with a trailing backslash. The
  // parent of "/" is "/".
  const Case parents[] = {
      {P, "a/b/c", "a/b"}, {P, "c", "."}, {P, "/c", "/"}, {P, "/", "/"},
      {W, "\\\\server\\share\\store", "\\\\server\\share\\"},
      {W, "//server/share/store/catalog.json", "\\\\server\\share\\store"},
      {W, "C:\\store", "C:\\"}, {W, "C:x", "C:."}, {W, "a\\b", "a"},
  };
  for (const Case& c : parents) EXPECT_EQ(parentDir(c.in, c.style), c.want) << c.in;

  EXPECT_EQ(baseName("a/b/c.wim", P), "c.wim");
  // POSIX style treats a backslash as an ordinary character.
  EXPECT_EQ(baseName("a\\b\\c.wim", P), "a\\b\\c.wim");
  EXPECT_EQ(baseName("a\\b\\c.wim", W), "c.wim");
  // A bare share has an empty base name.
  EXPECT_EQ(baseName("\\\\server\\share", W), "");

  EXPECT_EQ(volumeName("C:\\x", W), "C:");
  // volumeName returns the volume in its original separators, without converting them.
  EXPECT_EQ(volumeName("//server/share/x", W), "//server/share");
  EXPECT_EQ(volumeName("\\\\server", W), "\\\\server");
  // Three leading backslashes do not form a UNC volume.
  EXPECT_EQ(volumeName("\\\\\\x", W), "");
  EXPECT_EQ(volumeName("C:\\x", P), "");

  EXPECT_TRUE(isAbsolutePath("/x", P));
  EXPECT_FALSE(isAbsolutePath("x", P));
  EXPECT_TRUE(isAbsolutePath("C:\\x", W));
  EXPECT_TRUE(isAbsolutePath("C:/x", W));
  EXPECT_TRUE(isAbsolutePath("\\\\server\\share", W));
  // Windows paths that are drive-relative, or rooted without a drive, are not absolute.
  EXPECT_FALSE(isAbsolutePath("C:x", W));
  EXPECT_FALSE(isAbsolutePath("\\x", W));
}

}  // namespace
}  // namespace tarrow::os
