/*
 * Keeps typed settings in memory over one JSON file, where each key holds a single pair such as
 * {"int": 3}. The first access loads the file, and entries it cannot read are kept as JSON text
 * and written back with the rest. Changes are made under mutex_ and raise a request number; a
 * background thread writes the whole document and records the number it has reached, which
 * synchronize waits for. When the file must not be replaced, writing is refused and changes stay
 * in memory.
 */
#include "platform/user_defaults.hpp"

#include <cctype>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/logger.hpp"
#include "platform/user_defaults_file.hpp"
#include "platform/user_defaults_store.hpp"
#include "text/hex.hpp"

namespace velmora::mac {

namespace fs = std::filesystem;

fs::path UserDefaults::preferencesFile(const std::string& domain) {
  return platform::user_defaults_store::preferences_file(domain);
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

namespace {

using namespace user_defaults_file;

const Logger& log() {
  static const Logger logger("UserDefaults");
  return logger;
}

// The tag and the JSON type must both fit: {"bool": 1} and {"int": 1.5} give none, and
// loadIfNeeded then keeps the entry as foreign text.
std::optional<UserDefaults::PlainValue> readPlain(const std::string& type, const nlohmann::json& value) {
  if (type == "bool" && value.is_boolean()) return value.get<bool>();
  if (type == "int" && value.is_number_integer()) {
    // An unsigned number past the signed range is not ours to narrow.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  // Whole numbers are accepted too, so {"double": 2} reads as 2.0.
  if (type == "double" && value.is_number()) return value.get<double>();
  if (type == "string" && value.is_string()) return value.get<std::string>();
  if (type == "strings" && value.is_array()) {
    // A list with anything but texts in it is not a list of texts.
    std::vector<std::string> list;
    for (const auto& item : value) {
      if (!item.is_string()) return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    return list;
  }
  return std::nullopt;
}

// The one (type, value) pair of a typed entry.
std::optional<std::pair<std::string, const nlohmann::json*>> typedEntry(const nlohmann::json& typed) {
  if (!typed.is_object() || typed.size() != 1) return std::nullopt;
  const auto it = typed.begin();
  // The pointer leads into the caller's JSON, so it is valid only while that document lives
  // unchanged.
  return std::pair<std::string, const nlohmann::json*>(it.key(), &it.value());
}

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (const char c : hex.substr(i, 2)) {
      if (!text::is_ascii_hex_digit(c)) return std::nullopt;
      // Setting bit 0x20 turns an upper-case letter into lower case: 'F' (0x46) becomes 'f' (0x66)
      // and gives 15, so "4F" gives 4 * 16 + 15 = 79.
      value = value * 16 +
              static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out += static_cast<char>(value);
  }
  return out;
}

// A typed entry this store understands, with the items it understands when it is a dictionary.
std::optional<UserDefaults::Value> readValue(const nlohmann::json& typed) {
  const auto entry = typedEntry(typed);
  if (!entry) return std::nullopt;
  const auto& [type, value] = *entry;
  if (auto plain = readPlain(type, *value))
    return std::visit([](auto&& v) { return UserDefaults::Value(std::move(v)); }, std::move(*plain));
  if (type == "data" && value->is_string()) {
    // Bad hex makes the entry foreign, so its text is written back as it was instead of being
    // lost.
    if (auto bytes = fromHex(value->get<std::string>())) return UserDefaults::Data{std::move(*bytes)};
    return std::nullopt;
  }
  if (type == "dict" && value->is_object()) {
    UserDefaults::Dictionary dictionary;
    for (const auto& [name, item] : value->items()) {
      const auto itemEntry = typedEntry(item);
      // One unreadable item does not spoil the dictionary. foreignDictionaryItems collects exactly
      // the items skipped here, so the two tests must change together or items would vanish at the
      // next write.
      if (!itemEntry) continue;
      if (auto plain = readPlain(itemEntry->first, *itemEntry->second)) dictionary.emplace(name, std::move(*plain));
    }
    return dictionary;
  }
  return std::nullopt;
}

// The items of a dictionary entry that `readValue` left out, as their JSON text.
std::map<std::string, std::string> foreignDictionaryItems(const nlohmann::json& typed) {
  std::map<std::string, std::string> items;
  const auto entry = typedEntry(typed);
  if (!entry || entry->first != "dict" || !entry->second->is_object()) return items;
  for (const auto& [name, item] : entry->second->items()) {
    const auto itemEntry = typedEntry(item);
    if (!itemEntry || !readPlain(itemEntry->first, *itemEntry->second)) items.emplace(name, item.dump());
  }
  return items;
}

nlohmann::json writePlain(const UserDefaults::PlainValue& value) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // These tags must match the ones readPlain tests, or a saved value would come back as
        // foreign. The last branch takes whatever type remains, so a type added to PlainValue
        // needs its own tag here.
        const char* type = std::is_same_v<V, bool>           ? "bool"
                           : std::is_same_v<V, std::int64_t> ? "int"
                           : std::is_same_v<V, double>       ? "double"
                           : std::is_same_v<V, std::string>  ? "string"
                                                             : "strings";
        return nlohmann::json{{type, v}};
      },
      value);
}

}  // namespace

