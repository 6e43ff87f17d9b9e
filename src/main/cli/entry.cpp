/*
 * Takes the process from its raw arguments to its exit status. The command line is parsed on a
 * short-lived thread with a stack of chosen size, then the parsed command runs on the calling
 * thread. Parser failures, thrown or returned, arrive as one CliError, while a failed run ends
 * with status 1.
 */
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

// Lives on the starter's stack, which is sound because the starter joins the thread before
// returning. The join also makes ended_abnormally readable without a lock.
struct ThreadJob {
  std::string name;
  const std::function<void()>* body;
  bool ended_abnormally = false;
};

void* thread_body(void* raw) {
  auto* job = static_cast<ThreadJob*>(raw);
  platform::set_current_thread_name(job->name);
  // An exception leaving a pthread start function would end the whole process, so it is turned
  // into a flag.
  try {
    (*job->body)();
  } catch (...) {
    job->ended_abnormally = true;  // what was thrown is not reported
  }
  return nullptr;
}

[[noreturn]] void exit_with_parser_error(const CliError& error) {
  const bool written = error.print();
  // A failed write changes the status only for output meant for stdout: unprinted help gives 1
  // instead of 0, while a usage error keeps its 2 even if stderr is closed.
  std::_Exit(written || !error.to_stdout() ? error.exit_status() : 1);
}

}  // namespace

OwnedStackOutcome run_on_owned_stack(std::string_view name, std::size_t stack_bytes,
                                     const std::function<void()>& body) {
  ThreadJob job{std::string(name), &body};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // pthread calls return their error number instead of setting errno. A refused stack size skips
  // the creation, and the attributes are destroyed on both paths.
  int error = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, thread_body, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) return {.start_error = error};
  pthread_join(thread, nullptr);
  return {.ended_abnormally = job.ended_abnormally};
}

std::expected<Cli, CliError> try_parse_cli_on_owned_stack(std::vector<std::string> args) {
  // Filled by the parser thread through the reference capture; it stays empty if parsing throws.
  std::optional<std::expected<Cli, CliError>> parsed;
  const auto outcome =
      run_on_owned_stack(parser_thread_name, parser_stack_bytes, [&] { parsed.emplace(Cli::try_parse_from(args)); });
  if (outcome.start_error != 0) {
    return std::unexpected(CliError::plain(
        CliError::Kind::parser_thread,
        "failed to start the Velmora command parser: " + IoError::from_errno(outcome.start_error).text()));
  }
  if (outcome.ended_abnormally || !parsed) {
    return std::unexpected(
        CliError::plain(CliError::Kind::parser_thread, "the Velmora command parser terminated unexpectedly"));
  }
  return std::move(*parsed);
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
