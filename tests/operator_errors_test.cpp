/*
 * Tests how server paths are removed from error text shown to an operator.
 * serverPathRoles(dataDir, storeDir) builds role names, and withoutServerPaths uses them to
 * replace each path with the part below the role's folder plus a phrase such as "in the image
 * store". Absolute paths outside the roles shrink to their last name, and text without paths is
 * returned unchanged. operatorErrorText returns the rewritten text and sends the original to the
 * log only when something was rewritten.
 */
#include "server/operator_errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace tarrow::server {
namespace {

TEST(WithoutServerPathsTest, PathsBecomeNamesInTheirRoles) {
  // The current directory lets one case spell the relative data directory as an absolute path.
  const std::string cwd = std::filesystem::current_path().string();
  const std::vector<pathRole> roles = serverPathRoles("/srv/data", "/srv/data/store");
  // With a relative data directory, both the relative and the cwd-based absolute spelling must be
  // recognised.
  const std::vector<pathRole> relative = serverPathRoles("data", "data/store");
  // The table shows that the most specific folder wins: the staging area beats the image store,
  // which beats the data directory. It also shows that a role folder named on its own becomes just
  // "the image store". A match has to end on a whole path component, so "/srv/database" is not
  // treated as "/srv/data".
  struct Case {
    std::string in, want;
    // Selects the absolute or the relative role set for each case.
    const std::vector<pathRole>* roles;
  } cases[] = {
      {"stat /srv/data/store/incoming/3f9a07c2b1d4/capture.wim: No such file or directory",
       "stat 3f9a07c2b1d4/capture.wim in the capture staging area: No such file or directory", &roles},
      {"open /srv/data/store/catalog.json.tmp: No space left on device",
       "open catalog.json.tmp in the image store: No space left on device", &roles},
      {"rename /srv/data/store/images/a.wim.part /srv/data/store/images/a.wim: Input/output error",
       "rename images/a.wim.part in the image store images/a.wim in the image store: Input/output error", &roles},
      {"open /srv/data/clientlogs/S-r.log.tmp: Read-only file system",
       "open S-r.log.tmp in the client log folder: Read-only file system", &roles},
      {"events: open /srv/data/events.ndjson: Permission denied",
       "events: open events.ndjson in the data directory: Permission denied", &roles},
      {"the upload of 9 bytes does not fit: only 1 bytes are free on the volume of /srv/data/store",
       "the upload of 9 bytes does not fit: only 1 bytes are free on the volume of the image store", &roles},
      {"mkdir \"/srv/data/store/incoming\": denied", "mkdir \"the capture staging area\": denied", &roles},
      // Not a directory of the server's, but still a server path: only its name stays.
      {"open /srv/database/x.wim: gone", "open x.wim: gone", &roles},
      {"open /etc/ostrevaine/: gone", "open ostrevaine: gone", &roles},
      {"copy C:\\Store\\images\\a.wim \\\\nas\\share\\b.wim: denied", "copy a.wim b.wim: denied", &roles},
      // Texts that hold no path are left alone.
      {"net.exe failed: exit status 2: The account already exists.",
       "net.exe failed: exit status 2: The account already exists.", &roles},
      {"1/2 done, 50% / 100%", "1/2 done, 50% / 100%", &roles},
      {"", "", &roles},
      // A relative data directory: its paths in both spellings, but the word "data" stays.
      {"open data/store/catalog.json.tmp: full", "open catalog.json.tmp in the image store: full", &relative},
      {"open " + cwd + "/data/events.ndjson: full", "open events.ndjson in the data directory: full", &relative},
      {"reading data: metadata/x is bad", "reading data: metadata/x is bad", &relative},
  };
  // Paths in Windows and UNC form are reduced to base names too. Slashes inside "1/2" or
  // "metadata/x" are not read as paths.
  for (const Case& c : cases) EXPECT_EQ(withoutServerPaths(c.in, *c.roles), c.want) << c.in;
}

TEST(OperatorErrorTextTest, LogsTheFullTextOnlyWhenAPathWasRemoved) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The mutex keeps the vector consistent if logging reaches the sink from any other thread.
  setLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  const std::vector<pathRole> roles = serverPathRoles("/srv/data", "/srv/data/store");
  // The context "upload failed" goes into the log only; the returned text is the rewritten error
  // alone.
  EXPECT_EQ(operatorErrorText("upload failed", Error::make("open /srv/data/store/images/a.wim.part: full"), roles),
            "open images/a.wim.part in the image store: full");
  // No path was removed here, so the text comes back as it is and nothing is logged.
  EXPECT_EQ(operatorErrorText("upload failed", Error::make("store: image not found"), roles), "store: image not found");
  setLogSink(nullptr);
  // Exactly one line means only the first call wrote to the log.
  ASSERT_EQ(lines.size(), 1u);
  // The logged form is the context, ": ", and the error text with its full path. ends_with skips
  // over the stamp.
  EXPECT_TRUE(lines[0].ends_with(" upload failed: open /srv/data/store/images/a.wim.part: full\n")) << lines[0];
}

}  // namespace
}  // namespace tarrow::server
