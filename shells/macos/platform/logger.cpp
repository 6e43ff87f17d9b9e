/*
 * Builds one line of text per message and hands it to a process-wide sink, or writes it to
 * standard error when no sink is set. All loggers share that sink and its mutex.
 */
#include "platform/logger.hpp"

#include <unistd.h>

#include <mutex>

namespace velmora::mac {

namespace {

std::mutex& sinkMutex() {
  // Built on first use, so a logger called during another file's static initialisation still finds
  // it ready.
  static std::mutex mutex;
  return mutex;
}

Logger::Sink& sink() {
  static Logger::Sink current;
  return current;
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "info";
}

}  // namespace

Logger::Logger(std::string category, std::string subsystem)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
  std::string line = subsystem_ + "/" + category_ + " " + std::string(levelName(level)) + ": ";
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    // The sink runs with the mutex held, and the mutex is not recursive: a sink that logs or calls
    // setSink would deadlock.
    sink()(line);
    return;
  }
  line += '\n';
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void Logger::setSink(Sink newSink) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(newSink);
}

}  // namespace velmora::mac
