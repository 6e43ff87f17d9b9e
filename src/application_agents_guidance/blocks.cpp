/*
 * Renders the Markdown guidance blocks for agents and checks the values that go into them. A block
 * grows in one string: open_block writes the start marker and heading, the append helpers add
 * rules, subsections and commands, and close_block adds the end marker of the same item id. The
 * fixed-text blocks cannot fail. build_managed_block cannot report a failure either, so its inputs
 * must pass validate_managed_markdown_dynamic_values first, while
 * build_build_accelerator_managed_block checks its own inputs and returns the first error. The two
 * path resolvers at the end do touch the file system and return canonical paths. No state is kept
 * between calls.
 */
#include "application_agents_guidance/blocks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <system_error>

#include <fmt/format.h>

#include "application_agents_guidance/items.hpp"
#include "error/io_error.hpp"
#include "text/text.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;

// Inclusive limit in bytes, not characters, applied to a raw value before shell quoting lengthens
// it: 32768 bytes pass, 32769 are refused.
constexpr std::size_t kMaxCommandValueBytes = 32768;

// The lookup result is unwrapped without a check, so the id must be one that guidance_item_by_id
// knows. The callers here pass the kId literal of their own block; a new block needs its item
// defined first.
const GuidanceItemDefinition& item(std::string_view id) { return *guidance_item_by_id(id).value(); }

// Start marker, heading, the managed-section line; the caller adds rules, then `close`.
std::string open_block(std::string_view id, std::string_view heading) {
  // Ends with a blank line, so the first rule appended by the caller starts a Markdown list
  // instead of running on from the sentence.
  return fmt::format("{}\n## {}\n\nVelmora manages this section.\n\n", item(id).start_marker, heading);
}

// The id must be the one given to open_block, otherwise the two markers do not pair up. The end
// marker gets a line of its own only because the text before it ends in a newline, which rules()
// leaves behind. Nothing follows the marker, not even a newline.
std::string close_block(std::string block, std::string_view id) {
  block += item(id).end_marker;
  return block;
}

// Turns {"a", "b"} into "- a", newline, "- b", newline. No blank line is added around the items,
// so consecutive calls continue the same list. The text goes in unescaped and must be a single
// line, which holds for the literals passed here; project values are formatted separately through
// code_span.
void rules(std::string& out, std::initializer_list<std::string_view> lines) {
  for (const std::string_view line : lines) {
    out += "- ";
    out += line;
    out += '\n';
  }
}

// The leading newline gives the blank line that ends the list before the heading, since the text
// so far already ends in one newline.
void subsection(std::string& out, std::string_view heading) { out += fmt::format("\n{}\n\n", heading); }

// A backtick inside the value would close the surrounding code span early, so it becomes an
// apostrophe: a`b is shown as a'b. The result is for display only. It no longer matches the
// original bytes, so it must not be used for a path or argument in a command.
std::string code_span(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '`') c = '\'';
  }
  return out;
}

// Shared by the incremental-build and build-accelerator blocks, so both state the same exception.
// It goes after the main rules, because the accelerator rules refer to the exception as "below".
// `<MinifyWebResources>` stays in the text as a placeholder for the agent to fill in.
void web_resources_subsection(std::string& out) {
  subsection(out, "### Web-resources-only exception");
  rules(out, {
                 "For CSS/SCSS, JavaScript/TypeScript, image and other web-asset changes, agents may run the "
                 "project-local `gwb webResources -Dgw.webapp.dir=idea/webapp -Pprod=<MinifyWebResources>` directly, "
                 "even with Build Accelerator enabled, from the project root through `./gwb` on Unix or `gwb.bat` on "
                 "Windows.",
                 "Use only the selected Application's app-resolved JDK, read `MinifyWebResources` from "
                 "`.idea/settings/config/options/studio_settings.xml` (a missing file, component or attribute means "
                 "`true`; malformed or ambiguous settings are not guessed), and keep the project's Gradle, worker, "
                 "cache and memory settings.",
                 "Request only `webResources`, wait for same-project build or web-resource work to settle, and never "
                 "use this exception to bypass a failed or waiting helper Build.",
                 "A web-assets-only edit needs no helper Build; Gosu/Java changes keep the fixed Velmora Build and "
                 "test routes.",
             });
}

