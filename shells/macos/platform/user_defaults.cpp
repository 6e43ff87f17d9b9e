#include "platform/user_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/user_defaults_store.hpp"

namespace velmora::mac {

namespace fs = std::filesystem;

fs::path UserDefaults::preferencesFile(const std::string& domain) {
  return platform::user_defaults_store::preferences_file(domain);
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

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
    if (!typed.is_object() || typed.size() != 1) continue;
    const auto entry = typed.begin();
    const std::string& type = entry.key();
    const nlohmann::json& value = entry.value();
    if (type == "bool" && value.is_boolean()) {
      values_.emplace(key, value.get<bool>());
    } else if (type == "int" && value.is_number_integer()) {
      values_.emplace(key, value.get<std::int64_t>());
    } else if (type == "double" && value.is_number()) {
      values_.emplace(key, value.get<double>());
    } else if (type == "string" && value.is_string()) {
      values_.emplace(key, value.get<std::string>());
    } else if (type == "strings" && value.is_array()) {
      std::vector<std::string> list;
      for (const auto& item : value) {
        if (item.is_string()) list.push_back(item.get<std::string>());
      }
      values_.emplace(key, std::move(list));
    }
  }
}

bool UserDefaults::write() const {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, value] : values_) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          const char* type = std::is_same_v<V, bool>           ? "bool"
                             : std::is_same_v<V, std::int64_t> ? "int"
                             : std::is_same_v<V, double>       ? "double"
                             : std::is_same_v<V, std::string>  ? "string"
                                                               : "strings";
          document[key] = nlohmann::json{{type, v}};
        },
        value);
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
