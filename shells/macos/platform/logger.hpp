#pragma once
// The app's log: one line per message on standard error, "<subsystem>/<category> <level>: <message>".
// Stands in for the unified logging system; every logger of the app uses the subsystem
// "com.dunmere.velmora".

#include <functional>
#include <string>
#include <string_view>

namespace velmora::mac {

enum class LogLevel { debug, info, notice, error, fault };

class Logger {
 public:
  explicit Logger(std::string category, std::string subsystem = "com.dunmere.velmora");
  void log(LogLevel level, std::string_view message) const;
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }

  // Where lines go (standard error by default); tests capture them. Callable from any thread.
  using Sink = std::function<void(const std::string& line)>;
  static void setSink(Sink sink);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace velmora::mac
