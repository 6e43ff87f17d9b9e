/*
 * Finds one free gw.port / STOP.PORT pair and writes it into the port-bearing Applications of a
 * clone. Discovery first fills the allocator with the ports that sibling projects declare; the
 * adjustment then resolves the clone's own ports, searches upward for a pair that is unreserved,
 * leasable and not listened on, and rewrites the run configurations. Both steps resolve gw.port
 * the same way: as an integer expression, then with the port from jetty.xml, then with environment
 * references substituted. An empty staged result from discovery means cancelled, while a port that
 * cannot be resolved is an error, so it is not passed over in silence.
 */
#include "project_clone/port_pairs.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "paths/display.hpp"
#include "platform/dir_stream.hpp"
#include "project_run_configuration_inputs/application_type.hpp"
#include "server_ports/port_probe.hpp"
#include "text/text.hpp"

namespace velmora::project_clone {

namespace fs = std::filesystem;

namespace {

VelmoraError port_text(std::string text) { return VelmoraError::message(std::move(text)); }

// A port-bearing Application with its resolved port (none: unresolved), or nothing to do.
struct PortBearing {
  // False for a configuration that is no Application or declares no gw.port; `port` has meaning
  // only when this is true.
  bool bears = false;
  std::optional<std::uint16_t> port;
};

// Returns empty on cancel and an error when the declarations contradict each other. An unresolved
// port is passed on as a bearing Application without a port, so that each caller can word its own
// error.
Staged<PortBearing> classify_application(const SecureCloneRoot& root, const IdeaRunConfiguration& configuration,
                                         const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<PortBearing>;
  if (is_clone_cancel_requested(cancel_file)) return Out();
  if (!project::run_configuration_inputs::is_application_type(configuration.configuration_type,
                                                              configuration.factory_name,
                                                              configuration.main_class_name.has_value())) {
    return Out(PortBearing{});
  }
  const std::string vm = configuration.vm_parameters.value_or(std::string());
  const auto gw = TRY(clone_vm_property_matches(vm, "gw.port"));
  const auto stop = TRY(clone_vm_property_matches(vm, "STOP.PORT"));
  // STOP.PORT alone is refused because the pair is derived from gw.port; with neither property
  // there is nothing to adjust.
  if (gw.empty()) {
    if (!stop.empty()) {
      return port_text(fmt::format("Application `{}` declares STOP.PORT without gw.port", configuration.name));
    }
    return Out(PortBearing{});
  }
  if (gw.size() > 1) return port_text(fmt::format("Application `{}` must declare gw.port exactly once", configuration.name));
  return Out(PortBearing{true, resolve_secure_clone_port(root, configuration)});
}

// Accepts decimal digits with one optional leading plus, so "+8080" gives 8080 while "80a" and
// "-1" give none. The limit of five digits keeps the sum at 99999 or below, so it cannot overflow
// before the range check.
std::optional<std::uint16_t> plain_port_number(std::string_view text, std::uint32_t minimum) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < minimum || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Unwraps one enclosing `${...}` and evaluates the rest: "${jettyPort + 10}" with jettyPort at
// 8080 gives 8090. Results 0 and 1 pass here; the callers that need a pair reject them.
std::optional<std::uint16_t> evaluate_port(std::string_view expression,
                                           const std::map<std::string, std::uint16_t>& variables) {
  std::string_view text = text::trim(expression);
  // Text such as "${A}-${B}" also fits this test, but the leftover "A}" and "${B" match no number
  // or variable, so it yields none and is left to the substitution step.
  if (text.size() >= 3 && text.starts_with("${") && text.ends_with('}')) text = text.substr(2, text.size() - 3);
  const auto value = clone_eval_integer_expression(text, variables);
  if (!value || *value < 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Takes the first SystemProperty tag named gw.port whose default is a plain number. Tags with
// another name, no default or an unusable default are passed over, and if the file cannot be had
// the result is none.
std::optional<std::uint16_t> jetty_port(const SecureCloneRoot& root) {
  const auto jetty = secure_clone_utf8_file(root, "modules/configuration/deploy/WEB-INF/jetty.xml");
  if (!jetty) return std::nullopt;
  static const RE2 pattern(R"re(<SystemProperty\b(?P<attrs>[^>]*)>)re");
  if (!pattern.ok()) return std::nullopt;
  re2::StringPiece input(jetty->data(), jetty->size());
  re2::StringPiece attributes;
  while (RE2::FindAndConsume(&input, pattern, &attributes)) {
    const std::string_view attrs(attributes.data(), attributes.size());
    if (clone_xmlish_attribute_value(attrs, "name") != "gw.port") continue;
    const auto fallback = clone_xmlish_attribute_value(attrs, "default");
    if (!fallback) continue;
    if (const auto port = plain_port_number(text::trim(*fallback), 0)) return port;
  }
  return std::nullopt;
}

// A name containing '$' is refused because '$' delimits references and such a name could not be
// referred to reliably.
bool usable_environment_name(std::string_view name) {
  return !text::trim(name).empty() && name.find('\0') == std::string_view::npos &&
         name.find('$') == std::string_view::npos;
}

// Merges the ENV_VARIABLES option, written as "A=1;B=2", with the configuration's `env` entries.
// One malformed part or unusable name makes the whole environment unavailable, so a port is not
// resolved from half of it.
std::optional<std::map<std::string, std::string>> application_environment(const IdeaRunConfiguration& configuration) {
  std::map<std::string, std::string> environment;
  const auto option = configuration.options.find("ENV_VARIABLES");
  if (option != configuration.options.end() && option->second) {
    std::string_view rest = *option->second;
    for (;;) {
      const std::size_t cut = rest.find(';');
      const std::string_view part = text::trim(rest.substr(0, cut));
      if (!part.empty()) {
        const std::size_t equals = part.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = text::trim(part.substr(0, equals));
        if (name.empty() || !usable_environment_name(name)) return std::nullopt;
        // The cut is at the first '=', so "A=x=y" gives A the value "x=y"; a name repeated within
        // the option keeps its last value.
        environment[std::string(name)] = std::string(part.substr(equals + 1));
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  for (const auto& [name, value] : configuration.env) {
    if (!usable_environment_name(name)) return std::nullopt;
    // `emplace` leaves a value from the option in place, so the next line can compare the two
    // sources: equal duplicates are fine, differing ones leave no environment at all.
    const auto [slot, inserted] = environment.emplace(name, value);
    if (!inserted && slot->second != value) return std::nullopt;
  }
  return environment;
}

// ${NAME} and $NAME$ references replaced through `lookup`; none when one is malformed or unresolved.
template <class Lookup>
std::optional<std::string> substitute_references(std::string_view text, Lookup&& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::string_view name;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      name = text.substr(i + 2, close - i - 2);
      i = close + 1;
    } else {
      const std::size_t close = text.find('$', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      name = text.substr(i + 1, close - i - 1);
      i = close + 1;
    }
    if (text::trim(name).empty()) return std::nullopt;
    // A name containing white space splits into parts shorter than itself, so "${A B}" and "${ A}"
    // are both refused.
    for (const auto part : text::split_white_space(name)) {
      if (part.size() != name.size()) return std::nullopt;
    }
    const auto value = lookup(std::string(name));
    if (!value) return std::nullopt;
    out += *value;
  }
  return out;
}

}  // namespace

// Expands references inside the value recursively: with A=${B} and B=8080, A gives "8080".
// `resolving` holds the names on the current chain, so A=${B} with B=${A} meets A a second time
// and gives none instead of recursing forever. Finished values go into `cache`, which is consulted
// first.
std::optional<std::string> clone_resolve_environment_value(const std::string& name,
                                                           const std::map<std::string, std::string>& environment,
                                                           std::map<std::string, std::string>& cache,
                                                           std::set<std::string>& resolving) {
  if (const auto cached = cache.find(name); cached != cache.end()) return cached->second;
  if (!resolving.insert(name).second) return std::nullopt;
  const auto raw = environment.find(name);
  if (raw == environment.end()) return std::nullopt;
  auto expanded = substitute_references(raw->second, [&](const std::string& inner) {
    return clone_resolve_environment_value(inner, environment, cache, resolving);
  });
  // A failure leaves `name` in `resolving`; that does no harm, because the failure ends every
  // enclosing expansion too and each top-level lookup starts with a fresh set.
  if (!expanded) return std::nullopt;
  resolving.erase(name);
  cache[name] = *expanded;
  return expanded;
}

// Removes parentheses only while the first and last characters form a pair: "((a+b))" becomes
// "a+b", but "(a)+(b)" stays whole. The result is a view into the input, so the input must outlive
// it.
std::string_view clone_strip_outer_parentheses(std::string_view input) {
  std::string_view text = text::trim(input);
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    int depth = 0;
    bool encloses = true;
    // The last character is left out of the scan; if the depth returns to zero before it, the
    // opening parenthesis was closed earlier and does not match the final one.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')') {
        if (depth == 0 || --depth == 0) {
          encloses = false;
          break;
        }
      }
    }
    if (!encloses) break;
    text = text::trim(text.substr(1, text.size() - 2));
  }
  return text;
}

// Evaluates sums and differences of integers and named variables, with parentheses; no other
// operators are known. Gives none when an operand is neither a number nor a variable.
std::optional<std::int64_t> clone_eval_integer_expression(std::string_view input,
                                                          const std::map<std::string, std::uint16_t>& variables) {
  const std::string_view text = clone_strip_outer_parentheses(input);
  if (text.empty()) return std::nullopt;
  std::optional<std::size_t> split;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    // Keeping the last operator outside parentheses makes evaluation run left to right: "10-3-2"
    // splits into "10-3" and "2" and gives 5, where splitting at the first would give 9. Position
    // 0 is skipped so that a leading sign stays with its number.
    if (depth == 0 && i > 0 && (text[i] == '+' || text[i] == '-')) split = i;
  }
  if (split) {
    const std::string_view left = text::trim(text.substr(0, *split));
    const std::string_view right = text::trim(text.substr(*split + 1));
    if (!left.empty() && !right.empty()) {
      const auto a = clone_eval_integer_expression(left, variables);
      const auto b = clone_eval_integer_expression(right, variables);
      if (!a || !b) return std::nullopt;
      // Unsigned arithmetic wraps on overflow, where signed overflow would be undefined behaviour;
      // `evaluate_port` applies the port range afterwards.
      const auto ua = static_cast<std::uint64_t>(*a);
      const auto ub = static_cast<std::uint64_t>(*b);
      return static_cast<std::int64_t>(text[*split] == '+' ? ua + ub : ua - ub);
    }
  }
  std::string_view term = clone_strip_outer_parentheses(text);
  {
    // `from_chars` accepts a minus but no plus, so the plus is removed by hand, and "+-5" is then
    // excluded explicitly. The end check refuses trailing text such as "80a".
    std::string_view digits = term;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        !(term.starts_with('+') && digits.starts_with('-'))) {
      return value;
    }
  }
  // A cast after a variable is dropped, so "jettyPort as Integer" is looked up as "jettyPort".
  if (term.ends_with(" as Integer")) term = text::trim(term.substr(0, term.size() - std::string_view(" as Integer").size()));
  const auto found = variables.find(std::string(term));
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

// Tries the cheapest reading first and returns the first that gives a port. "8080" needs nothing
// else, "${jettyPort + 1}" needs jetty.xml, and "${BASE}+1" with BASE=9000 is substituted to
// "9000+1" and gives 9001. None means that no reading worked, which callers treat as an error for
// an Application that declares gw.port.
std::optional<std::uint16_t> resolve_secure_clone_port(const SecureCloneRoot& root,
                                                       const IdeaRunConfiguration& configuration) {
  if (!configuration.vm_parameters) return std::nullopt;
  const auto expression = clone_extract_vm_property_expression(*configuration.vm_parameters, "gw.port");
  if (!expression) return std::nullopt;
  if (const auto port = evaluate_port(*expression, {})) return port;
  const auto jetty = jetty_port(root);
  std::map<std::string, std::uint16_t> with_jetty;
  if (jetty) {
    with_jetty["jettyPort"] = *jetty;
    if (const auto port = evaluate_port(*expression, with_jetty)) return port;
  }
  const auto environment = application_environment(configuration);
  if (!environment) return std::nullopt;
  std::map<std::string, std::string> cache;
  const auto substituted = substitute_references(*expression, [&](const std::string& name) {
    // The cycle guard is new for each reference in the expression, while the cache is shared, so a
    // repeated name is expanded once.
    std::set<std::string> resolving;
    return clone_resolve_environment_value(name, *environment, cache, resolving);
  });
  if (!substituted) return std::nullopt;
  if (const auto port = evaluate_port(*substituted, {})) return port;
  // The substituted text may still name jettyPort, for instance when an environment value contains
  // it, so the variable is offered once more.
  if (jetty) return evaluate_port(*substituted, with_jetty);
  return std::nullopt;
}

// Empty means that STOP.PORT is not declared. A declared one must be a plain number exactly one
// below gw.port: gw.port=8080 accepts 8079 and nothing else.
Result<std::optional<std::uint16_t>> explicit_clone_stop_port(const IdeaRunConfiguration& configuration,
                                                              std::uint16_t gw_port) {
  if (!configuration.vm_parameters) return std::optional<std::uint16_t>();
  const auto occurrences = TRY(clone_vm_property_matches(*configuration.vm_parameters, "STOP.PORT"));
  if (occurrences.empty()) return std::optional<std::uint16_t>();
  if (occurrences.size() > 1) {
    return port_text(fmt::format("Application `{}` must declare STOP.PORT at most once", configuration.name));
  }
  const auto expression = clone_extract_vm_property_expression(*configuration.vm_parameters, "STOP.PORT");
  const auto value = expression ? plain_port_number(*expression, 1) : std::nullopt;
  if (!value) return port_text(fmt::format("Application `{}` has an invalid explicit STOP.PORT", configuration.name));
  // This keeps the expected stop port at 1 or higher before it is compared and quoted below.
  if (gw_port < 2) {
    return port_text(fmt::format("Application `{}` has a gw.port without a valid STOP.PORT pair", configuration.name));
  }
  if (*value != gw_port - 1) {
    return port_text(fmt::format("Application `{}` must use STOP.PORT={} for gw.port={}", configuration.name,
                                 gw_port - 1, gw_port));
  }
  return std::optional<std::uint16_t>(*value);
}

// False means that one of the two ports is in use. A probe that fails is an error instead, since
// an unproven port must count neither as free nor as merely busy.
Result<bool> clone_port_pair_listeners_are_available(std::uint16_t stop_port, std::uint16_t gw_port) {
  for (const std::uint16_t port : {stop_port, gw_port}) {
    const auto free = server_ports::local_tcp_listener_port_is_available(port);
    if (!free) {
      return port_text(fmt::format("Could not prove that Zedorizid clone port {} is free: {}", port, free.error().text()));
    }
    if (!*free) return false;
  }
  return true;
}

// Scans the target's parent directory and reserves both ports of each port-bearing Application
// found there. The target itself is skipped so that its copied configurations do not block the
// search. An unresolved or invalid port in a sibling stops discovery, as its real ports would
// otherwise be missing from the set.
Staged<CloneResourceAllocator> CloneResourceAllocator::discover(const fs::path& target,
                                                                const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<CloneResourceAllocator>;
  CloneResourceAllocator allocator;
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) return Out(std::move(allocator));
  platform::DirStream stream(::opendir(parent.c_str()));
  if (!stream) return VelmoraError::io_last();
  for (;;) {
    if (is_clone_cancel_requested(cancel_file)) return Out();
    // `readdir` returns null both at the end and on failure; only an `errno` cleared beforehand
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return VelmoraError::io_last();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == target.filename().native()) continue;
    const fs::path sibling = parent / entry->d_name;
    struct stat status {};
    // `lstat` does not follow links, so a symbolic link to a project directory is not scanned;
    // entries without a regular marker file are no projects.
    if (::lstat(sibling.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    struct stat marker {};
    if (::stat(project_marker_path(sibling).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) continue;
    const SecureCloneRoot root = TRY(SecureCloneRoot::open(sibling));
    const auto configurations = TRY(secure_clone_run_configurations(root, cancel_file));
    if (!configurations) return Out();
    for (const auto& configuration : *configurations) {
      const auto bearing = TRY(classify_application(root, configuration, cancel_file));
      if (!bearing) return Out();
      if (!bearing->bears) continue;
      if (!bearing->port) {
        return port_text(fmt::format("Application `{}` has an unresolved gw.port", configuration.name));
      }
      const std::uint16_t port = *bearing->port;
      if (port < 2) {
        return port_text(fmt::format(
            "Application `{}` has invalid gw.port={}; a Zedorizid port pair requires gw.port >= 2", configuration.name,
            port));
      }
      allocator.reserve(port);
      // The port below gw.port is reserved even where STOP.PORT is not declared, because the pair
      // is handed out as a unit.
      allocator.reserve(static_cast<std::uint16_t>(port - 1));
      // A declared stop port can only be the one just reserved, so this call matters for the error
      // it returns on a mismatched pair.
      if (const auto stop = TRY(explicit_clone_stop_port(configuration, port))) allocator.reserve(*stop);
    }
  }
  return Out(std::move(allocator));
}

// Works in three steps: resolve every port, choose and lease one pair, then rewrite. An unresolved
// or too small gw.port therefore ends the call before any configuration is changed. All the
// collected Applications receive the same pair.
Staged<StageOutcome> adjust_application_ports(std::uint32_t clone_number,
                                              std::vector<ProjectClonePortAdjustment>& adjustments,
                                              CloneResourceAllocator& allocator,
                                              const server_ports::ServerPortAllocationLock& lock,
                                              const std::optional<fs::path>& cancel_file, const SecureCloneRoot& root,
                                              CloneOwnershipContext ownership) {
  using Out = std::optional<StageOutcome>;
  const auto configurations = TRY(secure_clone_run_configurations(root, cancel_file));
  if (!configurations) return Out(StageOutcome::cancelled);
  std::vector<std::pair<const IdeaRunConfiguration*, std::uint16_t>> collected;
  for (const auto& configuration : *configurations) {
    const auto bearing = TRY(classify_application(root, configuration, cancel_file));
    if (!bearing) return Out(StageOutcome::cancelled);
    if (!bearing->bears) continue;
    const std::string path = display_relative_path(configuration.source_path);
    if (!bearing->port) return port_text(fmt::format("Could not resolve gw.port for IntelliJ Application in {}", path));
    if (*bearing->port < 2) {
      return port_text(fmt::format(
          "IntelliJ Application in {} has invalid gw.port={}; a Zedorizid port pair requires gw.port >= 2", path,
          *bearing->port));
    }
    // The pointer refers into `configurations`, which has to stay alive and unmodified until the
    // rewriting loop is done.
    collected.emplace_back(&configuration, *bearing->port);
  }
  if (collected.empty()) return Out(StageOutcome::completed);
  if (clone_number >= (1U << 31)) return port_text("Zedorizid clone port offset overflowed the supported range");
  const auto no_pair = [] {
    return port_text("Could not select a complete collision-free Zedorizid port pair for cloned IntelliJ Applications");
  };
  // The search starts at the first Application's port plus twice the clone number: 8080 for clone
  // 1 starts at gw 8082 with stop 8081, and if either is taken goes on to 8084 and 8083. Steps of
  // two keep candidate pairs from overlapping.
  const std::uint64_t first = static_cast<std::uint64_t>(collected.front().second) + 2ULL * clone_number;
  std::optional<server_ports::ServerPortLeasePair> leases;
  // The 64-bit counter can pass 65535 and end the loop, where a 16-bit one would wrap round to low
  // ports.
  for (std::uint64_t candidate = first; candidate <= 65535; candidate += 2) {
    const auto gw = static_cast<std::uint16_t>(candidate);
    const auto stop = static_cast<std::uint16_t>(gw - 1);
    if (allocator.is_reserved(stop) || allocator.is_reserved(gw)) continue;
    if (!TRY(clone_port_pair_listeners_are_available(stop, gw))) continue;
    auto taken = TRY(lock.try_acquire_pair(stop, gw));
    if (!taken) continue;
    // Probed again under the lease, because a process that takes no leases may have started
    // listening since the first probe.
    if (!TRY(clone_port_pair_listeners_are_available(stop, gw))) continue;  // `taken` gives the pair back
    // Moved to the outer variable so that the leases last through the rewriting and end when this
    // function returns.
    leases = std::move(taken);
    break;
  }
  if (!leases) return no_pair();
  const std::uint16_t gw = leases->gw_port;
  const std::uint16_t stop = leases->stop_port;
  allocator.reserve(stop);
  allocator.reserve(gw);
  for (const auto& [configuration, old_port] : collected) {
    if (is_clone_cancel_requested(cancel_file)) return Out(StageOutcome::cancelled);
    if (ownership.plan != nullptr && ownership.ownership != nullptr) {
      // Checked before each write, not once up front, so that a target replaced during the loop is
      // noticed before the next configuration is touched.
      TRY(verify_clone_target_ownership(*ownership.plan, *ownership.ownership));
    }
    TRY(root.verify_path_identity());
    // `configuration` still holds the text read before the rewrite, so its STOP.PORT is checked
    // against the old gw.port, not the new one.
    const auto explicit_stop = TRY(explicit_clone_stop_port(*configuration, old_port));
    CloneVmPropertyUpdate update{{"gw.port", std::to_string(gw)}};
    // STOP.PORT is updated only where it was declared; an Application without it is not given one.
    if (explicit_stop) update.emplace_back("STOP.PORT", std::to_string(stop));
    TRY(set_secure_clone_application_vm_properties(root, *configuration, update));
    const std::string path = display_relative_path(configuration->source_path);
    // Recorded after the write has succeeded, so on a cancel or failure this call has added only
    // Applications that were really changed.
    adjustments.push_back(ProjectClonePortAdjustment{path, old_port, gw, "gw.port"});
    if (explicit_stop) adjustments.push_back(ProjectClonePortAdjustment{path, *explicit_stop, stop, "STOP.PORT"});
  }
  return Out(StageOutcome::completed);
}

}  // namespace velmora::project_clone