// Leaves out code_span on purpose, as replacing a backtick would alter the command. The
// indentation and blank lines set the command apart from the rule that introduces it. It stays on
// one line because the values inside have already been checked for control characters.
void command_line(std::string& out, std::string_view command) { out += fmt::format("\n    {}\n\n", command); }

// The error carries the label and not the value, so an oversized value is never copied into the
// message.
Result<void> check_size(std::string_view label, std::string_view value) {
  if (value.size() > kMaxCommandValueBytes) {
    return VelmoraError::message(fmt::format("Build Accelerator guidance {} exceeds the supported size", label));
  }
  return {};
}

// Gives std::filesystem failures the same wording as errno failures; on this platform the code's
// value is an errno number.
std::string error_text(const std::error_code& error) { return IoError::from_errno(error.value()).text(); }

}  // namespace

// The UTF-8 test runs first and short-circuits, because the loop below decodes the text on the
// assumption that it is well formed. The error names the label but does not echo the refused
// value. A backtick is accepted here; code_span deals with it at rendering.
Status validate_managed_markdown_value(std::string_view label, std::string_view value) {
  bool safe = text::is_valid_utf8(value) && value.find("<!-- velmora:") == std::string_view::npos;
  // Compares decoded code points, not bytes. The letter U+00C5 is stored as C3 85, and a byte test
  // would take 85 for a control character; decoded it is C5 and passes, while U+0085, stored as C2
  // 85, is refused. The index advances by the byte length of each character.
  for (std::size_t at = 0; safe && at < value.size();) {
    char32_t c = 0;
    at += text::decode_one(value.substr(at), &c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) safe = false;
  }
  if (safe) return ok();
  return VelmoraError::message(fmt::format("Application guidance {} contains unsafe managed Markdown content", label));
}

// Covers the strings that build_managed_block inserts, in the order it prints them, apart from the
// Java source file and feature version, which are both checked too. It stops at the first failure,
// whose label tells which value was refused. Port numbers are integers and need no check; only
// their property names do. A new string in that block needs its check here.
Status validate_managed_markdown_dynamic_values(
    std::string_view application_name, std::string_view application_xml, const GuidancePorts& ports,
    const std::optional<ApplicationAgentsJavaRuntimeGuidance>& java_runtime) {
  TRY(validate_managed_markdown_value("Application name", application_name));
  TRY(validate_managed_markdown_value("Application XML path", application_xml));
  for (const auto& [name, port] : ports) TRY(validate_managed_markdown_value("Application port property", name));
  // Without a runtime the JDK part of the block is fixed text, so nothing is left to check.
  if (!java_runtime) return ok();
  TRY(validate_managed_markdown_value("Java runtime source", java_runtime->source));
  if (java_runtime->requested_name) TRY(validate_managed_markdown_value("Java runtime name", *java_runtime->requested_name));
  if (java_runtime->version) TRY(validate_managed_markdown_value("Java runtime version", *java_runtime->version));
  if (java_runtime->feature_version) {
    TRY(validate_managed_markdown_value("Java runtime feature version", *java_runtime->feature_version));
  }
  if (java_runtime->source_file) {
    TRY(validate_managed_markdown_value("Java runtime source file", *java_runtime->source_file));
  }
  return ok();
}

