// The user defaults store: every kind of value survives a reload with its type, and the
// platform's Boolean reading; hostile files at the store's path lose nothing and never hang.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/logger.hpp"
#include "platform/user_defaults.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using V = UserDefaults::Value;

// The log lines of the scope.
class CapturedLog {
 public:
  // The sink keeps a bare pointer to this object, so a capture has to stay where it was built and
  // last as long as anything may log. The lock is needed because lines may be logged from a thread
  // other than the test's.
  CapturedLog() {
    Logger::setSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~CapturedLog() { Logger::setSink(nullptr); }
  // Hands out a copy made under the lock, so a test can go through the lines while other threads
  // still add to them.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The files beside the store that it moved aside.
std::vector<fs::path> asideFiles(const fs::path& file) {
  // Matches on the store's full file name plus ".unreadable-", so other files in the folder are
  // not counted. The folder has to exist, or the iterator throws.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with(file.filename().string() + ".unreadable-"))
      found.push_back(entry.path());
  return found;
}

// Reads the store on a thread of its own; a read that blocks is released by opening the FIFO at
// the path for writing, and reported.
bool loadsWithoutBlocking(const UserDefaults& defaults) {
  // Atomic because the reader sets it while this thread polls it. The reader holds references to
  // this local and to the store, so the join below must come before the return.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    (void)defaults.object("any");
    done = true;
  });
  // Waits at most 200 rounds of 10 ms, about 2 seconds, and stops as soon as the read is done.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(10ms);
  // Taken before the release below, since a freed reader sets the flag as well and would then pass
  // for prompt.
  const bool prompt = done;
  if (!prompt) {
    // Opening the write end frees a reader stuck in open(), and closing it gives that reader end
    // of file. With O_NONBLOCK the open fails at once when nobody reads, where it would otherwise
    // block this thread too. Without the release, the join would hang the test.
    const int fd = ::open(defaults.file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  reader.join();
  return prompt;
}

TEST(UserDefaults, KeepsEveryKindWithItsTypeAcrossAReload) {
  testing::TempDir dir;
  // Neither folder exists yet, so the store has to create the whole path before it can write.
  const auto file = dir.path() / "Library/Preferences/com.dunmere.velmora.json";
  {
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.set("b", true));
    defaults.set("i", V(std::int64_t{3}));
    defaults.set("d", V(0.5));
    defaults.set("s", "text");
    defaults.set("l", V(std::vector<std::string>{"a", "b"}));
    // The explicit length of 4 keeps the leading zero byte; built from the literal alone, the
    // string would end there and be empty.
    defaults.set("data", V(UserDefaults::Data{std::string("\x00\xff[]", 4)}));
    defaults.set("dict", V(UserDefaults::Dictionary{{"k", std::string("v")}, {"n", std::int64_t{1}}}));
    // Set and removed before the store ends, so the reload below also shows that a removal reaches
    // the file.
    defaults.set("gone", true);
    defaults.remove("gone");
  }
  struct stat st {};
  // The store above has gone out of scope without a synchronize, so finding the file here relies
  // on its end having written the changes.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const UserDefaults reloaded(file);
  EXPECT_EQ(reloaded.object("b"), V(true));
  EXPECT_EQ(reloaded.object("i"), V(std::int64_t{3}));
  EXPECT_EQ(reloaded.object("d"), V(0.5));
  EXPECT_EQ(reloaded.object("s"), V(std::string("text")));
  EXPECT_EQ(reloaded.object("l"), V(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reloaded.object("data"), V(UserDefaults::Data{std::string("\x00\xff[]", 4)}));
  EXPECT_EQ(reloaded.object("dict"), V(UserDefaults::Dictionary{{"k", std::string("v")}, {"n", std::int64_t{1}}}));
  EXPECT_FALSE(reloaded.object("gone"));

  EXPECT_TRUE(reloaded.boolForKey("b"));
  // The integer 3 reads as true, while a list and a missing key read as false rather than failing.
  EXPECT_TRUE(reloaded.boolForKey("i"));
  EXPECT_TRUE(reloaded.boolForKey("s"));  // "text" begins with a "t"
  EXPECT_FALSE(reloaded.boolForKey("l"));
  EXPECT_FALSE(reloaded.boolForKey("missing"));
  UserDefaults texts(dir.path() / "other.json");
  // A leading blank is skipped, so " YES" is true; "7" is true but "0" is not, and empty text is
  // false. Each row overwrites the same key and is read back with no synchronize between.
  for (const auto& [text, value] : std::vector<std::pair<std::string, bool>>{
           {" YES", true}, {"true", true}, {"7", true}, {"no", false}, {"0", false}, {"", false}}) {
    texts.set("t", V(text));
    EXPECT_EQ(texts.boolForKey("t"), value) << text;
  }
}

TEST(UserDefaults, AnUnreadableFileIsMovedAsideOnceAndTheStoreStartsOnDefaults) {
  const std::string sparse100MiB = "<100 MiB>";
  // Four ways to be unreadable: a trailing comma that breaks the JSON, valid JSON that is a list
  // and not an object, bytes that are not UTF-8, and a file far too large. The last string is a
  // label compared below, not content.
  for (const std::string& bytes :
       {std::string(R"({"kept": {"bool": true},})"), std::string("[1, 2]"), std::string("\xff\xfe"), sparse100MiB}) {
    testing::TempDir dir;
    const auto file = dir.path() / "Library/Preferences/com.dunmere.velmora.json";
    if (bytes == sparse100MiB) {
      fs::create_directories(file.parent_path());
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // Grows the empty file to 100 << 20 = 104857600 bytes without writing any of them, so the
      // case costs little time or disk space.
      ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
      ::close(fd);
    } else {
      testing::writeFile(file, bytes);
    }
    // Made anew in each round and before the store, so the count below covers exactly this round's
    // lines, the loading included.
    CapturedLog log;
    {
      UserDefaults defaults(file);
      // The first file does spell out "kept", yet nothing is salvaged from a file that fails to
      // parse as a whole.
      EXPECT_FALSE(defaults.object("kept")) << bytes;
      EXPECT_TRUE(defaults.set("fresh", true)) << bytes;
    }
    const auto aside = asideFiles(file);
    ASSERT_EQ(aside.size(), 1u) << bytes;
    if (bytes == sparse100MiB) {
      EXPECT_EQ(fs::file_size(aside[0]), std::uintmax_t{100} << 20);
    } else {
      EXPECT_EQ(testing::readFile(aside[0]), bytes);  // the user's file, byte for byte
    }
    // A small size shows that the new file holds the fresh entry and nothing carried over from the
    // old one.
    EXPECT_LT(fs::file_size(file), 100u) << bytes;
    EXPECT_EQ(UserDefaults(file).object("fresh"), V(true)) << bytes;
    // Still one line after the second store above has read the new file, so a good file is loaded
    // without a message.
    ASSERT_EQ(log.lines().size(), 1u) << bytes;
    EXPECT_NE(log.lines()[0].find("moved aside to " + aside[0].filename().string()), std::string::npos)
        << log.lines()[0];
    EXPECT_EQ(asideFiles(file).size(), 1u);  // the new file is read as it is, nothing moved again
  }
}

TEST(UserDefaults, EntriesItDoesNotUnderstandAreWrittenBackAsTheyWere) {
  testing::TempDir dir;
  const auto file = dir.path() / "com.dunmere.velmora.json";
  // Each odd entry fails for its own reason: an unknown type name, no type at all, two types at
  // once, a number above the signed 64-bit maximum, a "g" among hex digits, a number among
  // strings. The dictionary mixes one readable item with one that is not.
  testing::writeFile(file, R"({
    "date": {"date": "2026-12-19T04:00:00Z"},
    "plain": 7,
    "twoTypes": {"bool": true, "int": 1},
    "hugeInt": {"int": 18446744073709551615},
    "badHex": {"data": "0g"},
    "mixed": {"strings": ["a", 1]},
    "dict": {"dict": {"known": {"string": "v"}, "url": {"url": "file:///x"}}},
    "known": {"int": 3}
  })");
  // Compared as parsed JSON, so key order and spacing may change while the values may not.
  const auto before = nlohmann::json::parse(testing::readFile(file));
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.object("known"), V(std::int64_t{3}));
  EXPECT_FALSE(defaults.object("date"));
  EXPECT_FALSE(defaults.object("hugeInt"));
  // Reading gives just the item that is understood; the "url" item stays out of the result but, as
  // checked below, not out of the file.
  EXPECT_EQ(defaults.object("dict"), V(UserDefaults::Dictionary{{"known", std::string("v")}}));
  ASSERT_TRUE(defaults.set("new", true));
  ASSERT_TRUE(defaults.remove("known"));
  // Changes are written in the background, so the file may be read only after this returns.
  ASSERT_TRUE(defaults.synchronize());
  auto after = nlohmann::json::parse(testing::readFile(file));
  EXPECT_EQ(after["new"], nlohmann::json({{"bool", true}}));
  // Taking the added key from one side and the removed key from the other leaves two documents
  // that must be equal, the odd entries included.
  after.erase("new");
  auto expected = before;
  expected.erase("known");
  EXPECT_EQ(after, expected);

