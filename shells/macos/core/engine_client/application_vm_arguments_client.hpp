#pragma once
// The VM arguments of one Application run configuration and the server heap limit they carry,
// read and changed only through the engine: one run reads a snapshot with its revision; a save
// writes either new VM arguments (on standard input) or a heap limit, guarded by the revision the
// edit started from, and answers with the snapshot after the change. Every failure becomes a
// message the views show unchanged. No state between calls; several calls may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "runner/engine_command_runner.hpp"
#include "server_settings/memory_limit_edit.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct IDEApplicationVMArgumentsSnapshot {
  static constexpr std::string_view currentSchemaVersion = "application_vm_arguments.v1";
  // The largest VM arguments text a save accepts, in UTF-8 bytes.
  static constexpr std::size_t maximumUTF8Bytes = 131072;

  std::string schemaVersion;
  std::string applicationName;
  std::string vmArguments;
  std::optional<std::uint64_t> serverMaxHeapMiB;
  std::optional<std::uint64_t> serverMaxHeapBytes;
  std::optional<std::string> serverMemoryLimitError;
  std::string revision;
  bool operator==(const IDEApplicationVMArgumentsSnapshot&) const = default;

  // The bytes when reported, else the MiB (1 to 8,796,093,022,207) times 1,048,576.
  std::optional<std::uint64_t> effectiveMaxHeapBytes() const;
  static Decoded<IDEApplicationVMArgumentsSnapshot> decode(const json::Value& value);
  std::string encode() const;
};

struct IDEApplicationVMArgumentsError {
  std::string message;
  bool operator==(const IDEApplicationVMArgumentsError&) const = default;
};

// A failure of the client: its own message, or the run's other failure (launch, cancellation)
// passed on unchanged.
using IDEApplicationVMArgumentsFailure = std::variant<IDEApplicationVMArgumentsError, EngineCallError>;
template <class T>
using IDEApplicationVMArgumentsResult = std::expected<T, IDEApplicationVMArgumentsFailure>;
// The text a view shows for a failure.
std::string describe(const IDEApplicationVMArgumentsFailure& failure);

class IDEApplicationVMArgumentsClient {
 public:
  explicit IDEApplicationVMArgumentsClient(std::shared_ptr<EngineCommandRunner> runner) : runner_(std::move(runner)) {}
  virtual ~IDEApplicationVMArgumentsClient() = default;

  // Both block the calling (worker) thread for the run.
  virtual IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot> inspect(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& configPath, double timeoutSeconds, std::stop_token cancellation = {});
  // A memory limit edit selects the heap-limit command and `vmArguments` is then not sent.
  virtual IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot> save(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& expectedRevision, const std::string& vmArguments,
      const std::optional<IDEApplicationMemoryLimitEdit>& memoryLimitEdit, const std::string& configPath,
      double timeoutSeconds, std::stop_token cancellation = {});

  // Checks the tag, that the Application is exactly the requested one, and a 64-digit hex revision.
  static IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot> decodeSnapshot(
      std::string_view output, const std::string& expectedApplicationName);
  static std::string presentationError(const EngineCommandError& error, const std::string& fallback);

  const std::shared_ptr<EngineCommandRunner>& runner() const { return runner_; }

 private:
  IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot> run(EngineCommandRunRequest request,
                                                                          const std::string& applicationName,
                                                                          const std::string& fallback,
                                                                          std::stop_token cancellation);
  std::shared_ptr<EngineCommandRunner> runner_;
};

}  // namespace velmora::mac
