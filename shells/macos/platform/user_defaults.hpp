#pragma once
// User defaults of one domain: typed values by key, kept in
// "$HOME/Library/Preferences/<domain>.json" (0600 in a 0700 folder), every change written by
// replacing the whole file atomically. Each value keeps its type ({"bool": true}, {"int": 3},
// {"double": 0.5}, {"string": "x"}, {"strings": ["a"]}, {"data": "<hex>"}, {"dict": {"k": {...}}}),
// so a reader can tell a number from a Boolean as the macOS store does. Thread-safe.
//
// The file is read once, on first use: one bounded (4 MiB), non-blocking read that never follows a
// link. A file that is not a regular file, too large or not a JSON object of entries is moved
// aside once to "<file>.unreadable-<UTC time>" with one log line, and the store starts empty.
// Entries this version does not understand (an unknown type, a malformed value, unknown items of a
// dictionary) are written back as they were. A symbolic link at the path is neither read through
// nor replaced: the store then lives in memory only and says so once in the log. Writes replace
// the file through a temporary sibling and never over a link.
//
// A change is in memory at once and written behind it, on a thread of the store's own, as the
// platform's store does: the caller (mostly the main actor) never waits on the disk. Changes made
// while a write runs are written together after it; the store's end writes what is still pending.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace velmora::mac {

class UserDefaults {
 public:
  // Bytes, kept apart from text.
  struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
  };
  // A dictionary's values are the plain kinds.
  using PlainValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;
  using Dictionary = std::map<std::string, PlainValue>;
  using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>, Data, Dictionary>;

  // The domain's store under the HOME of the environment ("com.dunmere.velmora" for the app).
  static std::filesystem::path preferencesFile(const std::string& domain);
  explicit UserDefaults(std::filesystem::path file);

  std::optional<Value> object(const std::string& key) const;
  // The platform's Boolean reading of a value: a Boolean as it is, a number when not 0, a text
  // whose first non-blank character is one of "YyTt1-9"; false for anything else or nothing.
  bool boolForKey(const std::string& key) const;
  // Stores the value and writes the file behind the call; false when the file must not be written
  // (a link at the path, a file that could neither be read nor moved aside): the value is kept in
  // memory all the same.
  bool set(const std::string& key, Value value);
  // A text literal is stored as text, never as the Boolean its pointer would convert to.
  bool set(const std::string& key, const char* text) { return set(key, Value(std::string(text))); }
  bool remove(const std::string& key);
  // Waits until every change made before the call is written; false when the last write failed
  // or was refused.
  bool synchronize();

  const std::filesystem::path& file() const { return file_; }

 private:
  void loadIfNeeded() const;
  void moveAside(const std::string& problem) const;
  // From now on writes are refused; the first refusal says why in the log.
  void refuseWrites(const std::string& why) const;
  // With mutex_ held: asks the writer for the file as it now stands.
  bool scheduleWrite();
  std::string documentText() const;
  void writeBehind(std::stop_token stop);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  // False once the path holds something this store must not overwrite; writes are then refused.
  mutable bool writable_ = true;
  mutable bool reportedRefusal_ = false;
  mutable std::map<std::string, Value> values_;
  // Entries not understood, as their JSON text, and the items of a dictionary not understood.
  mutable std::map<std::string, std::string> foreign_;
  mutable std::map<std::string, std::map<std::string, std::string>> foreignItems_;
  // Generations of the file: the newest change asked for, the newest written (or refused).
  std::uint64_t requested_ = 0;
  std::uint64_t written_ = 0;
  bool lastWriteLanded_ = true;
  std::condition_variable_any writes_;
  // Last, so it ends (writing what is pending) while everything it uses still stands.
  std::jthread writer_;
};

}  // namespace velmora::mac
