/*
 * Checks how a leading tilde becomes the home directory and how errors are rendered. The home
 * tests change HOME for the whole process, so their fixture saves it before each one and puts it
 * back after.
 */
#include "util/home.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/error.h"

namespace quorl {
namespace {

class HomeEnv : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_ = home;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // Empty means HOME was unset, which TearDown restores by unsetting it again; a HOME set to ""
    // is a different case and is set back.
    std::optional<std::string> saved_;
};

TEST_F(HomeEnv, ExpandsOnlyALeadingTildeOrTildeSlash) {
    ::setenv("HOME", "/home/alice", 1);
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"~", "/home/alice"},
        {"~/a/b", "/home/alice/a/b"},
        {"~/.quorl/node_storage", "/home/alice/.quorl/node_storage"},
        {"~user/x", "~user/x"},
        {"data/x", "data/x"},
        {"/abs/~/x", "/abs/~/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.path), c.expected) << c.path;
}

TEST_F(HomeEnv, HomeWithTrailingSlashGetsOneSeparator) {
    ::setenv("HOME", "/home/bob/", 1);
    EXPECT_EQ(expand_home("~/x"), "/home/bob/x");
}

TEST_F(HomeEnv, FallsBackToTheAccountDatabaseWhenHomeIsUnset) {
    ::unsetenv("HOME");
    // The test runs as a user with an account entry; its directory is not empty.
    std::string home = expand_home("~");
    EXPECT_FALSE(home.empty());
    // The account's directory may end in a slash: "/" must give "/q", while "/root" must give
    // "/root/q".
    EXPECT_EQ(expand_home("~/q"), (home.ends_with('/') ? home : home + "/") + "q");
}

TEST(ErrorRendering, TextErrorsAreQuotedSystemErrorsAreNot) {
    EXPECT_EQ(Error::text("Could not find home directory").diagnostic(),
              "\"Could not find home directory\"");
    // The inner quotes and the line break come out as two-character escapes, so the diagnostic
    // stays on one line.
    EXPECT_EQ(Error::text("say \"hi\"\n").diagnostic(), "\"say \\\"hi\\\"\\n\"");
    EXPECT_EQ(Error::system("No such file or directory (os error 2)").diagnostic(),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorl
