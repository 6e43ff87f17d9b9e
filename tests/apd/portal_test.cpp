#include "apd/portal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "digest/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::apd::portal {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const PortalHosts kHosts{"portal.example.test", "hub.okta.example.test", "login.microsoft.example.test"};

TEST(ApdPortal, AddressRules) {
  const std::string page = "https://portal.example.test/app/apd/products";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  " + page + " ", page},
      {"HTTPS://Portal.Example.Test:443/app/apd/products", page},
      {"https://portal.example.test/x/../app/apd/products", page},
      {"https://portal.example.test/tenant/app/apd/products", "https://portal.example.test/tenant/app/apd/products"},
      {page + "/", std::nullopt},
      {page + "?", std::nullopt},
      {page + "#", std::nullopt},
      {page + "?a=1", std::nullopt},
      {"https://u@portal.example.test/app/apd/products", std::nullopt},
      {"http://portal.example.test/app/apd/products", std::nullopt},
      {"https://other.example.test/app/apd/products", std::nullopt},
      {"https://portal.example.test:8443/app/apd/products", std::nullopt},
      {"https://portal.example.test/app%2Fapd/products", std::nullopt},
      {"https://portal.example.test//app/apd/products", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_explicit_portal_url(text, kHosts), expected) << text;

  for (const auto* allowed : {"https://portal.example.test/sso", "https://hub.okta.example.test/signin",
                              "https://login.microsoft.example.test/oauth?x=1"}) {
    EXPECT_TRUE(is_allowed_sso_url(url::parse_url(allowed).value(), kHosts)) << allowed;
  }
  for (const auto* refused : {"http://hub.okta.example.test/", "https://hub.okta.example.test:444/",
                              "https://u:p@hub.okta.example.test/", "https://evil.example.test/", "about:blank"}) {
    EXPECT_FALSE(is_allowed_sso_url(url::parse_url(refused).value(), kHosts)) << refused;
  }
  EXPECT_EQ(navigation_page_marker(url::parse_url("https://u@hub.okta.example.test:444/a/b?q#f").value()),
            "https://hub.okta.example.test/a/b");
}

class PortalProfiles : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home = fs::canonical(dir.path()) / "home";
  testing::ScopedEnv env{"HOME", home.c_str()};
  fs::path project = fs::canonical(dir.path()) / "project";
  const std::string page = "https://portal.example.test/app/apd/products";
  fs::path root() const { return home / "Library/Application Support/Velmora/apd-portal-browser-profiles"; }
  std::string key() const { return digest::sha256_hex(page).substr(0, 32); }

  void SetUp() override {
    fs::create_directories(home / "Library");
    fs::create_directories(project);
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(PortalProfiles, APrivateLockedProfilePerPage) {
  fs::create_directories(home / "Library/Application Support/Velmora");
  fs::permissions(home / "Library/Application Support/Velmora",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  {
    auto profile = prepare_portal_profile(page, project);
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_EQ(profile->path, root() / key());
    EXPECT_EQ(mode_of(root()), 0700U);
    EXPECT_EQ(mode_of(profile->path), 0700U);
    EXPECT_EQ(mode_of(root() / (key() + ".lock")), 0600U);
    // Only what this part made or owns is brought to 0700.
    EXPECT_EQ(mode_of(home / "Library/Application Support/Velmora"), 0750U);
    // A second run for the same page fails at once while the first holds the profile.
    EXPECT_EQ(prepare_portal_profile(page, project).error().text(), "APD Portal profile is already in use");
    // Another page has its own.
    EXPECT_TRUE(prepare_portal_profile("https://portal.example.test/b/app/apd/products", project));
  }
  EXPECT_TRUE(prepare_portal_profile(page, project));

  // A lock file left 0644 is made 0600 and used.
  fs::permissions(root() / (key() + ".lock"),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(prepare_portal_profile(page, project));
  EXPECT_EQ(mode_of(root() / (key() + ".lock")), 0600U);
}

TEST_F(PortalProfiles, Refusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<fs::path()> project_root;
    std::string error;
  };
  const auto lock = [this] { return root() / (key() + ".lock"); };
  const std::vector<Case> cases = {
      {"no home", [] { ::unsetenv("HOME"); }, nullptr, "APD Portal profile root is unavailable"},
      {"relative home", [] { ::setenv("HOME", "rel/home", 1); }, nullptr, "APD Portal profile root is invalid"},
      {"dot-dot home", [this] { ::setenv("HOME", (home.string() + "/../home").c_str(), 1); }, nullptr,
       "APD Portal profile root is invalid"},
      {"home through a link",
       [this] {
         fs::create_directory_symlink(home, dir.path() / "link");
         ::setenv("HOME", (fs::canonical(dir.path()) / "link").c_str(), 1);
       },
       nullptr, "APD Portal profile ancestor is not safe"},
      {"root is a link",
       [this] {
         fs::create_directories(home / "Library/Application Support/Velmora");
         fs::create_directories(dir.path() / "elsewhere");
         fs::create_directory_symlink(dir.path() / "elsewhere", root());
       },
       nullptr, "APD Portal profile ancestor is not safe"},
      {"lock is a link",
       [&] {
         fs::create_directories(root());
         testing::write_file(dir.path() / "target", "");
         fs::create_symlink(dir.path() / "target", lock());
       },
       nullptr, "APD Portal profile lock could not be opened"},
      {"hard-linked lock",
       [&] {
         fs::create_directories(root());
         testing::write_file(lock(), "");
         fs::create_hard_link(lock(), dir.path() / "second");
       },
       nullptr, "APD Portal profile lock is not private"},
      {"project at home", nullptr, [this] { return home; },
       "APD Portal browser profile must be outside the selected project"},
      {"project at root", nullptr, [] { return fs::path("/"); },
       "APD Portal browser profile must be outside the selected project"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / "link");
    fs::remove_all(dir.path() / "elsewhere");
    fs::remove_all(dir.path() / "second");
    fs::remove_all(home / "Library/Application Support");
    ::setenv("HOME", home.c_str(), 1);
    if (c.arrange) c.arrange();
    auto profile = prepare_portal_profile(page, c.project_root ? c.project_root() : project);
    ASSERT_FALSE(profile) << c.name;
    EXPECT_EQ(profile.error().text(), c.error) << c.name;
  }
  ::setenv("HOME", home.c_str(), 1);
  if (::geteuid() == 0) {
    fs::remove_all(home / "Library/Application Support");
    fs::create_directories(root());
    ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare_portal_profile(page, project).error().text(),
              "APD Portal profile directory is not owned by the current user");
  }
}

}  // namespace
}  // namespace velmora::apd::portal
