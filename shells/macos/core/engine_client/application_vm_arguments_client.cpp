#include "engine_client/application_vm_arguments_client.hpp"

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "runner/command_catalog.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

constexpr std::uint64_t kLargestMiB = 8'796'093'022'207;
const std::string kInvalidSnapshot = "Engine returned an invalid VM arguments snapshot.";

bool isRevision(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

IDEApplicationVMArgumentsFailure clientError(std::string message) {
  return IDEApplicationVMArgumentsError{std::move(message)};
}

}  // namespace

std::optional<std::uint64_t> IDEApplicationVMArgumentsSnapshot::effectiveMaxHeapBytes() const {
  if (serverMaxHeapBytes) return serverMaxHeapBytes;
  if (serverMaxHeapMiB && *serverMaxHeapMiB >= 1 && *serverMaxHeapMiB <= kLargestMiB)
    return *serverMaxHeapMiB * 1'048'576;
  return std::nullopt;
}

Decoded<IDEApplicationVMArgumentsSnapshot> IDEApplicationVMArgumentsSnapshot::decode(const json::Value& value) {
  using R = IDEApplicationVMArgumentsSnapshot;
  static const auto kTable = decoding::table<R>(
      "IDEApplicationVMArgumentsSnapshot", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("application_name", &R::applicationName, string),
      decoding::required("vm_arguments", &R::vmArguments, string),
      decoding::optional("server_max_heap_mib", &R::serverMaxHeapMiB, integer<std::uint64_t>),
      decoding::optional("server_max_heap_bytes", &R::serverMaxHeapBytes, integer<std::uint64_t>),
      decoding::optional("server_memory_limit_error", &R::serverMemoryLimitError, string),
      decoding::required("revision", &R::revision, string));
  return kTable.decode(value);
}

std::string IDEApplicationVMArgumentsSnapshot::encode() const {
  nlohmann::ordered_json out;
  out["schema_version"] = schemaVersion;
  out["application_name"] = applicationName;
  out["vm_arguments"] = vmArguments;
  out["revision"] = revision;
  if (serverMaxHeapMiB) out["server_max_heap_mib"] = *serverMaxHeapMiB;
  if (serverMaxHeapBytes) out["server_max_heap_bytes"] = *serverMaxHeapBytes;
  if (serverMemoryLimitError) out["server_memory_limit_error"] = *serverMemoryLimitError;
  return out.dump();
}

std::string describe(const IDEApplicationVMArgumentsFailure& failure) {
  if (const auto* own = std::get_if<IDEApplicationVMArgumentsError>(&failure)) return own->message;
  return describe(std::get<EngineCallError>(failure));
}

std::string IDEApplicationVMArgumentsClient::presentationError(const EngineCommandError& error,
                                                               const std::string& fallback) {
  using E = EngineCommandError;
  if (error.as<E::BinaryNotFound>() || error.as<E::BinaryNotExecutable>())
    return "The bundled Velmora helper is unavailable.";
  if (error.as<E::StandardInputWriteFailed>()) return "The VM arguments request could not be delivered.";
  if (error.as<E::TimedOut>()) return "The VM arguments request timed out.";
  if (const auto* exit = error.as<E::NonZeroExit>()) {
    const auto trimmed = text::trim(exit->stderr);
    return trimmed.empty() ? fallback : std::string(trimmed);
  }
  return fallback;
}

IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot> IDEApplicationVMArgumentsClient::decodeSnapshot(
    std::string_view output, const std::string& expectedApplicationName) {
  auto snapshot = decodeDocument(output, IDEApplicationVMArgumentsSnapshot::decode);
  if (!snapshot) return std::unexpected(IDEApplicationVMArgumentsFailure(EngineCallError(snapshot.error())));
  if (snapshot->schemaVersion != IDEApplicationVMArgumentsSnapshot::currentSchemaVersion ||
      snapshot->applicationName != expectedApplicationName || !isRevision(snapshot->revision))
    return std::unexpected(clientError(kInvalidSnapshot));
  return std::move(*snapshot);
}

IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot> IDEApplicationVMArgumentsClient::run(
    EngineCommandRunRequest request, const std::string& applicationName, const std::string& fallback,
    std::stop_token cancellation) {
  auto result = runner_->run(request, std::move(cancellation));
  if (!result) {
    if (const auto* command = std::get_if<EngineCommandError>(&result.error()))
      return std::unexpected(clientError(presentationError(*command, fallback)));
    return std::unexpected(IDEApplicationVMArgumentsFailure(result.error()));
  }
  return decodeSnapshot(result->stdout, applicationName);
}

IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot> IDEApplicationVMArgumentsClient::inspect(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& configPath, double timeoutSeconds, std::stop_token cancellation) {
  EngineCommandRunRequest request;
  request.executableURL = executableURL;
  request.arguments =
      EngineCommandTemplate::buildInspectApplicationVMArgumentsCommand(projectRoot, applicationName, configPath);
  request.timeoutSeconds = timeoutSeconds;
  return run(std::move(request), applicationName, "Unable to load VM arguments.", std::move(cancellation));
}

IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot> IDEApplicationVMArgumentsClient::save(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& expectedRevision, const std::string& vmArguments,
    const std::optional<IDEApplicationMemoryLimitEdit>& memoryLimitEdit, const std::string& configPath,
    double timeoutSeconds, std::stop_token cancellation) {
  if (vmArguments.size() > IDEApplicationVMArgumentsSnapshot::maximumUTF8Bytes)
    return std::unexpected(clientError("VM arguments exceed the 128 KB limit."));
  EngineCommandRunRequest request;
  request.executableURL = executableURL;
  if (memoryLimitEdit) {
    request.arguments = EngineCommandTemplate::buildSetApplicationMemoryLimitCommand(
        projectRoot, applicationName, expectedRevision, *memoryLimitEdit, configPath);
  } else {
    request.arguments = EngineCommandTemplate::buildSetApplicationVMArgumentsCommand(projectRoot, applicationName,
                                                                                     expectedRevision, configPath);
    request.standardInput = vmArguments;
  }
  request.timeoutSeconds = timeoutSeconds;
  return run(std::move(request), applicationName, "Unable to save VM arguments.", std::move(cancellation));
}

}  // namespace velmora::mac