// Writes the selected Application, then its ports, then its JDK. It returns a plain string and
// validates nothing, so a line break in a value would split a rule, and a marker in it would end
// up in the block; the dynamic-value check has to come first.
std::string build_managed_block(std::string_view application_name, std::string_view application_xml,
                                const GuidancePorts& ports,
                                const std::optional<ApplicationAgentsJavaRuntimeGuidance>& java_runtime) {
  constexpr std::string_view kId = "application-runtime";
  std::string out = open_block(kId, "Zedorizid Application Runtime Selection");
  out += fmt::format("- Active IntelliJ Application: `{}`\n", code_span(application_name));
  out += fmt::format("- Active Application XML: `{}`\n", code_span(application_xml));
  rules(out, {
                 "The selected Application configuration above is the only authoritative server launch source for "
                 "this project.",
                 "Do not inspect sibling Application XML files, other configurations in the same file, cached process "
                 "rows, folder names, logs or historical commands when choosing ports, URLs, startup parameters or "
                 "runtime assumptions.",
             });
  // An empty map gets an explicit instruction, so that a missing port is not read as leave to look
  // for one elsewhere.
  if (ports.empty()) {
    rules(out, {"No concrete server port was resolved from the selected Application configuration. Do not infer a port "
                "from any other source until Velmora updates this section."});
  } else {
    rules(out, {"Only consider these resolved ports from the selected Application configuration:"});
    // Two leading spaces nest the ports under the rule just written: a property p with port 8080
    // becomes "  - `p`: `8080`". The map iterates by name, so the order in which ports were
    // inserted does not change the bytes.
    for (const auto& [name, port] : ports) out += fmt::format("  - `{}`: `{}`\n", code_span(name), port);
  }
  rules(out, {"If the app changes the selected Application, Velmora must update this section before agents rely on "
              "another Application XML."});
  subsection(out, "### App-Resolved JDK Rule");
  rules(out, {"Rule: AI agents must use only the JDK version and Java runtime discovered/resolved by Velmora for this "
              "selected Application."});
  // Used by both branches below: a runtime that is known but has no version, and no runtime at
  // all.
  constexpr std::string_view kUnresolvedVersion =
      "JDK version to use: unresolved. Do not infer, upgrade, downgrade, or substitute a JDK version until Velmora "
      "updates this section.";
  // A known runtime may still lack its optional facts. A missing name, feature version or source
  // file just drops its line, but a missing version is replaced by the unresolved rule, so the
  // block always says which JDK version to use or that none is known.
  if (java_runtime) {
    out += fmt::format("- Java runtime source: `{}`\n", code_span(java_runtime->source));
    if (java_runtime->requested_name) {
      out += fmt::format("- Java runtime name: `{}`\n", code_span(*java_runtime->requested_name));
    }
    if (java_runtime->version) {
      out += fmt::format("- JDK version to use: `{}`\n", code_span(*java_runtime->version));
    } else {
      rules(out, {kUnresolvedVersion});
    }
    if (java_runtime->feature_version) {
      out += fmt::format("- JDK feature version to use: `{}`\n", code_span(*java_runtime->feature_version));
    }
    if (java_runtime->source_file) {
      out += fmt::format("- Java runtime source file: `{}`\n", code_span(*java_runtime->source_file));
    }
    rules(out, {"Use this app-resolved Java runtime/JDK version for compile, build, test, runServer, startup, and "
                "IDE-runtime assumptions for this selected Application."});
  } else {
    rules(out, {"No app-resolved Java runtime/JDK version was resolved for this selected Application.",
                kUnresolvedVersion});
  }
  rules(out, {"Do not substitute a JDK version from ambient `JAVA_HOME`, `PATH`, Gradle daemon state, sibling "
              "Application XML files, sibling projects, logs, cached process rows, folder names or historical "
              "commands."});
  return close_block(std::move(out), kId);
}

