/*
 * Builds error values and turns them into output by visiting the payload variant. The alternative
 * held decides everything: it picks the user text, the developer dump, the inner error and,
 * through its index, the name. diagnostic() starts from variant_name(), so the order of the name
 * table has to follow the order of Payload. A code is stored only in the Message alternative,
 * where coded() puts it beside a text that already carries the code's name.
 */
#include "error/error.hpp"

#include <fmt/format.h>

#include "text/debug_quote.hpp"
#include "text/text.hpp"

namespace velmora {

namespace {

// Merges several lambdas into one callable, so std::visit picks the handler by overload
// resolution. A set without a generic lambda has to cover every alternative, or the visit does not
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A text in the diagnostic form: quoted, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view s) { return text::debug_quoted(s); }

// The doubled braces are fmt's escape for literal ones. Errno 2 gives IoError { os_errno: 2, kind:
// NotFound, message: ... }; without an errno the first field reads none.
std::string io_diagnostic(const IoError& e) {
  return fmt::format("IoError {{ os_errno: {}, kind: {}, message: {} }}",
                     e.os_errno ? std::to_string(*e.os_errno) : std::string("none"), io_kind_name(e.kind),
                     quote_text(e.message));
}

}  // namespace

VelmoraError::VelmoraError(const VelmoraError&) = default;
VelmoraError::VelmoraError(VelmoraError&&) noexcept = default;
VelmoraError& VelmoraError::operator=(const VelmoraError&) = default;
VelmoraError& VelmoraError::operator=(VelmoraError&&) noexcept = default;
VelmoraError::~VelmoraError() = default;

// Leaves the code empty, so code() yields nothing for such an error even if its text happens to
// open with a code's name.
VelmoraError VelmoraError::message(std::string text) { return Message{std::move(text)}; }

VelmoraError VelmoraError::io_last() { return IoError::last(); }

// The name is written into the text here and the code is kept beside it, so text() returns the
// stored string without adding a prefix. With log_read_failed and the detail "short read" the text
// is "log_read_failed: short read".
VelmoraError VelmoraError::coded(ErrorCode code, std::string_view detail) {
  return Message{fmt::format("{}: {}", error_code_name(code), detail), code};
}

// Two cases give nothing: another alternative, for which get_if returns null, and a Message built
// without a code.
std::optional<ErrorCode> VelmoraError::code() const noexcept {
  const auto* message = std::get_if<Message>(&payload_);
  return message ? message->code : std::nullopt;
}

// There is no generic handler on purpose of coverage: a new Payload alternative stops this from
// compiling until it is given a user text.
std::string VelmoraError::text() const {
  return std::visit(
      Overloaded{
          [](const Io& v) { return fmt::format("io error: {}", v.error.text()); },
          [](const Http& v) { return fmt::format("http error: {}", v.error.text()); },
          [](const Json& v) { return fmt::format("json error: {}", v.error.text()); },
          [](const Xml& v) { return fmt::format("xml parse error: {}", v.error.text()); },
          [](const RuntimeSelectionInputRejected& v) {
            return fmt::format("runtime selection metadata rejected: {}", v.text);
          },
          [](const Regex& v) { return fmt::format("regex error: {}", v.error.text()); },
          [](const TomlDecode& v) { return fmt::format("toml decode error: {}", v.error.text()); },
          [](const TomlEncode& v) { return fmt::format("toml encode error: {}", v.error.text()); },
          [](const Zip& v) { return fmt::format("zip error: {}", v.error.text()); },
          [](const CommandFailed& v) {
            return fmt::format("command `{}` failed with status {}: {}", v.program, v.status, v.stderr_text);
          },
          [](const CommandIo& v) {
            // The cwd follows the closing backtick with no separator, so a non-empty value has to
            // bring its own leading space, and an empty one leaves the sentence unbroken.
            return fmt::format("failed to {} command `{}`{}: {}", v.operation, v.program, v.cwd, v.message);
          },
          [](const MissingFile& v) {
            // A native path is raw bytes that need not be UTF-8, so it is converted before it
            // joins the message.
            return fmt::format("required file was not found: {}", text::lossy_utf8(v.path.native()));
          },
          [](const MissingRunConfiguration& v) { return fmt::format("run configuration `{}` was not found", v.name); },
          [](const ConfirmedStartupFailure& v) { return v.text; },
          [](const BuildCancelled& v) { return v.text; },
          [](const BuildCancellationFailed& v) { return v.text; },
          [](const NotApplicable& v) { return v.text; },
          [](const NotificationDelivery& v) { return v.message; },
          [](const MissingProperty& v) { return fmt::format("missing property `{}` in {}", v.property, v.context); },
          [](const Message& v) { return v.text; },
      },
      payload_);
}

