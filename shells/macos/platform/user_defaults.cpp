#include "platform/user_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/user_defaults_store.hpp"
#include "text/hex.hpp"

namespace velmora::mac {

namespace fs = std::filesystem;

fs::path UserDefaults::preferencesFile(const std::string& domain) {
  return platform::user_defaults_store::preferences_file(domain);
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

namespace {

std::optional<UserDefaults::PlainValue> readPlain(const std::string& type, const nlohmann::json& value) {
  if (type == "bool" && value.is_boolean()) return value.get<bool>();
  if (type == "int" && value.is_number_integer()) return value.get<std::int64_t>();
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
  return std::pair<std::string, const nlohmann::json*>(it.key(), &it.value());
}

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (const char c : hex.substr(i, 2)) {
      if (!text::is_ascii_hex_digit(c)) return std::nullopt;
      value = value * 16 +
              static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out += static_cast<char>(value);
  }
  return out;
}

nlohmann::json writePlain(const UserDefaults::PlainValue& value) {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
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
  loaded_ = true;
  std::ifstream in(file_);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.str());
  } catch (const std::exception&) {
    return;  // an unreadable store reads as empty
  }
  if (!document.is_object()) return;
  for (const auto& [key, typed] : document.items()) {
    const auto entry = typedEntry(typed);
    if (!entry) continue;
    const auto& [type, value] = *entry;
    if (auto plain = readPlain(type, *value)) {
      std::visit([&](auto&& v) { values_.emplace(key, std::move(v)); }, std::move(*plain));
    } else if (type == "data" && value->is_string()) {
      if (auto bytes = fromHex(value->get<std::string>())) values_.emplace(key, Data{std::move(*bytes)});
    } else if (type == "dict" && value->is_object()) {
      Dictionary dictionary;
      for (const auto& [name, item] : value->items()) {
        const auto itemEntry = typedEntry(item);
        if (!itemEntry) continue;
        if (auto plain = readPlain(itemEntry->first, *itemEntry->second)) dictionary.emplace(name, std::move(*plain));
      }
      values_.emplace(key, std::move(dictionary));
    }
  }
}

bool UserDefaults::write() const {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, value] : values_) {
    if (const auto* data = std::get_if<Data>(&value)) {
      std::string hex;
      for (const unsigned char byte : data->bytes) hex += fmt::format("{:02x}", byte);
      document[key] = nlohmann::json{{"data", hex}};
    } else if (const auto* dictionary = std::get_if<Dictionary>(&value)) {
      nlohmann::json items = nlohmann::json::object();
      for (const auto& [name, item] : *dictionary) items[name] = writePlain(item);
      document[key] = nlohmann::json{{"dict", items}};
    } else {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (!std::is_same_v<V, Data> && !std::is_same_v<V, Dictionary>) document[key] = writePlain(v);
          },
          value);
    }
  }
  const std::string text = document.dump(2) + "\n";
  const fs::path dir = file_.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  const fs::path temporary = dir / ("." + file_.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) ok = ::rename(temporary.c_str(), file_.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::optional<UserDefaults::Value> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  const auto value = object(key);
  if (!value) return false;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return *i != 0;
  if (const auto* d = std::get_if<double>(&*value)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(&*value)) {
    const auto first = s->find_first_not_of(" \t\n\r");
    return first != std::string::npos && std::string_view("YyTt123456789").find((*s)[first]) != std::string_view::npos;
  }
  return false;
}

bool UserDefaults::set(const std::string& key, Value value) {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
  values_.insert_or_assign(key, std::move(value));
  return write();
}

bool UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
  values_.erase(key);
  return write();
}

}  // namespace velmora::mac