// Takes no project values, so there is nothing to validate and no failure to return.
std::string build_incremental_build_managed_block() {
  constexpr std::string_view kId = "incremental-build";
  std::string out = open_block(kId, "Zedorizid Incremental Build Rule");
  // The first rule quotes the heading of the build-accelerator block word for word. If that
  // heading changes, this text must change with it, or an agent can no longer tell which of the
  // two blocks takes precedence.
  rules(out, {
                 "An active \"Zedorizid Build Accelerator Rule\" in this file takes precedence: while it is present, "
                 "the Gradle translations below must not run.",
                 "The Make translations below apply only when Build Accelerator guidance is disabled or absent; an "
                 "ordinary before-launch `Make` becomes the project-local `gwb modules:configuration:classes`.",
                 "`Make (Including OSGi Bundles)` becomes exactly `gwb modules:configuration:classes compile "
                 "webResources -Dgw.webapp.dir=idea/webapp -Pprod=<MinifyWebResources>`, with the configuration `jar` "
                 "task left enabled and `MinifyWebResources` read from Studio settings (default `true`).",
                 "Never open IDEA for Start/Restart, and fail closed when `.idea/modules.xml` persists any "
                 "`*-osgi-group`.",
                 "A Make without the error check passes `-DignoreGosuFailOnError=true`, but any nonzero Gradle status "
                 "still blocks the launch.",
                 "After a translated Make, run `modules:configuration:runServer -x compile`.",
                 "Translate only `gw.plugins.gclasses.dir=idea-gclasses` to `gclasses`, keep "
                 "`gw.webapp.dir=idea/webapp`, and reject unknown gclasses targets.",
                 "With a selected JDK, remove inherited versioned `JAVA*_HOME`/`JDK*_HOME` aliases from the "
                 "environment.",
                 "Never launch IntelliJ/JPS internals: `org.jetbrains.jps.cmdline.BuildMain`, compile-server sockets, "
                 "tokens or `.idea/settings/system/compile-server`.",
                 "Fail closed when the Application does not target the `configuration` module.",
                 "Let the project's `gradle.properties` and `gwb` wrapper decide daemon, parallelism, cache and worker "
                 "settings.",
                 "Rely on Gradle up-to-date checks and the build cache; they are not JPS parity.",
             });
  web_resources_subsection(out);
  return close_block(std::move(out), kId);
}

