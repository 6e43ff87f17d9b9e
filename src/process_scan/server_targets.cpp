/*
 * Turns a project's run configurations into server targets and builds the keys by which targets
 * are grouped and compared. The main function keeps Application configurations that have a main
 * class and a port, drops repeats, lets the grouping step record which names share a key, and only
 * then narrows the list to a requested name. The public key functions use the same builders as the
 * grouping, so equal roots and fields give equal keys. The remaining functions work on single
 * targets or JVM arguments: environment match, local URL and direct-launch evidence.
 */
#include "process_scan/server_targets.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "process_scan/path_key.hpp"
#include "process_scan/stop_credential.hpp"
#include "process_scan/vm_property.hpp"
#include "project/port_pair.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/application_type.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::process_scan {

namespace {

// A target without a root gets an empty root part, so such targets can share a key with one
// another.
std::string root_key_of(const std::optional<std::filesystem::path>& root) {
  return root ? normalized_path_key(canonicalize_process_hint_path(*root)) : std::string();
}

// The NUL between parts keeps different splits apart: "ab","c" and "a","bc" would otherwise both
// become "abc".
std::string join_key(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) key.push_back('\0');
    first = false;
    key.append(part);
  }
  return key;
}

// The main class is lowercased, so names that differ only in case fall together; the port takes
// part as text.
std::string identity_key(std::string_view root_key, const ServerRuntimeTarget& target) {
  return join_key({root_key, text::unicode_lower(target.main_class), target.configured_port});
}

std::string main_class_key(std::string_view root_key, const ServerRuntimeTarget& target) {
  return join_key({root_key, text::unicode_lower(target.main_class)});
}

// A missing key or value counts as an empty one here, which is why the grouping calls this only
// for targets with both.
std::string main_class_environment_key(std::string_view root_key, const ServerRuntimeTarget& target) {
  return join_key({root_key, text::unicode_lower(target.main_class),
                   text::unicode_lower(target.environment_key.value_or("")),
                   text::unicode_lower(target.environment_value.value_or(""))});
}

bool has_environment(const ServerRuntimeTarget& target) {
  return target.environment_key.has_value() && target.environment_value.has_value();
}

std::optional<std::string> start_page_for_environment_key(std::string_view key) {
  key = text::trim(key);
  // "gw." and ".env" take 7 characters together. The six-character "gw.env" passes both affix
  // tests by sharing its dot, and without the size test key.size() - 7 would wrap around.
  if (key.size() < 7 || !key.starts_with("gw.") || !key.ends_with(".env")) return std::nullopt;
  // For "gw.pc.env", 9 characters long, this takes 2 characters from index 3: "pc".
  const std::string product = text::ascii_lower(text::trim(key.substr(3, key.size() - 7)));
  if (product == "pc") return "pc/PolicyCenter.do";
  if (product == "cc") return "cc/ClaimCenter.do";
  if (product == "bc") return "bc/BillingCenter.do";
  if (product == "ab") return "ab/ContactManager.do";
  return std::nullopt;
}

std::optional<std::string> start_page_for_product_name(const std::optional<std::string>& product_name) {
  if (!product_name) return std::nullopt;
  const std::string name = text::ascii_lower(text::trim(*product_name));
  // These are substring tests and the first hit wins, so a name containing both "claim" and
  // "policy" gets the claim page.
  if (name.find("billing") != std::string::npos) return "bc/BillingCenter.do";
  if (name.find("claim") != std::string::npos) return "cc/ClaimCenter.do";
  if (name.find("contact") != std::string::npos || name.find("address") != std::string::npos) {
    return "ab/ContactManager.do";
  }
  if (name.find("policy") != std::string::npos) return "pc/PolicyCenter.do";
  return std::nullopt;
}