std::string_view VelmoraError::variant_name() const noexcept {
  // Indexed by payload_.index(), so the entries must stand in the order of Payload: index 0 is Io,
  // index 19 is Message.
  static constexpr std::string_view names[] = {"Io",
                                               "Http",
                                               "Json",
                                               "Xml",
                                               "RuntimeSelectionInputRejected",
                                               "Regex",
                                               "TomlDecode",
                                               "TomlEncode",
                                               "Zip",
                                               "CommandFailed",
                                               "CommandIo",
                                               "MissingFile",
                                               "MissingRunConfiguration",
                                               "ConfirmedStartupFailure",
                                               "BuildCancelled",
                                               "BuildCancellationFailed",
                                               "NotApplicable",
                                               "NotificationDelivery",
                                               "MissingProperty",
                                               "Message"};
  // Compares the counts only. Adding an alternative without a name is caught here, but two swapped
  // entries are not, so the order must be kept by hand.
  static_assert(std::size(names) == std::variant_size_v<Payload>);
  return names[payload_.index()];
}

// Alternatives with several fields, or with a field not called text or error, get their own
// handler; overload resolution prefers those to the generic one at the end. Strings go through
// quote_text, so control characters in them cannot break up the dump.
std::string VelmoraError::diagnostic() const {
  const std::string name(variant_name());
  return std::visit(
      Overloaded{
          [&](const Io& v) { return fmt::format("{}({})", name, io_diagnostic(v.error)); },
          [&](const CommandFailed& v) {
            return fmt::format("{} {{ program: {}, status: {}, stderr: {} }}", name, quote_text(v.program), v.status,
                               quote_text(v.stderr_text));
          },
          [&](const CommandIo& v) {
            return fmt::format("{} {{ program: {}, operation: {}, cwd: {}, kind: {}, message: {} }}", name,
                               quote_text(v.program), quote_text(v.operation), quote_text(v.cwd), io_kind_name(v.kind),
                               quote_text(v.message));
          },
          [&](const MissingFile& v) {
            return fmt::format("{}({})", name, quote_text(text::lossy_utf8(v.path.native())));
          },
          [&](const NotificationDelivery& v) {
            return fmt::format("{} {{ message: {}, retry_after_millis: {} }}", name, quote_text(v.message),
                               v.retry_after_millis ? std::to_string(*v.retry_after_millis) : std::string("none"));
          },
          [&](const MissingProperty& v) {
            return fmt::format("{} {{ property: {}, context: {} }}", name, quote_text(v.property),
                               quote_text(v.context));
          },
          [&](const MissingRunConfiguration& v) { return fmt::format("{}({})", name, quote_text(v.name)); },
          [&](const auto& v) {
            // Wrapped component errors land in the first branch and plain text payloads in the
            // second. A new alternative with neither member needs its own handler above. A coded
            // Message shows its code only as the prefix of its text.
            if constexpr (requires { v.error.text(); }) {
              return fmt::format("{}({})", name, quote_text(v.error.text()));
            } else {
              return fmt::format("{}({})", name, quote_text(v.text));
            }
          },
      },
      payload_);
}

std::optional<InnerError> VelmoraError::source() const {
  return std::visit(
      [](const auto& v) -> std::optional<InnerError> {
        // Tests at compile time whether the alternative has an error member that InnerError can
        // hold, so a new wrapper joins in once its type is added to InnerError. The result is a
        // copy, independent of this object.
        if constexpr (requires { InnerError(v.error); }) {
          return InnerError(v.error);
        } else {
          return std::nullopt;
        }
      },
      payload_);
}

}  // namespace velmora