void UserDefaults::loadIfNeeded() const {
  if (loaded_) return;
  // Set before reading, so a failed load is not repeated on each access. Callers hold mutex_.
  loaded_ = true;
  const auto read = readStoreFile(file_);
  std::string problem;
  nlohmann::json document;
  switch (read.kind) {
    case StoreRead::Kind::absent:
      // No file yet is no problem: the maps stay empty and writing is not refused.
      return;
    case StoreRead::Kind::link:
      refuseWrites(fmt::format("{} is a symbolic link: settings are neither read through it nor written over it",
                               file_.string()));
      return;
    case StoreRead::Kind::unopenable:
      refuseWrites(fmt::format("{} cannot be opened ({}): settings start on defaults", file_.string(),
                               std::strerror(read.errorNumber)));
      return;
    case StoreRead::Kind::unusable:
      problem = read.problem;
      break;
    case StoreRead::Kind::bytes:
      try {
        document = nlohmann::json::parse(read.bytes);
        if (!document.is_object()) problem = "it is not a JSON object";
      } catch (const nlohmann::json::exception& error) {
        problem = fmt::format("it is not valid JSON ({})", error.what());
      }
      break;
  }
  if (!problem.empty()) {
    moveAside(problem);
    return;
  }
  for (const auto& [key, typed] : document.items()) {
    if (auto value = readValue(typed)) {
      values_.emplace(key, std::move(*value));
      if (auto items = foreignDictionaryItems(typed); !items.empty()) foreignItems_.emplace(key, std::move(items));
    } else {
      foreign_.emplace(key, typed.dump());
    }
  }
}

void UserDefaults::moveAside(const std::string& problem) const {
  const auto moved = moveStoreFileAside(file_);
  if (moved) {
    // With the old file out of the way writing is not refused, so the next change can create a
    // fresh one.
    log().error(fmt::format("{} is unreadable ({}): moved aside to {}; settings start on defaults", file_.string(),
                            problem, moved->filename().string()));
    return;
  }
  // Kept where it is, so nothing may overwrite it.
  refuseWrites(fmt::format("{} is unreadable ({}) and could not be moved aside ({}): settings start on defaults",
                           file_.string(), problem, std::strerror(moved.error())));
}

void UserDefaults::refuseWrites(const std::string& why) const {
  writable_ = false;
  // The exchange returns the old flag, so only the first refusal is logged, however many follow.
  if (!std::exchange(reportedRefusal_, true)) log().error(why + ", and changes are kept for this run only");
}

