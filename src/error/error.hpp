#pragma once
// The engine's one error type. Every engine operation yields its value or a VelmoraError;
// errors are values and never cross a module boundary as exceptions.
//
// text() is the message a user sees (the entry point prints it); diagnostic() is the
// developer-facing dump with the variant name and its fields. A message error may carry an
// ErrorCode that names its kind; its text then opens with the code's name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "error/error_code.hpp"
#include "error/io_error.hpp"

namespace velmora {

// Errors of the components the engine wraps: each keeps the component's own text.
template <class Tag>
struct ComponentError {
  std::string message;
  const std::string& text() const noexcept { return message; }
};
struct HttpTag {};
struct JsonTag {};
struct XmlTag {};
struct RegexTag {};
struct TomlDecodeTag {};
struct TomlEncodeTag {};
struct ZipTag {};
using HttpError = ComponentError<HttpTag>;
using JsonError = ComponentError<JsonTag>;
using XmlError = ComponentError<XmlTag>;
using RegexError = ComponentError<RegexTag>;
using TomlDecodeError = ComponentError<TomlDecodeTag>;
using TomlEncodeError = ComponentError<TomlEncodeTag>;
using ZipError = ComponentError<ZipTag>;

// The inner error of the eight wrapping variants.
using InnerError =
    std::variant<IoError, HttpError, JsonError, XmlError, RegexError, TomlDecodeError, TomlEncodeError, ZipError>;

class VelmoraError {
 public:
  // Variant payloads, in declaration order.
  struct Io {
    IoError error;
  };
  struct Http {
    HttpError error;
  };
  struct Json {
    JsonError error;
  };
  struct Xml {
    XmlError error;
  };
  struct RuntimeSelectionInputRejected {
    std::string text;
  };
  struct Regex {
    RegexError error;
  };
  struct TomlDecode {
    TomlDecodeError error;
  };
  struct TomlEncode {
    TomlEncodeError error;
  };
  struct Zip {
    ZipError error;
  };
  struct CommandFailed {
    std::string program;
    std::int32_t status = 0;
    std::string stderr_text;
  };
  struct CommandIo {
    std::string program;
    std::string operation;
    std::string cwd;
    IoKind kind = IoKind::other;
    std::string message;
  };
  struct MissingFile {
    std::filesystem::path path;
  };
  struct MissingRunConfiguration {
    std::string name;
  };
  struct ConfirmedStartupFailure {
    std::string text;
  };
  struct BuildCancelled {
    std::string text;
  };
  struct BuildCancellationFailed {
    std::string text;
  };
  struct NotApplicable {
    std::string text;
  };
  struct NotificationDelivery {
    std::string message;
    std::optional<std::uint64_t> retry_after_millis;
  };
  struct MissingProperty {
    std::string property;
    std::string context;
  };
  // The whole display text; a coded message's text opens with "{code name}: ".
  struct Message {
    std::string text;
    std::optional<ErrorCode> code = std::nullopt;
  };

  using Payload = std::variant<Io, Http, Json, Xml, RuntimeSelectionInputRejected, Regex, TomlDecode, TomlEncode, Zip,
                               CommandFailed, CommandIo, MissingFile, MissingRunConfiguration, ConfirmedStartupFailure,
                               BuildCancelled, BuildCancellationFailed, NotApplicable, NotificationDelivery,
                               MissingProperty, Message>;

  // Any payload makes an error.
  template <class P>
  requires std::is_constructible_v<Payload, P&&> VelmoraError(P&& payload)
      : payload_(std::forward<P>(payload)) {}  // NOLINT(google-explicit-constructor)

  // The implicit conversions from the wrapped component errors.
  VelmoraError(IoError e) : payload_(Io{std::move(e)}) {}                  // NOLINT
  VelmoraError(HttpError e) : payload_(Http{std::move(e)}) {}              // NOLINT
  VelmoraError(JsonError e) : payload_(Json{std::move(e)}) {}              // NOLINT
  VelmoraError(XmlError e) : payload_(Xml{std::move(e)}) {}                // NOLINT
  VelmoraError(RegexError e) : payload_(Regex{std::move(e)}) {}            // NOLINT
  VelmoraError(TomlDecodeError e) : payload_(TomlDecode{std::move(e)}) {}  // NOLINT
  VelmoraError(TomlEncodeError e) : payload_(TomlEncode{std::move(e)}) {}  // NOLINT
  VelmoraError(ZipError e) : payload_(Zip{std::move(e)}) {}                // NOLINT

  // Defined once in error.cpp: copying, moving and destroying the payload visits twenty
  // alternatives, code that every unit using a Result would otherwise inline and emit again.
  VelmoraError(const VelmoraError&);
  VelmoraError(VelmoraError&&) noexcept;
  VelmoraError& operator=(const VelmoraError&);
  VelmoraError& operator=(VelmoraError&&) noexcept;
  ~VelmoraError();

  // Shorthands for the most common constructions.
  static VelmoraError message(std::string text);
  // A message of a kind callers tell apart: its text is "{code name}: {detail}".
  static VelmoraError coded(ErrorCode code, std::string_view detail);
  static VelmoraError io_errno(int error_number) { return IoError::from_errno(error_number); }
  static VelmoraError io_last();

  const Payload& payload() const noexcept { return payload_; }
  std::size_t index() const noexcept { return payload_.index(); }
  template <class P>
  const P* as() const noexcept {
    return std::get_if<P>(&payload_);
  }
  template <class P>
  bool is() const noexcept {
    return std::holds_alternative<P>(payload_);
  }

  // The code of a coded message; nothing for every other error.
  std::optional<ErrorCode> code() const noexcept;

  // The user-facing text; never fails.
  std::string text() const;
  // Variant name and payload, for developer-facing dumps.
  std::string diagnostic() const;
  // The wrapped component error of the eight wrapping variants; nothing for the others.
  std::optional<InnerError> source() const;
  // The variant's name, as in the diagnostic form.
  std::string_view variant_name() const noexcept;

 private:
  Payload payload_;
};

}  // namespace velmora