// Unlike the other builders this one returns a Result, because its values end up in commands meant
// to be run. All four inputs are checked before any text is built, so a failure leaves no partial
// block. The paths are checked as text only; whether they exist is not tested here.
Result<std::string> build_build_accelerator_managed_block(const fs::path& helper_path, const fs::path& project_root,
                                                          std::string_view application_name,
                                                          const fs::path& ide_app_path) {
  const std::string helper = TRY(guidance_command_path("Velmora executable", helper_path.native()));
  const std::string root = TRY(guidance_command_path("project root", project_root.native()));
  // The name takes the size and Markdown checks directly instead of guidance_command_path, so
  // invalid UTF-8 in it is reported as unsafe Markdown content and not with the Unicode message
  // used for paths.
  TRY(check_size("Application name", application_name));
  TRY(validate_managed_markdown_value("Application name", application_name));
  const std::string ide = TRY(guidance_command_path("selected IDE application", ide_app_path.native()));

  // Quoting comes after the checks and is applied to every project value, so that spaces or `$` in
  // it reach the helper as part of one argument. A root of /w/my app becomes --project-root '/w/my
  // app'.
  const std::string quoted_helper = shell_quote_argument(helper);
  const std::string quoted_root = shell_quote_argument(root);
  const std::string quoted_name = shell_quote_argument(application_name);
  const std::string ide_argument = fmt::format(" --ide-app-path {}", shell_quote_argument(ide));
  // Only the Build command names the IDE application and switches the accelerator on; the
  // alignment and suite commands below take just the project root and Application name.
  const std::string build = fmt::format(
      "{}{} run-project-build-task --task build --build-accelerator on --project-root {} --application-name {}{}", "",
      quoted_helper, quoted_root, quoted_name, ide_argument);
  const std::string alignment =
      fmt::format("{}{} run-project-build-task --task sync-idea-gclasses --project-root {} --application-name {}", "",
                  quoted_helper, quoted_root, quoted_name);
  // The suite name is a literal placeholder that the agent replaces. It is already in single
  // quotes, since a shell would otherwise read its angle brackets as redirections.
  const std::string suite = fmt::format(
      "{}{} run-project-gunit-suite --project-root {} --application-name {} --suite '<fully-qualified-suite>'", "",
      quoted_helper, quoted_root, quoted_name);

  constexpr std::string_view kId = "build-accelerator";
  std::string out = open_block(kId, "Zedorizid Build Accelerator Rule");
  rules(out, {"Use this exact command for an ordinary project Build:"});
  command_line(out, build);
  // The last rule of this list introduces the alignment command appended right after it, and the
  // next list ends the same way before the suite command. New rules belong above those closing
  // lines, or the introduction is parted from its command.
  rules(out, {
                 "Keep the resolved helper path, project root, selected Application, exact selected IDE `.app`, "
                 "`build` task, and `--build-accelerator on` unchanged.",
                 "Velmora validates the Application, JDK, IntelliJ/JPS runtime and Zedorizid compiler plugins, and "
                 "serialises every Build of this project through its authenticated headless broker.",
                 "The compiler, Gradle and RAvuz heap inputs and the learned Build floor are fixed for the operation: "
                 "never edit `.idea/compiler.xml`, `gradle.properties`, `-Xmx`, `-Dmemory` or hidden JVM overrides, "
                 "and never retry with a smaller heap; wait, cancel or report while memory admission waits.",
                 "The broker needs no Studio, keeps one JPS/Gosu worker preloaded, sends only changed and deleted "
                 "paths, and preloads the replacement worker after each Build.",
                 "An ordinary compiling edit runs the helper Build once: JPS success writes `idea-gclasses` directly "
                 "and a Gradle fallback is mirrored from `gclasses` into `idea-gclasses`, with no routine full "
                 "`gwb`/Gradle Build, sync, reimport or Clean afterwards.",
                 "To align generated output with `idea-gclasses` without a Build, use this exact command and no raw "
                 "Gradle equivalent:",
             });
  command_line(out, alignment);
  rules(out, {
                 "Project-model regeneration or an IDE/Gradle reimport is separate: run it only for changed model "
                 "inputs, an explicit request, or a change the helper reports as uncovered.",
                 "To run one RAvuz suite after the helper Build, use this exact command, replacing the suite name, and "
                 "invoke it again for another suite:",
             });
  command_line(out, suite);
  rules(out, {
                 "Velmora internally runs the project-local `gwb modules:configuration:runSuite -x compile "
                 "-Dgw.passthrough.gw.plugins.gclasses.dir=idea-gclasses -Dsuite=<fully-qualified-suite>` with the "
                 "Application JDK; agents do not pass that property or reverse-copy generated trees.",
                 "Studio may stay open for this route while its build state is idle; active or indeterminate build "
                 "activity means wait, cancel or retry the same helper command.",
                 "Server Start/Restart `Make` and `Make (Including OSGi Bundles)` are translated through the same "
                 "broker, resolving the Application module, its dependency scope and any `<app-code>-osgi-group`.",
                 "Do not invoke raw `gwb`, Gradle or other build tasks directly (except the web-resources exception "
                 "below), nor `org.jetbrains.jps.cmdline.BuildMain`, broker ports or tokens, or compile-server files.",
                 "The first compatible bootstrap or a recovery rescan is slower, and a fallback is reported "
                 "explicitly.",
             });
  // Has to stay after the rules above, which point to this exception as the one "below".
  web_resources_subsection(out);
  return close_block(std::move(out), kId);
}