  // A dictionary the app rewrites keeps the items it could not read; what the app sets wins.
  ASSERT_TRUE(defaults.set("dict", V(UserDefaults::Dictionary{{"other", std::int64_t{2}}})));
  ASSERT_TRUE(defaults.set("date", true));
  ASSERT_TRUE(defaults.synchronize());
  after = nlohmann::json::parse(testing::readFile(file));
  // "known" is gone because the app could read it and left it out of the new dictionary; "url"
  // stays because the app never saw it.
  EXPECT_EQ(after["dict"], nlohmann::json::parse(R"({"dict": {"other": {"int": 2}, "url": {"url": "file:///x"}}})"));
  EXPECT_EQ(after["date"], nlohmann::json({{"bool", true}}));
}

TEST(UserDefaults, ALinkAtThePathIsNeitherFollowedNorReplaced) {
  testing::TempDir dir;
  const auto target = dir.path() / "dotfiles.json";
  testing::writeFile(target, R"({"k": {"bool": true}})");
  // A readable file, a device whose data never ends, and a name with nothing behind it: following
  // the link would give wrong values, never finish, or create a file.
  for (const fs::path& pointee : {target, fs::path("/dev/zero"), dir.path() / "missing.json"}) {
    const auto file = dir.path() / "Preferences/com.dunmere.velmora.json";
    fs::create_directories(file.parent_path());
    // Removes the link of the round before and not what it points to; create_symlink fails when
    // the name is taken.
    fs::remove(file);
    fs::create_symlink(pointee, file);
    CapturedLog log;
    {
      UserDefaults defaults(file);
      EXPECT_TRUE(loadsWithoutBlocking(defaults));
      // The first target holds true for this key, so an empty answer shows that the link was not
      // read through.
      EXPECT_FALSE(defaults.object("k")) << pointee;
      EXPECT_FALSE(defaults.set("k", false)) << pointee;  // refused, kept in memory for the run
      EXPECT_EQ(defaults.object("k"), V(false));
      EXPECT_FALSE(defaults.remove("k"));
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file))) << pointee;
    EXPECT_EQ(fs::read_symlink(file), pointee);
    EXPECT_TRUE(asideFiles(file).empty());
    // One line for the whole life of the store, although a set and a remove were refused after the
    // load.
    ASSERT_EQ(log.lines().size(), 1u) << pointee;
    EXPECT_NE(log.lines()[0].find("symbolic link"), std::string::npos) << log.lines()[0];
  }
  EXPECT_EQ(testing::readFile(target), R"({"k": {"bool": true}})");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.json"));
}

