// Two Macs of one account, end to end: two trusted production copies of the bundle, each with its
// own home, XDG folders and engine state, on one virtual screen and one accessibility bus, signed
// in to the one fake account service as a user signs in. Each registers with a verified proof and
// publishes its snapshot, and each Devices page lists the other Mac with its project while showing
// its own pairing code. B asks for A's project, typing A's code; A's first try at accepting with a
// wrong code is blocked with its sentence and nothing is uploaded, the right code accepts, and
// "Prepare Encrypted Clone" uploads the ciphertext in chunks; B's "Download Encrypted Clone" puts
// the project under "~/Velmora Clones" byte for byte and into B's workspace, and both pages say
// "Completed". Every step goes through the accessibility bus: buttons by their actions, the
// sign-in's fields by the bus's keyboard, the pairing dialog's field by an edit as a screen reader
// makes it. Both copies quit with status 0.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "accessibility_bus.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "platform/codex_windows/accessibility.hpp"
#include "production_bundle.hpp"
#include "support/account_service.hpp"
#include "support/json_lines.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using codex::AccessibilityTree;
using codex::AccessibleElement;
using JSON = nlohmann::json;
using testing::eventually;
using testing::LaunchedCopy;

constexpr const char* kRunVariable = "VELMORA_TWO_MACS_E2E";
const std::string kEmail = "ann@example.com";
const std::string kPassword = "correct-horse-battery";
const std::string kMismatch =
    "Pairing code did not match the peer device. The remote clone was blocked and no trust was saved.";
// AT-SPI's roles of a text field and of a password field.
constexpr std::uint32_t kText = 61;
constexpr std::uint32_t kPasswordText = 40;
// A checkable button (the top bar's tabs, the Devices sidebar's rows).
constexpr std::uint32_t kCheckBox = 7;

std::vector<JSON> requestsTo(const fs::path& stateDir, const std::string& method, const std::string& pathPart) {
  std::vector<JSON> out;
  for (auto& request : testing::readJSONLines(stateDir / "requests.jsonl"))
    if (request["method"] == method && request["path"].get<std::string>().find(pathPart) != std::string::npos)
      out.push_back(std::move(request));
  return out;
}

// What the service was asked, a line a request, for a failure's message.
std::string requestLines(const fs::path& stateDir) {
  std::string out;
  for (const auto& r : testing::readJSONLines(stateDir / "requests.jsonl"))
    out += r.value("method", "") + " " + r.value("path", "") + " (" + r.value("proof", "") + ")\n";
  return out;
}

// A ClaimCenter project: its product file, sources in nested folders, an empty file, and 17 MiB
// of bytes that do not compress, so that the ciphertext takes three 8 MiB chunks.
void writeProject(const fs::path& root) {
  testing::writeFile(root / "modules/configuration/product.properties",
                     "product.name=ClaimCenter\nproduct.version=10.2.3\n");
  testing::writeFile(root / "modules/configuration/config/logging/log4j2.xml", "<Configuration status=\"warn\"/>\n");
  testing::writeFile(root / "modules/configuration/gsrc/acme/Claims.gs", "package acme\n\nclass Claims {\n}\n");
  testing::writeFile(root / "notes/empty.txt", "");
  std::mt19937_64 random(83);
  std::string bytes(17u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const auto word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  testing::writeFile(root / "modules/configuration/res/blob.bin", bytes);
}

// Every regular file under `root` by its relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = testing::readFile(entry.path());
  return files;
}

// The folders a desktop session gives each user, inside `home`.
std::vector<std::string> xdgFolders(const fs::path& home) {
  const std::pair<const char*, fs::path> folders[] = {{"XDG_CONFIG_HOME", home / ".config"},
                                                      {"XDG_DATA_HOME", home / ".local/share"},
                                                      {"XDG_STATE_HOME", home / ".local/state"},
                                                      {"XDG_CACHE_HOME", home / ".cache"},
                                                      {"XDG_RUNTIME_DIR", home / ".runtime"}};
  std::vector<std::string> out;
  for (const auto& [name, path] : folders) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    out.push_back(std::string(name) + "=" + path.string());
  }
  return out;
}

