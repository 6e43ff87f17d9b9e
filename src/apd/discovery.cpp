// Read-only APD project inspection.

#include "apd/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/readiness_binding.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::apd {

std::string_view to_string(ApdEvidenceKind kind) noexcept {
  return kind == ApdEvidenceKind::policy_center_product ? "policy_center_product" : "policy_line_pattern";
}

ApdScreenAutomationTargets ApdScreenAutomationTargets::defaults() {
  return {
      .entry_point = "ProductManagement",
      .product_management_page = "APDProductManagementPage",
      .auth_button_id = "AuthTokenButton",
      .token_popup_id = "APDAuthWithTokenPopup",
      .token_textarea_id = "tokenTextArea",
      .token_textarea_selector = R"(textarea[id$="tokenTextArea_Input"])",
      .token_commit_action = "apdServicePlugin.refreshApdClientWithToken(token)",
      .cloud_import_button_id = "ImportFromCloud",
      .cloud_import_popup_id = "APDLoadProductFromCloudPopup",
      .cloud_import_code_input_id = "CodeIdentifier",
      .cloud_import_code_input_selector = R"(input[id$="CodeIdentifier_Input"])",
  };
}

}  // namespace velmora::apd

namespace velmora::apd::discovery {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProductNote = "PolicyCenter product.properties marker discovered";
constexpr std::string_view kPatternNote = "Policy line pattern XML declares apdManaged";
constexpr std::string_view kAccessRefreshSummary =
    "No operator-supplied APD token source is configured; provide an APD Portal URL or the compatibility token "
    "endpoint before browser or network refresh can run.";

// Ends the enclosing inspection with the cancelled outcome when the caller has given up.
#define APD_CHECKPOINT()                     \
  do {                                       \
    if (is_cancelled()) return std::nullopt; \
  } while (false)

struct ProductProperties {
  std::optional<std::string> product_name;
  std::optional<std::string> product_code;
};

ProductProperties parse_product_properties(std::string_view text) {
  ProductProperties out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto newline = text.find('\n', start);
    auto line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    start = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = text::trim(line.substr(0, eq));
    auto value = line.substr(eq + 1);
    value = text::trim(value.substr(0, value.find_first_of(";#")));
    if (value.empty()) continue;
    if (key == "product.name") {
      out.product_name = std::string(value);
    } else if (key == "product.code") {
      out.product_code = std::string(value);
    }
  }
  return out;
}

bool is_regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The extension as a path reads it: after the last '.', unless the name is only a leading dot.
bool has_xml_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "xml";
}

// The text of one candidate file, read within the inspection limit.
Result<std::string> read_pattern_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return IoError::last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (static_cast<std::uint64_t>(st.st_size) > kPolicyLinePatternXmlLimit) {
    return VelmoraError::message(fmt::format("APD policy line pattern XML `{}` exceeds the {} byte inspection limit",
                                             text::lossy_utf8(path.native()), kPolicyLinePatternXmlLimit));
  }
  auto bytes = TRY(platform::read_descriptor_bytes(fd.get(), kPolicyLinePatternXmlLimit));
  if (bytes.size() > kPolicyLinePatternXmlLimit) {
    return VelmoraError::message(
        fmt::format("APD policy line pattern XML `{}` exceeded the {} byte inspection limit while it was being read",
                    text::lossy_utf8(path.native()), kPolicyLinePatternXmlLimit));
  }
  if (!text::is_valid_utf8(bytes)) return platform::invalid_utf8_error();
  return bytes;
}

// Whether a node of the document carries an attribute named exactly "apdManaged" without a
// namespace; malformed XML is no marker. The file's own size bound is the only bound: a large
// pattern file within it is read whole, however many nodes it has.
bool declares_apd_managed(std::string_view xml) {
  auto document = xml_metadata::parse_without_node_limit(xml, kPolicyLinePatternXmlLimit);
  if (!document) return false;
  for (auto node : document->root().descendants()) {
    if (!node.is_element()) continue;
    for (const auto& attribute : node.attributes()) {
      if (attribute.name == "apdManaged") return true;
    }
  }
  return false;
}

