#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/credential.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::control {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 43 characters that decode to exactly 32 bytes.
const std::string kToken = text::base64url_encode(std::string(32, '\x5a'));

std::filesystem::path private_dir(const TempDir& dir, const std::string& name, std::filesystem::perms mode) {
  const auto path = dir / name;
  std::filesystem::create_directories(path);
  std::filesystem::permissions(path, mode);
  return path;
}

bool authorizes(const ControlCredential& credential, std::vector<http::Header> headers) {
  return credential.authorizes(headers);
}

TEST(ControlCredential, CreatesAPrivateTokenOnceAndReusesIt) {
  TempDir dir;
  const auto parent = private_dir(dir, "private", std::filesystem::perms::owner_all);
  const auto path = parent / "token";
  const auto created = ControlCredential::load_or_create(path);
  ASSERT_TRUE(created) << created.error().text();
  const std::string stored = read_file(path);
  ASSERT_EQ(stored.size(), 65u);
  EXPECT_EQ(stored.back(), '\n');
  EXPECT_TRUE(text::is_base64url_alphabet(stored.substr(0, 64)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string bearer = "Bearer " + stored.substr(0, 64);
  EXPECT_TRUE(authorizes(*created, {{"Authorization", bearer}}));
  // A second start reads the same token.
  const auto reused = ControlCredential::load_or_create(path);
  ASSERT_TRUE(reused);
  EXPECT_TRUE(authorizes(*reused, {{"Authorization", bearer}}));
  EXPECT_EQ(read_file(path), stored);
}

TEST(ControlCredential, RefusesUnsafeLocationsAndMalformedTokens) {
  TempDir dir;
  const auto open_parent = private_dir(dir, "open", std::filesystem::perms(0755));
  // Creation needs a 0700 parent; an existing valid file under 0755 loads.
  EXPECT_EQ(ControlCredential::load_or_create(open_parent / "token").error().text(),
            "control auth token file `" + (open_parent / "token").string() +
                "`: the private target parent must be owned by the current user with mode 0700");
  EXPECT_FALSE(std::filesystem::exists(open_parent / "token"));
  write_file(open_parent / "valid", kToken + "\r\n\r\n", 0600);
  const auto loaded = ControlCredential::load_or_create(open_parent / "valid");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(authorizes(*loaded, {{"Authorization", "Bearer " + kToken}}));

  const auto writable = private_dir(dir, "writable", std::filesystem::perms(0770));
  const auto target = private_dir(dir, "target", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(target, dir / "link");
  EXPECT_EQ(ControlCredential::load_or_create("relative/token").error().text(),
            "control auth token file path must be absolute");
  EXPECT_EQ(ControlCredential::load_or_create(dir / "link" / "token").error().text(),
            "control auth token parent must be a regular directory");
  EXPECT_EQ(ControlCredential::load_or_create(writable / "token").error().text(),
            "control auth token parent must be current-user-owned and not group/other writable");
  // The system's error, after the folder it was about.
  const auto missing = ControlCredential::load_or_create(dir / "missing" / "token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<VelmoraError::Io>());
  EXPECT_EQ(missing.error().text(), "io error: control auth token parent `" + (dir / "missing").string() +
                                        "` must be an existing directory: No such file or directory (os error 2)");

  const auto parent = private_dir(dir, "tokens", std::filesystem::perms::owner_all);
  struct Case {
    std::string content;
    ::mode_t mode;
    std::string reason;
  };
  const std::string prefix = "control auth token ";
  const Case cases[] = {
      {"abc", 0600, "must contain at least 32 random bytes encoded as base64url"},
      {std::string(45, 'A'), 0600, "must be unpadded base64url"},        // no base64 text has 45 characters
      {kToken.substr(0, 42) + "B", 0600, "must be unpadded base64url"},  // spare bits set
      {" " + kToken, 0600, "must contain at least 32 random bytes encoded as base64url"},
      {std::string(43, '\xff'), 0600, "file must contain UTF-8 base64url text"},
      {kToken, 0644, "file `{}`: the private target must have mode 0600"},
      {std::string(513, 'A'), 0600, "file `{}`: the target exceeds its size limit"},
  };
  int index = 0;
  for (const auto& [content, mode, reason] : cases) {
    const auto path = parent / ("t" + std::to_string(index++));
    write_file(path, content, mode);
    std::string expected = prefix + reason;
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    EXPECT_EQ(ControlCredential::load_or_create(path).error().text(), expected) << content;
  }
  // Two links to one file.
  write_file(parent / "linked", kToken, 0600);
  std::filesystem::create_hard_link(parent / "linked", parent / "second");
  EXPECT_EQ(ControlCredential::load_or_create(parent / "linked").error().text(),
            "control auth token file `" + (parent / "linked").string() +
                "`: the target must be single-linked and owned by the current user");
}

TEST(ControlCredential, AcceptsOnlyTheExactBearerForm) {
  const ControlCredential credential = ControlCredential::of_token(kToken);
  struct Case {
    std::vector<http::Header> headers;
    bool accepted;
  };
  const Case cases[] = {
      {{{"Authorization", "Bearer " + kToken}}, true},
      {{{"authorization", "Bearer " + kToken}}, true},  // header names ignore case
      {{{"Authorization", "bearer " + kToken}}, false},
      {{{"Authorization", "Bearer  " + kToken}}, false},
      {{{"Authorization", "Bearer "}}, false},
      {{{"Authorization", "Bearer"}}, false},
      {{{"Authorization", "Bearer " + kToken + "\xc3\xa9"}}, false},
      {{{"Authorization", "Bearer " + kToken.substr(0, 20) + "\t" + kToken.substr(20)}}, false},
      {{{"Authorization", "Bearer " + kToken + "x"}}, false},
      {{}, false},
      // Only the first of two is looked at.
      {{{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + kToken}}, false},
      {{{"Authorization", "Bearer " + kToken}, {"Authorization", "Bearer wrong"}}, true},
  };
  for (const auto& [headers, accepted] : cases) {
    EXPECT_EQ(credential.authorizes(headers), accepted) << (headers.empty() ? "" : headers[0].value);
  }
}

TEST(Base64Url, DecodesOnlyCanonicalUnpaddedText) {
  EXPECT_EQ(text::base64url_encode(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(text::base64url_decode("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(text::base64url_decode(""), "");
  EXPECT_FALSE(text::base64url_decode("-_9"));    // spare bits
  EXPECT_FALSE(text::base64url_decode("AAAAA"));  // length
  EXPECT_FALSE(text::base64url_decode("AA=="));   // padding
}

}  // namespace
}  // namespace velmora::control