TEST(DevicesTwoBundlesEndToEnd, AProjectMovesFromOneSignedInMacToTheOtherThroughTheirDevicesPages) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::FakeAccountService service(
      JSON{{"users", JSON::array({{{"id", "user-1"}, {"email", kEmail}, {"password", kPassword}}})}});
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path homeA = root / "home-a", homeB = root / "home-b";
  fs::create_directories(homeA);
  fs::create_directories(homeB);
  const fs::path project = homeA / "Projects/Claims";
  writeProject(project);
  std::vector<std::string> env{std::string(kRunVariable) + "=1",
                               "VELMORA_TWO_MACS_STATE=" + service.stateDirectory().string(), "HOME=" + root.string(),
                               "XDG_RUNTIME_DIR=" + (root / "runtime").string()};
  fs::create_directories(root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& [name, home] : {std::pair{"A", homeA}, std::pair{"B", homeB}}) {
    const std::string prefix = std::string("VELMORA_TWO_MACS_") + name;
    const fs::path executable = testing::productionBundle(root / (std::string("bundle-") + name), service.origin());
    env.push_back(prefix + "_APP=" + executable.string());
    env.push_back(prefix + "_HOME=" + home.string());
    env.push_back(prefix + "_CA=" + service.caFile().string());
    env.push_back(prefix + "_LOG=" + (root / (std::string("app-") + name + ".log")).string());
  }
  {
    testing::VirtualScreen screen("1600x1200");
    ASSERT_FALSE(screen.display().empty());
    const auto run = testing::runThisTestOnScreen(screen, "DevicesTwoBundlesEndToEnd.DISABLED_Run", env,
                                                  root / "run.log", 240, {"/usr/bin/dbus-run-session", "--"});
    EXPECT_TRUE(run.exitedZero) << run.output << "\n--- A:\n"
                                << testing::readFile(root / "app-A.log") << "\n--- B:\n"
                                << testing::readFile(root / "app-B.log");
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  }

  // Each Mac registered with a proof the service verified with the key it registered, under a
  // device id of its own kept with its transfer identity in its own engine state, and published
  // its snapshot.
  const auto registrations = requestsTo(service.stateDirectory(), "POST", "/v1/account/devices/register");
  std::set<std::string> devices;
  for (const auto& r : registrations) {
    EXPECT_EQ(r["proof"], "verified") << r.dump();
    devices.insert(JSON::parse(r["body"].get<std::string>()).value("device_id", ""));
  }
  EXPECT_EQ(devices.size(), 2u);
  for (const auto& home : {homeA, homeB})
    EXPECT_FALSE(fs::is_empty(home / "Library/Application Support/Velmora/AccountCloneTransfer")) << home;
  std::set<std::string> publishers;
  for (const auto& r : requestsTo(service.stateDirectory(), "POST", "/v1/account/devices/session")) {
    EXPECT_EQ(r["proof"], "verified") << r.dump();
    publishers.insert(JSON::parse(r["body"].get<std::string>()).value("device_id", ""));
  }
  EXPECT_EQ(publishers, devices);
  // The ciphertext went up in 8 MiB chunks (the last one the rest), and came down the same way.
  std::vector<std::size_t> sizes;
  for (const auto& chunk : requestsTo(service.stateDirectory(), "PUT", "/chunks/"))
    sizes.push_back(std::stoul(chunk["body"].get<std::string>().substr(1)));  // "[<n> bytes]"
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 8u << 20);
  EXPECT_EQ(sizes[1], 8u << 20);
  EXPECT_GT(sizes[2], 1u << 20);
  EXPECT_LE(sizes[2], 8u << 20);
  EXPECT_EQ(requestsTo(service.stateDirectory(), "GET", "/chunks/").size(), 3u);

  // The clone holds every file of the project, byte for byte.
  fs::path clone;
  if (fs::exists(homeB / "Velmora Clones"))
    for (const auto& entry : fs::directory_iterator(homeB / "Velmora Clones"))
      if (entry.is_directory()) clone = entry.path();
  ASSERT_FALSE(clone.empty()) << "nothing under ~/Velmora Clones";
  EXPECT_EQ(tree(clone), tree(project));
}

// ---- The run, inside its own session bus on the virtual screen ------------------------------------

QDBusConnection accessibilityBus() { return testing::accessibilityBus("two-macs-e2e-a11y"); }

// The first element below `root` that is showing and satisfies `matches`.
std::optional<AccessibleElement> showing(AccessibilityTree& tree, const AccessibleElement& root,
                                         const std::function<bool(const AccessibleElement&)>& matches) {
  std::deque<AccessibleElement> queue{root};
  for (int examined = 0; !queue.empty() && examined < 4096; ++examined) {
    const auto element = queue.front();
    queue.pop_front();
    if (matches(element)) {
      const auto states = tree.states(element);
      if (states && states->has(codex::state::showing)) return element;
    }
    if (const auto children = tree.children(element, 256))
      queue.insert(queue.end(), children->begin(), children->end());
  }
  return std::nullopt;
}