// Fills the three lists of sibling names from every kept target of the project.
void group_application_names(std::vector<ServerRuntimeTarget>& targets, std::string_view root_key) {
  // Two passes are needed: a target's sibling lists are complete only once the names of all
  // targets have been collected.
  std::unordered_map<std::string, std::vector<std::string>> by_identity;
  std::unordered_map<std::string, std::vector<std::string>> by_main_class;
  std::unordered_map<std::string, std::vector<std::string>> by_environment;
  for (const ServerRuntimeTarget& target : targets) {
    by_identity[identity_key(root_key, target)].push_back(target.application_name);
    by_main_class[main_class_key(root_key, target)].push_back(target.application_name);
    if (has_environment(target)) {
      by_environment[main_class_environment_key(root_key, target)].push_back(target.application_name);
    }
  }
  // A group with one distinct name yields an empty list, so a non-empty list means real ambiguity.
  // Two targets of the same name do not count as several.
  const auto several = [](const std::vector<std::string>& names) {
    auto unique = unique_application_names(names);
    return unique.size() > 1 ? unique : std::vector<std::string>{};
  };
  for (ServerRuntimeTarget& target : targets) {
    target.ambiguous_application_names = several(by_identity[identity_key(root_key, target)]);
    target.main_class_application_names = several(by_main_class[main_class_key(root_key, target)]);
    // Unlike the two lists above, this one is kept even when it holds only the target's own name.
    if (has_environment(target)) {
      target.environment_application_names =
          unique_application_names(by_environment[main_class_environment_key(root_key, target)]);
    }
  }
}

}  // namespace

std::vector<ServerRuntimeTarget> server_runtime_targets_for_project(const std::filesystem::path& project_root,
                                                                    std::optional<std::string_view> application_name) {
  const project::ZedorizidProject project(project_root);
  auto configurations = project.find_run_configurations();
  // Unreadable configurations look the same to the caller as a project without targets.
  if (!configurations) return {};

  std::optional<std::string> requested;
  // A blank name counts as no filter, and a given one is trimmed before it is compared.
  if (application_name && !text::trim(*application_name).empty())
    requested = std::string(text::trim(*application_name));

  const std::string root_key = root_key_of(project_root);
  // Read only when some configuration needs the fallback, and then once.
  std::optional<std::optional<std::string>> product_name;
  // The outer optional tells whether the name has been looked up, the inner one whether it was
  // found, so a failed lookup is remembered and not repeated.
  const auto product_start_page = [&]() {
    if (!product_name) {
      auto name = project.product_name();
      product_name = name ? std::optional<std::string>(*name) : std::nullopt;
    }
    return start_page_for_product_name(*product_name);
  };

  std::vector<ServerRuntimeTarget> targets;
  std::unordered_set<std::string> seen;
  for (const project::IdeaRunConfiguration& configuration : *configurations) {
    // A view into the configuration, valid only during this iteration; the target stores its own
    // copy.
    const std::string_view main_class =
        configuration.main_class_name ? text::trim(*configuration.main_class_name) : std::string_view();
    const bool is_application = project::run_configuration_inputs::is_application_type(
        configuration.configuration_type, configuration.factory_name, !main_class.empty());
    if (!is_application || main_class.empty()) continue;
    const auto port = project::resolve_zedorizid_port_property_for_run_configuration(project, configuration);
    if (!port) continue;

    ServerRuntimeTarget target;
    target.application_name = configuration.name;
    target.main_class = std::string(main_class);
    target.configured_port = fmt::format("{}", *port);
    const std::string vm = configuration.vm_parameters.value_or("");
    std::optional<std::string> start_page;
    // The start page depends on the assignment in the VM parameters alone. Without one, or with a
    // key that names no known product, the product name decides.
    if (auto assignment = project::extract_zedorizid_environment_assignment(vm)) {
      start_page = start_page_for_environment_key(assignment->key);
    }
    target.start_page_path = start_page ? start_page : product_start_page();
    const auto environment = project::inspect_zedorizid_environment_assignment_for_run_configuration(configuration);
    // Key and value are set together or not at all, so a target built here never carries only half
    // of an environment.
    if (environment.kind == project::ZedorizidEnvironmentInspection::Kind::Resolved && environment.assignment) {
      target.environment_key = environment.assignment->key;
      target.environment_value = environment.assignment->value;
    }
    target.project_root = project_root;

    // The same configuration read from two sources counts once.
    const std::string key =
        join_key({root_key, target.application_name, text::unicode_lower(target.main_class), target.configured_port});
    // The environment is not part of this key: of two configurations with equal name, main class
    // and port, the first is kept even if their environments differ.
    if (!seen.insert(key).second) continue;
    targets.push_back(std::move(target));
  }

  // Has to run before the filter. If A and B share main class and port and only A is requested,
  // A's list must still name both; filtering first would hide the conflict.
  group_application_names(targets, root_key);
  if (requested) {
    std::erase_if(targets, [&](const ServerRuntimeTarget& target) { return target.application_name != *requested; });
  }
  return targets;
}

