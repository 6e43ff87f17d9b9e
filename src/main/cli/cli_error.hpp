#pragma once
// The command line's own outcome when it yields no parsed command: a help request, or a
// usage error. It carries its complete rendering (help text, or "error: ..." with the usage
// line and a hint) and the exit status: 0 for a help request, 2 for everything else.

#include <string>

namespace velmora::cli {

class CliError {
 public:
  enum class Kind {
    help_requested,      // -h, --help, help <path>: stdout, status 0
    help_on_missing,     // no arguments, or a group named without its subcommand: stderr, status 2
    usage,               // any other parser refusal
    missing_subcommand,  // conversion: no subcommand matched
    missing_required,    // conversion: a non-optional field without a value
    invalid_subcommand,  // conversion: a name that selects no record
    parser_thread,       // the parser thread could not start or ended abnormally
  };

  CliError(Kind kind, std::string message, std::string rendered)
      : kind_(kind), message_(std::move(message)), rendered_(std::move(rendered)) {}

  // A plain message rendered as "error: <message>" with no usage section and no line break
  // added (the two parser-thread failures, and conversion errors without a definition at hand).
  static CliError plain(Kind kind, std::string message);

  Kind kind() const noexcept { return kind_; }
  // The problem alone ("unrecognized subcommand 'x'"); for help, empty.
  const std::string& message() const noexcept { return message_; }
  // Exactly what is printed.
  const std::string& rendered() const noexcept { return rendered_; }
  int exit_status() const noexcept { return kind_ == Kind::help_requested ? 0 : 2; }
  bool to_stdout() const noexcept { return kind_ == Kind::help_requested; }

  // Writes the rendering to stdout or stderr; returns false when the write failed.
  bool print() const noexcept;

 private:
  Kind kind_;
  std::string message_;
  std::string rendered_;
};

}  // namespace velmora::cli