std::optional<AccessibleElement> showingNamed(AccessibilityTree& tree, const AccessibleElement& root,
                                              const std::string& name,
                                              std::optional<std::uint32_t> role = std::nullopt) {
  return showing(tree, root,
                 [&](const AccessibleElement& e) { return tree.name(e) == name && (!role || tree.role(e) == role); });
}

// Every name and text the application shows.
std::string accessibleTexts(AccessibilityTree& tree, const AccessibleElement& root) {
  std::string out;
  std::deque<AccessibleElement> queue{root};
  for (int examined = 0; !queue.empty() && examined < 4096; ++examined) {
    const auto element = queue.front();
    queue.pop_front();
    out += tree.name(element).value_or("") + " [" + std::to_string(tree.role(element).value_or(0)) + "]\n" +
           tree.text(element).value_or("") + "\n";
    if (const auto children = tree.children(element, 256))
      queue.insert(queue.end(), children->begin(), children->end());
  }
  return out;
}

// Presses the showing, enabled element named `name` (a push button unless `role` says otherwise);
// a redrawn page replaces its buttons, so each try looks it up again.
bool pressShowing(AccessibilityTree& tree, const AccessibleElement& root, const std::string& name,
                  std::uint32_t role = codex::role::pushButton,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return eventually(
      [&] {
        const auto element = showingNamed(tree, root, name, role);
        const auto states = element ? tree.states(*element) : std::nullopt;
        return states && states->has(codex::state::enabled) && tree.doAction(*element, 0);
      },
      limit);
}

bool pressReturn() { return testing::pressReturnKey(accessibilityBus()); }

// Signs in as the sign-in screen asks: the address typed and Return, the password typed and Return.
void signIn(LaunchedCopy& copy) {
  auto& tree = *copy.tree;
  const auto& app = *copy.app;
  ASSERT_TRUE(testing::waitFor(tree, app, "Sign in to Velmora")) << "the sign-in screen";
  std::optional<AccessibleElement> email;
  ASSERT_TRUE(eventually([&] { return (email = showingNamed(tree, app, "Email", kText)).has_value(); }));
  ASSERT_TRUE(testing::clickMiddle(accessibilityBus(), tree, *email));
  ASSERT_TRUE(testing::typeKeys(accessibilityBus(), kEmail));
  ASSERT_TRUE(eventually([&] { return tree.text(*email) == kEmail; })) << tree.text(*email).value_or("");
  ASSERT_TRUE(pressReturn());
  std::optional<AccessibleElement> password;
  ASSERT_TRUE(eventually([&] {
    return (password = showing(tree, app, [&](const AccessibleElement& e) { return tree.role(e) == kPasswordText; }))
        .has_value();
  })) << "the password step";
  ASSERT_TRUE(testing::clickMiddle(accessibilityBus(), tree, *password));
  ASSERT_TRUE(testing::typeKeys(accessibilityBus(), kPassword));
  ASSERT_TRUE(pressReturn());
  ASSERT_TRUE(eventually([&] {
    return showingNamed(tree, app, "Profile and security", codex::role::pushButton).has_value();
  })) << "the workspace";
}

// The top bar's tab named `name`, toggled on.
bool selectTab(AccessibilityTree& tree, const AccessibleElement& app, const std::string& name) {
  return eventually([&] {
    const auto tab = showingNamed(tree, app, name, kCheckBox);
    return tab && tree.doAction(*tab, 0);
  });
}

// The Devices tab, then this Mac's transfer identity opened: its pairing code.
std::string openDevicesAndReadOwnPairingCode(LaunchedCopy& copy) {
  auto& tree = *copy.tree;
  const auto& app = *copy.app;
  EXPECT_TRUE(selectTab(tree, app, "Devices"));
  EXPECT_TRUE(pressShowing(tree, app, "▸ Transfer Identity")) << accessibleTexts(tree, app);
  const std::regex code("[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}");
  std::string found;
  EXPECT_TRUE(eventually([&] {
    const auto label = showing(
        tree, app, [&](const AccessibleElement& e) { return std::regex_match(tree.name(e).value_or(""), code); });
    if (label) found = *tree.name(*label);
    return label.has_value();
  })) << "this Mac's pairing code\n"
      << accessibleTexts(tree, app);
  return found;
}

