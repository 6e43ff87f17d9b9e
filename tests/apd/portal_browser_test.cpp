// The APD Portal acquisition in a visible Chromium (under Xvfb) against a Portal of the test's own
// on https://127.0.0.1:443 (root, in a network of its own), its identity provider on
// https://localhost, with a test certificate the browser trusts through its SPKI digest.

#include <cstdlib>

#include "apd/portal.hpp"
#include "support/driver_sources.hpp"
#include "support/fake_java.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::apd::portal {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char* kMarker = "TEST_IN_PORTAL_NETWORK";
constexpr std::string_view kToken = "dev-token-5b1e";

// A certificate for 127.0.0.1 and localhost; the Base64 SHA-256 of its public key.
std::string make_certificate(const fs::path& dir) {
  write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::string d = dir.string();
  const std::string script =
      "cd '" + d +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null && "
      "openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform der | "
      "openssl dgst -sha256 -binary | openssl base64 -A > spki";
  EXPECT_EQ(std::system(script.c_str()), 0);
  return testing::read_file(dir / "spki");
}

TEST(ApdPortalSignIn, SsoTokenAndSanitizingPortalBrowser) {
  if (!testing::real_browser_available()) GTEST_SKIP() << "no distribution ChromeDriver pinned by this build";
  if (std::getenv(kMarker) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network of its own and port 443";
    return testing::rerun_current_test_under_unshare(
        {"-m", "-n", "sh", "-c", "ip link set lo up && exec xvfb-run -a \"$@\"", "sh"}, kMarker);
  }
  testing::TempDir dir;
  const std::string spki = make_certificate(dir.path());
  // The Portal: the products page sends a visitor without a session to the identity provider,
  // whose pre-filled identity page leads back through the Portal's callback.
  write_file(dir / "products.html",
             "<html><body><script>\n"
             "fetch('/report?cached=' + (localStorage.getItem('cached') ? 1 : 0) + '&other=' +\n"
             "      (localStorage.getItem('other') ? 1 : 0));\n"
             "if (!localStorage.getItem('session')) location.replace('https://localhost/sso/identity');\n"
             "</script>\n"
             "<button onclick=\"openDialog()\">Get  Dev\nToken</button>\n"
             "<script>\n"
             "function openDialog() {\n"
             "  localStorage.setItem('cached', 'x" +
                 std::string(kToken) +
                 "y');\n"
                 "  localStorage.setItem('other', 'keep');\n"
                 "  const d = document.createElement('div');\n"
                 "  d.setAttribute('role', 'dialog');\n"
                 "  d.setAttribute('aria-label', 'Authentication Token');\n"
                 "  d.innerHTML = '<textarea>" +
                 std::string(kToken) +
                 "</textarea>';\n"
                 "  document.body.appendChild(d);\n"
                 "}\n"
                 "</script></body></html>");
  write_file(dir / "identity.html",
             "<html><body><input type=email value='dev@example.test'>"
             "<button onclick=\"location.href='https://127.0.0.1/app/apd/callback'\">Next</button></body></html>");
  write_file(dir / "callback.html",
             "<html><body><script>localStorage.setItem('session', '1');"
             "location.replace('/app/apd/products');</script></body></html>");
  write_file(dir / "routes", "/app/apd/products 200 body=" + (dir / "products.html").string() +
                                 "\n/sso/identity 200 body=" + (dir / "identity.html").string() +
                                 "\n/app/apd/callback 200 body=" + (dir / "callback.html").string() +
                                 "\n/report 200 text=ok\n");
  write_file(dir / "record", "");
  testing::ScopedChild portal({testing::helper_path("fake_https_server").string(), (dir / "server.pem").string(),
                               (dir / "server.key").string(), (dir / "routes").string(), (dir / "record").string(),
                               "443"});
  ASSERT_TRUE(testing::eventually([] { return testing::loopback_port_answers(443); }));

  testing::ScopedEnv no_chrome("CHROME_BINARY", nullptr);
  const fs::path project = fs::canonical(dir.path()) / "project";
  fs::create_directories(project);
  SeleniumApdPortalTokenAcquirer acquirer({"127.0.0.1", "localhost", "login.example.invalid"}, {},
                                          {"--ignore-certificate-errors-spki-list=" + spki});
  const ApdPortalTokenRequest request{"https://127.0.0.1/app/apd/products", project, dir.path() / "chromedriver"};
  auto first = acquirer.acquire_token(request);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->value, kToken);
  // Signed in now (the profile keeps the session): the second run goes straight to the page, and
  // the first run left no storage item holding the token.
  auto second = acquirer.acquire_token(request);
  ASSERT_TRUE(second) << second.error().text();
  const std::string record = testing::read_file(dir / "record");
  EXPECT_EQ(record.find("/sso/identity"), record.rfind("/sso/identity")) << record;
  EXPECT_NE(record.find("/report?cached=0&other=1"), std::string::npos) << record;

  // A Portal address outside the rules starts nothing.
  EXPECT_EQ(acquirer.acquire_token({"https://127.0.0.1:8443/app/apd/products", project, std::nullopt}).error().text(),
            "APD Portal URL is not allowed");
}

}  // namespace
}  // namespace velmora::apd::portal
