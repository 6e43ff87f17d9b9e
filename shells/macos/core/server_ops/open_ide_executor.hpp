#pragma once
// The one engine run of the app's Open IDE: the store builds the arguments and the environment,
// passes a sink for standard error and decodes the report and the runtime-install progress lines
// itself; the executor only locates the engine and runs it with fixed runner options. The runtime
// progress lines reach the sink but never the captured standard error, so a failure's text never
// holds progress JSON.

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/app_bundle.hpp"
#include "runner/engine_command_runner.hpp"

namespace velmora::mac {

class OpenIDEExecuting {
 public:
  virtual ~OpenIDEExecuting() = default;
  // Blocks the calling (worker) thread for the run; `stderrStreamOutput` (may be empty) is called
  // on the runner's threads with each piece of standard error.
  virtual EngineResult<EngineCommandResult> executeOpenIDE(const std::vector<std::string>& arguments,
                                                           const std::map<std::string, std::string>& environment,
                                                           double timeoutSeconds, TextStream stderrStreamOutput,
                                                           std::stop_token cancellation) = 0;
};

class EngineOpenIDEExecutor final : public OpenIDEExecuting {
 public:
  static constexpr std::int64_t captureLimit = 262144;

  // The engine is located from the app process's own environment, bundle and current directory,
  // never from the per-call environment.
  EngineOpenIDEExecutor(std::shared_ptr<EngineCommandRunner> runner, std::map<std::string, std::string> environment,
                        AppBundle bundle, std::string currentDirectory)
      : runner_(std::move(runner)),
        environment_(std::move(environment)),
        bundle_(std::move(bundle)),
        currentDirectory_(std::move(currentDirectory)) {}

  EngineResult<EngineCommandResult> executeOpenIDE(const std::vector<std::string>& arguments,
                                                   const std::map<std::string, std::string>& environment,
                                                   double timeoutSeconds, TextStream stderrStreamOutput,
                                                   std::stop_token cancellation) override;

 private:
  std::shared_ptr<EngineCommandRunner> runner_;
  std::map<std::string, std::string> environment_;
  AppBundle bundle_;
  std::string currentDirectory_;
};

}  // namespace velmora::mac