// The pairing dialog's field filled with `code` and "Verify and Trust" pressed.
void answerPairingDialog(LaunchedCopy& copy, const std::string& code) {
  auto& tree = *copy.tree;
  const auto& app = *copy.app;
  std::optional<AccessibleElement> field;
  ASSERT_TRUE(eventually([&] {
    return (field = showingNamed(tree, app, "Pairing code from peer device")).has_value();
  })) << "the pairing dialog\n"
      << accessibleTexts(tree, app);
  ASSERT_TRUE(testing::setEditableText(accessibilityBus(), *field, code));
  ASSERT_TRUE(eventually([&] { return tree.text(*field) == code; })) << tree.text(*field).value_or("");
  ASSERT_TRUE(pressShowing(tree, app, "Verify and Trust"));
}

bool shows(AccessibilityTree& tree, const AccessibleElement& app, const std::string& text,
           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return eventually([&] { return accessibleTexts(tree, app).find(text) != std::string::npos; }, limit);
}

// A row of the Devices sidebar, toggled on: this Mac's, or the other Mac's (the row without "This Mac").
bool selectDeviceRow(AccessibilityTree& tree, const AccessibleElement& app, bool thisMac) {
  return eventually([&] {
    const auto row = showing(tree, app, [&](const AccessibleElement& e) {
      const auto name = tree.name(e).value_or("");
      return tree.role(e) == kCheckBox && name.starts_with("▣") &&
             (name.find("This Mac") != std::string::npos) == thisMac;
    });
    return row && tree.doAction(*row, 0);
  });
}
bool selectOtherMac(AccessibilityTree& tree, const AccessibleElement& app) { return selectDeviceRow(tree, app, false); }
bool selectThisMac(AccessibilityTree& tree, const AccessibleElement& app) { return selectDeviceRow(tree, app, true); }

