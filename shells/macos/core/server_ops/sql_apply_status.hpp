#pragma once
// A running SQL apply job as the engine's status record describes it, and the generation row of a
// bundle whose scripts are being generated, with the flags of the row's two actions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/decoding.hpp"

namespace velmora::mac {

enum class SQLApplyJobPhase { notFound, running, cancelRequested, cancelled, completed, failed, stale };
std::string_view rawValue(SQLApplyJobPhase phase);
// `running` and `cancelRequested`.
bool isActive(SQLApplyJobPhase phase);

struct SQLApplyJobStatus {
  std::string projectRoot;
  std::string bundle;
  SQLApplyJobPhase phase = SQLApplyJobPhase::notFound;
  std::optional<std::string> applicationName;
  std::optional<std::string> environment;
  std::optional<std::string> scriptDirectory;
  std::optional<std::string> currentScript;
  std::int64_t currentIndex = 0;
  std::int64_t totalScripts = 0;
  std::optional<std::uint64_t> startedAtUnixMs;
  std::uint64_t updatedAtUnixMs = 0;
  std::optional<std::uint64_t> completedAtUnixMs;
  std::optional<std::uint32_t> processPid;
  std::optional<std::uint32_t> childPid;
  bool cancelRequested = false;
  std::optional<std::string> message;
  bool operator==(const SQLApplyJobStatus&) const = default;

  static Decoded<SQLApplyJobStatus> decode(const json::Value& value);
  std::string encode() const;
};

enum class SQLGenerationOperationPhase { generating, succeeded, failed };

struct SQLGenerationRowState {
  // Negative counts are stored as 0.
  SQLGenerationRowState(SQLGenerationOperationPhase phase, std::string outputDirectory, std::int64_t currentStep,
                        std::int64_t totalSteps, std::optional<std::int64_t> generatedScriptCount, std::string message);
  SQLGenerationOperationPhase phase;
  std::string outputDirectory;
  std::int64_t currentStep;
  std::int64_t totalSteps;
  std::optional<std::int64_t> generatedScriptCount;
  std::string message;
  bool operator==(const SQLGenerationRowState&) const = default;

  bool isActive() const { return phase == SQLGenerationOperationPhase::generating; }
  // None without steps; otherwise the share of steps done, within 0 and 1.
  std::optional<double> fractionCompleted() const;
};

struct SQLBundleActionAvailability {
  bool canRunSQL = false;
  bool canGenerateScripts = false;
  SQLBundleActionAvailability(bool canUseSQL, bool isRunningCommand, bool isApplying, bool isGenerating,
                              bool isPreparingApply);
  bool operator==(const SQLBundleActionAvailability&) const = default;
};

}  // namespace velmora::mac