// std::unique drops only neighbouring repeats, hence the sort: b, a, b becomes a, b.
std::vector<std::string> unique_application_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Derives the root part from the target's own project_root on each call, whereas the grouping
// computes it once for the whole project.
std::string runtime_target_identity_key(const ServerRuntimeTarget& target) {
  return identity_key(root_key_of(target.project_root), target);
}

std::string runtime_target_main_class_key(const ServerRuntimeTarget& target) {
  return main_class_key(root_key_of(target.project_root), target);
}

std::string runtime_target_main_class_environment_key(const ServerRuntimeTarget& target) {
  return main_class_environment_key(root_key_of(target.project_root), target);
}

// Compares key and value exactly, including case, although the environment grouping key lowercases
// both. A target without a complete environment never matches.
bool target_exact_environment_matches_process(std::string_view command_line, const ServerRuntimeTarget& target) {
  if (!has_environment(target)) return false;
  const auto assignment = project::extract_zedorizid_environment_assignment(command_line);
  return assignment && assignment->key == *target.environment_key && assignment->value == *target.environment_value;
}

std::optional<std::string> configured_server_url(const ServerRuntimeTarget& target, std::string_view port_text) {
  // The URL is built from the parsed number and not from the text, so "+8080" appears as 8080;
  // text that is no 16-bit number gives no URL.
  const auto port = text::parse_decimal<std::uint16_t>(text::trim(port_text), text::PlusSign::accepted);
  if (!port) return std::nullopt;
  std::string url = fmt::format("http://127.0.0.1:{}/", *port);
  // The base already ends in a slash, so leading slashes of the page are removed to avoid doubling
  // it.
  if (target.start_page_path && !text::trim(*target.start_page_path).empty()) {
    std::string_view path = *target.start_page_path;
    while (path.starts_with('/')) path.remove_prefix(1);
    url.append(path);
  }
  return url;
}

bool has_configured_server_runtime_target(const std::filesystem::path& project_root,
                                          std::string_view application_name) {
  // The lookup trims the name and takes a blank one as no filter, so the exact name is compared
  // again below.
  const auto targets = server_runtime_targets_for_project(project_root, application_name);
  return std::any_of(targets.begin(), targets.end(),
                     [&](const ServerRuntimeTarget& target) { return target.application_name == application_name; });
}

Result<bool> exact_app_owned_direct_launch_identifies_project(const std::filesystem::path& project_root,
                                                              std::string_view application_name,
                                                              const std::vector<std::string>& jvm_arguments) {
  const auto markers = exact_vm_property_occurrences(jvm_arguments, "velmora.launch.direct");
  if (markers.empty()) return false;
  // Repeated markers are an error even when their values agree, while a missing marker is a plain
  // false.
  if (markers.size() > 1) {
    return VelmoraError::message("exact shutdown capability rejected ambiguous app-owned direct launch marker");
  }
  if (markers.front() != "true") return false;
  // The marker alone proves nothing about the project: a launch log credential must also be found
  // for this root and application. Only its presence is returned, and a failure to read it is
  // passed on.
  auto credential = TRY(exact_app_owned_launch_log_credential(project_root, application_name, jvm_arguments));
  return credential.has_value();
}

}  // namespace velmora::process_scan