struct DirectoryStream {
  DIR* dir = nullptr;
  ~DirectoryStream() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// The depth-first scan of the policy line pattern tree (last pushed, first listed; entries in
// listing order). None when cancelled.
Result<std::optional<std::vector<ApdSourceFile>>> scan_policy_line_patterns(const fs::path& scan_root,
                                                                            const std::function<bool()>& is_cancelled) {
  std::vector<ApdSourceFile> found;
  struct stat root_st {};
  if (::stat(scan_root.c_str(), &root_st) != 0) return found;
  std::vector<fs::path> stack{scan_root};
  while (!stack.empty()) {
    auto directory = std::move(stack.back());
    stack.pop_back();
    APD_CHECKPOINT();
    DirectoryStream stream{::opendir(directory.c_str())};
    if (stream.dir == nullptr) return IoError::last();
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(stream.dir);
      if (entry == nullptr) {
        if (errno != 0) return IoError::last();
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      APD_CHECKPOINT();
      struct stat st {};
      if (::fstatat(::dirfd(stream.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
      auto path = directory / name;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(path));
        continue;
      }
      if (!S_ISREG(st.st_mode) || !has_xml_extension(name)) continue;
      APD_CHECKPOINT();
      auto xml = TRY(read_pattern_file(path));
      APD_CHECKPOINT();
      if (xml.find("apdManaged") == std::string::npos) continue;
      bool marker = declares_apd_managed(xml);
      APD_CHECKPOINT();
      if (marker) found.push_back({std::move(path), std::string(kPatternNote)});
    }
  }
  return found;
}

}  // namespace

ApdRunConfigurationSummary summarize_run_configuration(const project::IdeaRunConfiguration& configuration) {
  return {configuration.name, configuration.source_path, configuration.main_class_name};
}

ApdAccessRefreshInspection inspect_access_refresh(const fs::path& project_root, const ApdConfigSummary& config) {
  ApdAccessRefreshInspection out;
  out.summary = std::string(kAccessRefreshSummary);
  out.manual_access_key_url_required = true;
  if (config.run_configuration) {
    if (auto target =
            process_scan::configured_server_login_probe_target(project_root, config.run_configuration->name)) {
      out.running_server_probe = ApdRunningServerProbe{target->application_name, target->server_url,
                                                       config.run_configuration->source_path, target->port};
    }
  }
  return out;
}

Result<std::optional<ApdInspection>> inspect_project_for_application_cancellable_inner(
    const project::ZedorizidProject& project, std::optional<std::string_view> application_name,
    const std::function<bool()>& is_cancelled) {
  APD_CHECKPOINT();
  ApdInspection inspection;
  inspection.project_root = project.root();
  auto& config = inspection.config;
  config.configuration_root = project.root() / "modules" / "configuration";

  auto properties_path = project.product_properties();
  if (is_regular_file_followed(properties_path)) {
    auto text = TRY(platform::read_utf8_file(properties_path));
    auto properties = parse_product_properties(text);
    config.product_name = std::move(properties.product_name);
    config.product_code = std::move(properties.product_code);
  }
  if ((config.product_name && project::is_policycenter_product_name(*config.product_name)) ||
      (config.product_code && text::ascii_iequals(*config.product_code, "pc"))) {
    config.is_policycenter = true;
    inspection.evidence.push_back(
        {ApdEvidenceKind::policy_center_product, {properties_path, std::string(kProductNote)}});
  }
  APD_CHECKPOINT();
  APD_CHECKPOINT();

  auto scan_root = config.configuration_root / "config" / "resources" / "productmodel" / "policylinepatterns";
  auto scanned = TRY(scan_policy_line_patterns(scan_root, is_cancelled));
  if (!scanned) return std::nullopt;
  config.policy_line_pattern_files = std::move(*scanned);
  for (const auto& file : config.policy_line_pattern_files) {
    inspection.evidence.push_back({ApdEvidenceKind::policy_line_pattern, file});
  }

  std::string name = "Server";
  if (application_name && !text::trim(*application_name).empty()) name = std::string(text::trim(*application_name));
  APD_CHECKPOINT();
  if (auto configuration = project.find_run_configuration(name)) {
    config.run_configuration = summarize_run_configuration(*configuration);
  } else {
    inspection.messages.push_back(
        fmt::format("{} run configuration was not found, so APD runtime metadata could not be inspected.", name));
  }
  APD_CHECKPOINT();

  inspection.is_apd = config.is_policycenter && !config.policy_line_pattern_files.empty();
  if (!inspection.is_apd) {
    inspection.messages.emplace_back(
        "No PolicyCenter policylinepatterns XML with an apdManaged marker was found under "
        "modules/configuration/config/resources/productmodel/policylinepatterns.");
  }
  inspection.messages.emplace_back(
      config.run_configuration
          ? "Local evidence points to APD-managed PolicyCenter policy line patterns, not a discovered REST refresh "
            "endpoint."
          : "No direct REST APD endpoint or token refresh configuration was discovered locally.");
  inspection.access_refresh = inspect_access_refresh(project.root(), config);
  APD_CHECKPOINT();

  if (inspection.is_apd && !inspection.access_refresh.running_server_probe) {
    inspection.messages.emplace_back(
        "Running server probe target inputs could not be resolved from the selected Application; APD access refresh "
        "remains planning-only until application name, port, and URL are known.");
  }
  if (inspection.access_refresh.manual_access_key_url_required) {
    inspection.messages.push_back(inspection.access_refresh.summary);
  }
  inspection.vcs_kind = project.detect_vcs_kind();
  inspection.screen_targets = ApdScreenAutomationTargets::defaults();
  inspection.apd_marker_missing = !inspection.is_apd;
  APD_CHECKPOINT();
  return inspection;
}

Result<ApdInspection> inspect_project_for_application(const project::ZedorizidProject& project,
                                                      std::optional<std::string_view> application_name) {
  auto outcome =
      TRY(inspect_project_for_application_cancellable_inner(project, application_name, [] { return false; }));
  if (!outcome) return VelmoraError::message("APD project inspection was unexpectedly cancelled");
  return std::move(*outcome);
}

}  // namespace velmora::apd::discovery