// Fixed text. Because a current block is recognised by comparing bytes, even a small change of
// wording here makes a block written earlier count as different.
std::string build_gosu_property_null_safety_managed_block() {
  constexpr std::string_view kId = "gosu-property-null-safety";
  std::string out = open_block(kId, "Zedorizid Gosu Property Null-Safety Rule");
  rules(out, {
                 "Apply this rule when reading, reviewing, diagnosing or editing `.gs`, `.gsx` and `.gst` files.",
                 "Gosu property access (`obj.Property`, `obj.$Children`, `property get`/`property set`, "
                 "`var ... as Name`, enhancement, generated and JavaBean properties) is null-safe by default.",
                 "Do not report a possible NullPointerException merely because a possibly-null receiver is followed "
                 "by a property access.",
                 "Analyse mixed chains segment by segment: property segments are null-safe, method calls are not.",
                 "In `argument.Class?.isArray()` the method call still needs safe navigation.",
                 "Keep `?.` before method calls, and drop a redundant `?.` before a confirmed property.",
                 "Respect explicit prior null guards.",
                 "When unsure, inspect the declarations and report the uncertainty rather than a definite "
                 "NullPointerException.",
             });
  return close_block(std::move(out), kId);
}

std::string build_boolean_comparisons_managed_block() {
  constexpr std::string_view kId = "boolean-comparisons";
  std::string out = open_block(kId, "Boolean Comparison Rule");
  // The second rule limits the first: for a value that can be null, an explicit comparison tells
  // true or false apart from null, so dropping it could change the meaning.
  rules(out, {
                 "Never add `== true` or `== false` to a non-optional boolean: write `if (ready)` or `if (!ready)`.",
                 "Keep explicit comparisons for optional, nullable or tri-state values, after confirming the type.",
             });
  return close_block(std::move(out), kId);
}

std::string build_zedorizid_ust_reading_managed_block() {
  constexpr std::string_view kId = "zedorizid-ust-reading";
  std::string out = open_block(kId, "Zedorizid UST Reading Rule");
  // The rules follow the order of the work: settle the sources and the evidence boundary, read the
  // cells, map them to the code, then change or report. Keep that order when adding one, since the
  // later rules build on the frozen evidence.
  rules(out, {
                 "Apply this rule whenever a Zedorizid or PolicyCenter task cites a UST workbook, worksheet, "
                 "CR/form/ticket anchor, row, column or cell range.",
                 "Freeze the source-of-truth order: the user's instructions, then the named workbook slice, then only "
                 "explicitly allowed supplements; code and prior conclusions are implementation evidence.",
                 "Freeze the evidence boundary before drawing conclusions.",
                 "Resolve `Version Control`/`Version History` rows first, and search every plausible worksheet when "
                 "only an id or family is given.",
                 "Read exact slices or the real used range, ignore placeholder `Column123` tails, hidden helper sheets "
                 "and generated extracts, and never edit the workbook unasked.",
                 "Preserve raw cell meaning: boolean `FALSE`, numeric `0`, blank cells, formulas, struck-through text "
                 "and `For BSA Use Only` helper columns.",
                 "Build a traceability map from workbook coordinates to the exact Zedorizid surface, without inventing "
                 "typekeys or rules.",
                 "Preserve domain semantics (`deleted`, `retired`, `expired`, `not applicable`, product-model "
                 "availability per column).",
                 "Change or approve only what the frozen evidence supports.",
                 "Answer read-only checks narrowly, cite exact coordinates, and stop on contradictions.",
             });
  return close_block(std::move(out), kId);
}

// The UTF-8 test is repeated inside the Markdown check, but running it first gives badly encoded
// paths their own message. The bytes come back unchanged and unquoted, so a caller that puts them
// in a command must still use shell_quote_argument.
Result<std::string> guidance_command_path(std::string_view label, std::string_view path_bytes) {
  if (!text::is_valid_utf8(path_bytes)) {
    return VelmoraError::message(fmt::format("Build Accelerator guidance {} is not valid Unicode", label));
  }
  TRY(check_size(label, path_bytes));
  TRY(validate_managed_markdown_value(label, path_bytes));
  return std::string(path_bytes);
}

