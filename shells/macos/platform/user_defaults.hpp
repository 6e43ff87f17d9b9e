#pragma once
// User defaults of one domain: typed values by key, kept in
// "$HOME/Library/Preferences/<domain>.json" (0600 in a 0700 folder), every change written by
// replacing the whole file atomically. Each value keeps its type ({"bool": true}, {"int": 3},
// {"double": 0.5}, {"string": "x"}, {"strings": ["a"]}, {"data": "<hex>"}, {"dict": {"k": {...}}}),
// so a reader can tell a number from a Boolean as the macOS store does. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
  // Stores the value and writes the file; false when the file could not be written (the value is
  // kept in memory all the same).
  bool set(const std::string& key, Value value);
  // A text literal is stored as text, never as the Boolean its pointer would convert to.
  bool set(const std::string& key, const char* text) { return set(key, Value(std::string(text))); }
  bool remove(const std::string& key);

  const std::filesystem::path& file() const { return file_; }

 private:
  void loadIfNeeded() const;
  bool write() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable std::map<std::string, Value> values_;
};

}  // namespace velmora::mac
