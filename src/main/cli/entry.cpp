#include "cli/entry.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include "cli/output.hpp"
#include "cli/run.hpp"
#include "cli/runtime_kind.hpp"
#include "error/io_error.hpp"
#include "platform/thread_name.hpp"
#include "rt/runtime.hpp"

namespace velmora::cli {
namespace {

struct ParseJob {
  std::vector<std::string> args;
  std::optional<std::expected<Cli, CliError>> outcome;  // empty when the thread failed
};

void* parse_thread_body(void* raw) {
  auto* job = static_cast<ParseJob*>(raw);
  platform::set_current_thread_name(parser_thread_name);
  try {
    job->outcome.emplace(Cli::try_parse_from(job->args));
  } catch (...) {
    job->outcome.reset();  // ended abnormally; what was thrown is not reported
  }
  return nullptr;
}

[[noreturn]] void exit_with_parser_error(const CliError& error) {
  const bool written = error.print();
  std::_Exit(written || !error.to_stdout() ? error.exit_status() : 1);
}

}  // namespace

std::expected<Cli, CliError> try_parse_cli_on_owned_stack(std::vector<std::string> args) {
  ParseJob job{std::move(args), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, parser_stack_bytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, parse_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    return std::unexpected(CliError::plain(
        CliError::Kind::parser_thread,
        "failed to start the Velmora command parser: " + IoError::from_errno(error).text()));
  }
  pthread_join(thread, nullptr);
  if (!job.outcome) {
    return std::unexpected(
        CliError::plain(CliError::Kind::parser_thread, "the Velmora command parser terminated unexpectedly"));
  }
  return std::move(*job.outcome);
}

int engine_main(int argc, char** argv) {
  // A closed pipe makes a write fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto cli = try_parse_cli_on_owned_stack(std::move(args));
  if (!cli) exit_with_parser_error(cli.error());

  auto outcome = run(std::move(*cli));
  if (!outcome) {
    write_stderr(outcome.error().text() + "\n");
    std::_Exit(1);
  }
  rt::Runtime::current().wait_blocking_idle();
  return 0;
}

}  // namespace velmora::cli