// Inside single quotes a POSIX shell treats every character literally except the quote itself, so
// that is the only one handled. Empty text yields '', which still counts as one argument.
std::string shell_quote_argument(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an apostrophe in double quotes and reopens it: it's becomes
      // 'it'"'"'s', which the shell joins back into one word.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Reads the link the kernel keeps for the running process, so the result does not depend on PATH,
// argv[0] or the working directory. The error_code overloads turn file-system failures into a
// Result instead of an exception.
Result<fs::path> resolve_current_velmora_executable() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return VelmoraError::message(
        fmt::format("Build Accelerator guidance could not resolve the current Velmora executable: {}", error_text(error)));
  }
  // Requires the file to exist still. If the executable was deleted or replaced while running,
  // Linux appends " (deleted)" to the link target, and this step normally fails instead of putting
  // a dead path into the guidance.
  const fs::path canonical = fs::canonical(executable, error);
  if (error) {
    return VelmoraError::message(fmt::format(
        "Build Accelerator guidance could not canonicalize the current Velmora executable: {}", error_text(error)));
  }
  struct stat metadata {};
  if (::stat(canonical.c_str(), &metadata) != 0) {
    return VelmoraError::message(fmt::format("Build Accelerator guidance could not inspect the current Velmora executable: {}",
                                             IoError::last().text()));
  }
  if (!S_ISREG(metadata.st_mode)) {
    return VelmoraError::message(
        "Build Accelerator guidance requires the current Velmora executable to resolve to a regular file");
  }
  return canonical;
}

// Goes from cheap to costly: the shape of the path, then the directory itself, then its
// product-info.json. That file is only checked for presence and type; its contents are not read.
Result<fs::path> validate_guidance_ide_app_path(const fs::path& ide_app_path) {
  // These tests need no file access. A trailing slash is refused too, since /a/I.app/ has an empty
  // file name and so no extension, and the comparison is case-sensitive, so I.App fails.
  if (!ide_app_path.is_absolute() || ide_app_path.extension() != ".app" || ide_app_path.filename() == ".app" ||
      !text::is_valid_utf8(ide_app_path.native())) {
    return VelmoraError::message("Build Accelerator guidance requires the exact absolute selected IntelliJ `.app` path");
  }
  struct stat metadata {};
  // lstat does not follow a link in the last component, so an `.app` that is itself a symbolic
  // link fails the directory test. This must happen before canonical(), which would resolve the
  // link and hide it. Links in parent directories are accepted and resolved there.
  if (::lstat(ide_app_path.c_str(), &metadata) != 0) {
    return VelmoraError::message(fmt::format("Build Accelerator guidance could not inspect the selected IntelliJ `.app`: {}",
                                             IoError::last().text()));
  }
  if (!S_ISDIR(metadata.st_mode)) {
    return VelmoraError::message(
        "Build Accelerator guidance selected IntelliJ `.app` must be a regular application directory");
  }
  std::error_code error;
  const fs::path canonical = fs::canonical(ide_app_path, error);
  if (error) return IoError::from_errno(error.value());
  const fs::path product_info = canonical / "Contents" / "Resources" / "product-info.json";
  // Reuses the stat buffer, which is overwritten on success. A product-info.json that is a
  // symbolic link is refused by the regular-file test, as lstat reports the link itself.
  if (::lstat(product_info.c_str(), &metadata) != 0) {
    return VelmoraError::message(
        fmt::format("Build Accelerator guidance selected IntelliJ application has no product-info.json: {}",
                    IoError::last().text()));
  }
  if (!S_ISREG(metadata.st_mode)) {
    return VelmoraError::message(
        "Build Accelerator guidance selected IntelliJ application product-info.json must be a regular file");
  }
  // The canonical path is checked afresh because resolving parent links can give different bytes
  // from the input: it may be longer than the limit or hold characters the original path did not.
  return fs::path(TRY(guidance_command_path("selected IDE application", canonical.native())));
}

}  // namespace velmora::application_agents_guidance