TEST(UserDefaults, AFifoOrAFolderAtThePathIsMovedAsideWithoutBlocking) {
  for (const bool fifo : {true, false}) {
    testing::TempDir dir;
    const auto file = dir.path() / "com.dunmere.velmora.json";
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      // The folder has a child, so the check below can tell that it was moved with its contents
      // and not recreated empty.
      fs::create_directories(file / "inside");
    }
    CapturedLog log;
    UserDefaults defaults(file);
    ASSERT_TRUE(loadsWithoutBlocking(defaults)) << fifo;
    EXPECT_TRUE(defaults.set("k", true));
    // The store is still alive when a second one reads the file below, so the change has to be on
    // disk by now.
    EXPECT_TRUE(defaults.synchronize());
    const auto aside = asideFiles(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fifo ? fs::is_fifo(aside[0]) : fs::is_directory(aside[0] / "inside"), true);
    EXPECT_EQ(UserDefaults(file).object("k"), V(true));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(fifo ? "a FIFO" : "a directory"), std::string::npos) << log.lines()[0];
  }
}

TEST(UserDefaults, ChangesAreWrittenBehindTheCallerInTheirOrderAndTheStoresEndWritesWhatIsPending) {
  testing::TempDir dir;
  const auto file = dir.path() / "Library/Preferences/com.dunmere.velmora.json";
  {
    UserDefaults defaults(file);
    // From several threads at once, each its own key, the last value of each the one kept.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        // Each thread writes 0 to 200 to its own key, so 200 survives only if one thread's changes
        // keep their order; the order between threads is left open.
        for (std::int64_t i = 0; i <= 200; ++i) defaults.set("k" + std::to_string(t), V(i));
      });
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(defaults.synchronize());
    const UserDefaults written(file);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(written.object("k" + std::to_string(t)), V(std::int64_t{200})) << t;
    // No synchronize follows these two changes, so the reload below finds them only if the end of
    // the scope writes them out.
    defaults.set("last", true);
    defaults.remove("k0");
  }
  const UserDefaults reloaded(file);
  EXPECT_EQ(reloaded.object("last"), V(true));
  EXPECT_FALSE(reloaded.object("k0"));
  for (const auto& entry : fs::directory_iterator(file.parent_path()))  // no temporary file left behind
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST(UserDefaults, AWriteNeverReplacesALinkThatAppearsLater) {
  testing::TempDir dir;
  const auto file = dir.path() / "com.dunmere.velmora.json";
  const auto target = dir.path() / "elsewhere.json";
  // Not JSON on purpose: any write through the link would change these bytes, which are compared
  // at the end.
  testing::writeFile(target, "theirs");
  UserDefaults defaults(file);
  ASSERT_TRUE(defaults.set("a", true));
  ASSERT_TRUE(defaults.synchronize());
  // Swaps the file for a link after a good load and a good write, so the store cannot rely on what
  // it found at the start.
  fs::remove(file);
  fs::create_symlink(target, file);
  // Installed after the first write, so the single line expected below comes from meeting the
  // link.
  CapturedLog log;
  // The write behind the change finds the link; from then on changes are refused at once.
  EXPECT_TRUE(defaults.set("b", true));
  // This is where the caller learns that the write failed; the set before it had already been
  // accepted.
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_FALSE(defaults.set("c", true));
  EXPECT_EQ(defaults.object("c"), V(true));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(testing::readFile(target), "theirs");
  EXPECT_EQ(log.lines().size(), 1u);
  for (const auto& entry : fs::directory_iterator(dir.path()))  // no temporary file left behind
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

}  // namespace
}  // namespace velmora::mac
