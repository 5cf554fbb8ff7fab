// Extending PATH so that ffmpeg and ffprobe are found.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "app/ffmpeg_path.h"

namespace {
// The system directories, in the order the build-tree candidate list must return them.
const std::vector<std::string> SYSTEM = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
}

// Candidates that exist and are not already in PATH are prepended in candidate order, and existing
// PATH entries keep their places. For example, in the second case /usr/local/bin exists but is
// already present, so only /opt/homebrew/bin and /opt/local/bin are added. An empty PATH gets no
// trailing colon, because an empty entry would add the current directory. Entries are compared as
// exact text, so a trailing slash makes a different entry.
TEST(FfmpegPath, ExtendedPathCases) {
    const struct {
        const char* what;
        std::string path;
        std::vector<std::string> candidates;
        std::set<std::string> dirs;  // which candidates exist
        std::string expected;
    } cases[] = {
        {"two system dirs exist", "/usr/bin:/bin:/usr/sbin:/sbin", SYSTEM, {"/opt/homebrew/bin", "/usr/local/bin"},
         "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"an entry already in PATH stays where it is", "/usr/bin:/bin:/usr/local/bin", SYSTEM,
         {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"},
         "/opt/homebrew/bin:/opt/local/bin:/usr/bin:/bin:/usr/local/bin"},
        {"installed build: executable dir, then resources, then system dirs", "/usr/bin",
         {"/opt/talvern/bin", "/opt/talvern/share/talvern", "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"},
         {"/opt/talvern/bin", "/opt/talvern/share/talvern", "/usr/local/bin"},
         "/opt/talvern/bin:/opt/talvern/share/talvern:/usr/local/bin:/usr/bin"},
        {"a repeated candidate is taken once", "/bin", {"/usr/local/bin", "/usr/local/bin"}, {"/usr/local/bin"},
         "/usr/local/bin:/bin"},
        {"no candidate exists", "/usr/bin:/bin", SYSTEM, {}, "/usr/bin:/bin"},
        {"empty PATH gets no current-directory entry", "", SYSTEM, {"/usr/local/bin"}, "/usr/local/bin"},
        {"empty entries of an existing PATH are kept", "/a::/b", SYSTEM, {"/usr/local/bin"}, "/usr/local/bin:/a::/b"},
        {"comparison is exact text", "/usr/local/bin/", SYSTEM, {"/usr/local/bin"}, "/usr/local/bin:/usr/local/bin/"},
    };
    for (const auto& c : cases) {
        // Directory existence comes from the case's set, not from the filesystem.
        const auto exists = [&](const std::string& d) { return c.dirs.contains(d); };
        EXPECT_EQ(app::_extended_path(c.path, c.candidates, exists), c.expected) << c.what;
    }
}

TEST(FfmpegPath, BuildTreeUsesOnlyTheSystemDirectories) {
    EXPECT_EQ(app::ffmpeg_dir_candidates(), SYSTEM);
}

TEST(FfmpegPath, RewritesTheEnvironmentAndWarnsOnlyWhenFfmpegIsMissing) {
    // The caller's PATH is saved here and restored at the end. The test uses only EXPECT checks,
    // so the restore line always runs.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    const auto real_dir = [](const std::string& d) { return d == "/usr/bin"; };

    ::setenv("PATH", "/nonexistent", 1);
    testing::internal::CaptureStdout();
    // real_dir says /opt/homebrew/bin does not exist, so PATH is left as /nonexistent. ffmpeg
    // cannot be found there, so the warning is printed.
    app::_ensure_ffmpeg_on_path({"/opt/homebrew/bin"}, real_dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "⚠️  ffmpeg/ffprobe not found on PATH — audio loading will fail. "
              "Install ffmpeg (e.g. `brew install ffmpeg`).\n");
    EXPECT_STREQ(std::getenv("PATH"), "/nonexistent");

    ::setenv("PATH", "/nonexistent", 1);
    testing::internal::CaptureStdout();
    // /usr/bin counts as existing and is prepended. This case needs ffmpeg installed in /usr/bin
    // on the test machine for no warning to appear.
    app::_ensure_ffmpeg_on_path({"/usr/bin"}, real_dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/nonexistent");

    ::setenv("PATH", saved.c_str(), 1);
}

TEST(FfmpegPath, FindProgramNeedsAnExecutableFile) {
    // Unlike the cases above, these checks look at real files. A directory is searched only when
    // it is named in the given path string.
    EXPECT_TRUE(app::find_program("ffmpeg", "/nonexistent:/usr/bin"));
    EXPECT_FALSE(app::find_program("ffmpeg", "/nonexistent"));
    EXPECT_FALSE(app::find_program("passwd", "/etc"));  // a file, but not executable
    EXPECT_FALSE(app::find_program("bin", "/usr"));     // a directory
}