std::string UserDefaults::documentText() const {
  nlohmann::json document = nlohmann::json::object();
  // Foreign entries go in first, so a known value under the same key would win. The text came from
  // dump, so it parses again.
  for (const auto& [key, text] : foreign_) document[key] = nlohmann::json::parse(text);
  for (const auto& [key, value] : values_) {
    if (const auto* data = std::get_if<Data>(&value)) {
      std::string hex;
      for (const unsigned char byte : data->bytes) hex += fmt::format("{:02x}", byte);
      document[key] = nlohmann::json{{"data", hex}};
    } else if (const auto* dictionary = std::get_if<Dictionary>(&value)) {
      nlohmann::json items = nlohmann::json::object();
      if (const auto foreign = foreignItems_.find(key); foreign != foreignItems_.end())
        for (const auto& [name, text] : foreign->second) items[name] = nlohmann::json::parse(text);
      // Written after the foreign items, so an item the app has set since replaces an unreadable
      // one of the same name.
      for (const auto& [name, item] : *dictionary) items[name] = writePlain(item);
      document[key] = nlohmann::json{{"dict", items}};
    } else {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Data and dictionaries are handled above, but visit compiles this body for those
            // types as well, and writePlain does not accept them.
            if constexpr (!std::is_same_v<V, Data> && !std::is_same_v<V, Dictionary>) document[key] = writePlain(v);
          },
          value);
    }
  }
  return document.dump(2) + "\n";
}

// Call with mutex_ held. True means only that a write was requested; synchronize tells whether it
// reached the file.
bool UserDefaults::scheduleWrite() {
  if (!writable_) return false;
  ++requested_;
  // The thread starts with the first change, so a store that is only read never has one.
  if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { writeBehind(std::move(stop)); });
  // The writer and callers of synchronize wait on the same condition, so waking just one could
  // pick the wrong thread.
  writes_.notify_all();
  return true;
}

void UserDefaults::writeBehind(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stopping still writes what is pending first.
    writes_.wait(lock, stop, [&] { return requested_ != written_; });
    // Nothing pending here means a stop was requested. A change still pending at the stop is
    // written first, and the next round ends the loop.
    if (requested_ == written_) return;
    // Taken under the same lock as the text, so the number covers exactly what is written. If
    // requests 5, 6 and 7 are waiting, one write serves them all; if 8 arrives during it, written_
    // becomes 7 and the loop runs again.
    const auto generation = requested_;
    ReplaceOutcome outcome = ReplaceOutcome::refused;
    if (writable_) {
      const auto text = documentText();
      // The text is a separate copy, so readers and setters need not wait for the disk.
      lock.unlock();
      outcome = replaceStoreFile(file_, text);
      lock.lock();
      if (outcome == ReplaceOutcome::refused)
        refuseWrites(fmt::format("{} is no longer a regular file: it is not written over", file_.string()));
    }
    lastWriteLanded_ = outcome == ReplaceOutcome::replaced;
    // Advanced even when the write failed or was refused, since synchronize would otherwise wait
    // forever; lastWriteLanded_ carries the outcome.
    written_ = generation;
    writes_.notify_all();
  }
}

bool UserDefaults::synchronize() {
  std::unique_lock lock(mutex_);
  // Only changes requested before this call are waited for, so a steady stream of later ones
  // cannot hold the caller.
  const auto wanted = requested_;
  writes_.wait(lock, [&] { return written_ >= wanted; });
  return writable_ && lastWriteLanded_;
}

std::optional<UserDefaults::Value> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the lock is released and the entry changes.
  return it->second;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  // object takes the lock itself, so this method must not hold it.
  const auto value = object(key);
  if (!value) return false;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return *i != 0;
  if (const auto* d = std::get_if<double>(&*value)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(&*value)) {
    // The first character after white space decides: " yes" and "10" are true, while "no", "0" and
    // "01" are false.
    const auto first = s->find_first_not_of(" \t\n\r");
    return first != std::string::npos && std::string_view("YyTt123456789").find((*s)[first]) != std::string_view::npos;
  }
  return false;
}

bool UserDefaults::set(const std::string& key, Value value) {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
  // What the app sets replaces whatever stood there, apart from dictionary items it cannot know.
  foreign_.erase(key);
  // For a dictionary the unreadable items stay and are merged in at the next write; another type
  // has no place for them.
  if (!std::holds_alternative<Dictionary>(value)) foreignItems_.erase(key);
  values_.insert_or_assign(key, std::move(value));
  // False means the new value holds in memory but will not be saved.
  return scheduleWrite();
}

bool UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
  values_.erase(key);
  foreign_.erase(key);
  // All three maps are cleared, or the next write would bring back the parts of the key that were
  // kept as text.
  foreignItems_.erase(key);
  return scheduleWrite();
}

}  // namespace velmora::mac