TEST(DevicesTwoBundlesEndToEnd, DISABLED_Run) {
  if (!std::getenv(kRunVariable)) GTEST_SKIP() << "started by the end-to-end test only";
  const fs::path state = std::getenv("VELMORA_TWO_MACS_STATE");
  const fs::path homeA = std::getenv("VELMORA_TWO_MACS_A_HOME");
  const fs::path homeB = std::getenv("VELMORA_TWO_MACS_B_HOME");
  // One at a time: the sign-in's keys go to the window that has the focus.
  LaunchedCopy a;
  ASSERT_NO_FATAL_FAILURE(launchCopy(a, "VELMORA_TWO_MACS_A", xdgFolders(homeA)));
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  LaunchedCopy b;
  ASSERT_NO_FATAL_FAILURE(launchCopy(b, "VELMORA_TWO_MACS_B", xdgFolders(homeB)));
  ASSERT_NO_FATAL_FAILURE(signIn(b));
  auto& treeA = *a.tree;
  auto& treeB = *b.tree;
  const auto& appA = *a.app;
  const auto& appB = *b.app;

  const std::string codeA = openDevicesAndReadOwnPairingCode(a);
  const std::string codeB = openDevicesAndReadOwnPairingCode(b);
  // Both registered and published within 15 s of signing in.
  ASSERT_TRUE(eventually(
      [&] {
        std::set<std::string> publishers;
        for (const auto& r : requestsTo(state, "POST", "/v1/account/devices/session"))
          publishers.insert(JSON::parse(r["body"].get<std::string>()).value("device_id", ""));
        return publishers.size() == 2;
      },
      std::chrono::seconds(15)))
      << "both snapshots published\n"
      << requestLines(state) << accessibleTexts(treeA, appA);

  ASSERT_FALSE(codeA.empty());
  ASSERT_FALSE(codeB.empty());
  EXPECT_NE(codeA, codeB);
  // What each registered is one transfer identity: its fingerprints are those of its keys, and the
  // code each page shows is the one its registered identity makes.
  std::set<std::string> codes;
  for (const auto& r : requestsTo(state, "POST", "/v1/account/devices/register")) {
    const auto body = JSON::parse(r["body"].get<std::string>());
    const std::string encryption = body.value("transfer_encryption_public_key", "");
    const std::string signing = body.value("transfer_signing_public_key", "");
    EXPECT_EQ(body.value("transfer_encryption_fingerprint", ""),
              AccountDeviceTransferIdentity::fingerprint(encryption));
    EXPECT_EQ(body.value("transfer_signing_fingerprint", ""), AccountDeviceTransferIdentity::fingerprint(signing));
    const auto identity =
        AccountDeviceTransferIdentity::make(encryption, signing, AccountDeviceTransferIdentity::fingerprint(encryption),
                                            AccountDeviceTransferIdentity::fingerprint(signing));
    ASSERT_TRUE(identity) << body.dump();
    codes.insert(AccountDevicePairingCode::expected(body.value("device_id", ""), *identity).value_or(""));
  }
  EXPECT_EQ(codes, (std::set<std::string>{codeA, codeB}));

  // Each page lists the other Mac with its project; B asks for A's, confirming A's code.
  ASSERT_TRUE(selectOtherMac(treeA, appA)) << accessibleTexts(treeA, appA);
  ASSERT_TRUE(shows(treeA, appA, "No projects")) << "B, with no project yet, on A's page\n"
                                                 << accessibleTexts(treeA, appA);
  ASSERT_TRUE(selectOtherMac(treeB, appB)) << accessibleTexts(treeB, appB);
  ASSERT_TRUE(shows(treeB, appB, "Claims")) << "A's project on B's page\n" << accessibleTexts(treeB, appB);
  ASSERT_TRUE(pressShowing(treeB, appB, "Request Clone to This Mac")) << accessibleTexts(treeB, appB);
  ASSERT_NO_FATAL_FAILURE(answerPairingDialog(b, codeA));
  ASSERT_TRUE(shows(treeB, appB, "Waiting for source device")) << accessibleTexts(treeB, appB);

  // A accepts: a wrong code is blocked, with nothing sent on and nothing uploaded.
  ASSERT_TRUE(pressShowing(treeA, appA, "Accept")) << accessibleTexts(treeA, appA);
  std::string wrong = codeB;
  wrong[0] = wrong[0] == '7' ? '8' : '7';
  ASSERT_NO_FATAL_FAILURE(answerPairingDialog(a, wrong));
  ASSERT_TRUE(shows(treeA, appA, kMismatch)) << accessibleTexts(treeA, appA);
  ASSERT_TRUE(pressShowing(treeA, appA, "OK"));
  EXPECT_TRUE(requestsTo(state, "POST", "/transfer/chunked").empty());
  EXPECT_TRUE(requestsTo(state, "PUT", "/chunks/").empty());
  EXPECT_TRUE(requestsTo(state, "POST", "/accept").empty());
  EXPECT_TRUE(shows(treeA, appA, "● Pairing code required before remote clone")) << "no trust saved on A";

  // The right code accepts; preparing encrypts and uploads.
  ASSERT_TRUE(pressShowing(treeA, appA, "Accept")) << accessibleTexts(treeA, appA);
  ASSERT_NO_FATAL_FAILURE(answerPairingDialog(a, codeB));
  EXPECT_TRUE(shows(treeA, appA, "● Explicitly trusted for remote clone")) << accessibleTexts(treeA, appA);
  ASSERT_TRUE(pressShowing(treeA, appA, "Prepare Encrypted Clone")) << accessibleTexts(treeA, appA);
  ASSERT_TRUE(shows(treeA, appA, "Encrypted clone is ready for download.", std::chrono::seconds(60)))
      << accessibleTexts(treeA, appA);
  EXPECT_FALSE(requestsTo(state, "PUT", "/chunks/").empty());

  // B downloads and applies; the project joins its workspace and both say "Completed".
  ASSERT_TRUE(pressShowing(treeB, appB, "Download Encrypted Clone", codex::role::pushButton, std::chrono::seconds(40)))
      << accessibleTexts(treeB, appB);
  ASSERT_TRUE(eventually([&] { return showingNamed(treeB, appB, "Completed").has_value(); }, std::chrono::seconds(60)))
      << accessibleTexts(treeB, appB);
  ASSERT_TRUE(eventually([&] { return showingNamed(treeA, appA, "Completed").has_value(); }, std::chrono::seconds(30)))
      << accessibleTexts(treeA, appA);
  ASSERT_TRUE(fs::exists(homeB / "Velmora Clones"));
  // B's own card lists the project it now has, and so does its Instances page.
  ASSERT_TRUE(selectThisMac(treeB, appB));
  EXPECT_TRUE(shows(treeB, appB, "Claims, Application")) << accessibleTexts(treeB, appB);
  ASSERT_TRUE(selectTab(treeB, appB, "Instances"));
  EXPECT_TRUE(eventually([&] {
    return showing(treeB, appB,
                   [&](const AccessibleElement& e) {
                     return treeB.name(e).value_or("").starts_with("Claims, ClaimCenter");
                   })
        .has_value();
  })) << "the clone in B's project list\n"
      << accessibleTexts(treeB, appB);
}

}  // namespace
}  // namespace velmora::mac
