#include "ide_config/scope_keys.hpp"

#include <vector>

#include "overview/overview_process_grouping.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

constexpr std::string_view portTag = "ide-application-port.v1";
constexpr std::string_view environmentTag = "ide-application-environment.v2";
constexpr std::string_view vmArgumentsTag = "ide-application-vm-arguments.v1";

// The VM arguments key carries its tag encoded too; the other two carry it as is.
enum class TagForm { plain, encoded };

std::optional<std::string> makeKey(std::string_view tag, TagForm form, std::string_view ideID,
                                   std::string_view projectRoot, std::string_view applicationName) {
  const auto id = text::trim(ideID);
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto application = text::trim(applicationName);
  if (id.empty() || root.empty() || application.empty()) return std::nullopt;
  std::string key = form == TagForm::plain ? std::string(tag) : text::base64_encode(tag);
  for (const std::string_view component : {id, std::string_view(root), application}) {
    key += '|';
    key += text::base64_encode(component);
  }
  return key;
}

std::optional<std::string> decodedText(std::string_view part) {
  auto decoded = text::base64_decode(part);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

bool keyBelongsToIDE(std::string_view tag, TagForm form, std::string_view key, std::string_view ideID,
                     std::string_view projectRoot) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto bar = key.find('|', start);
    parts.push_back(key.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 4) return false;
  if (form == TagForm::plain ? parts[0] != tag : decodedText(parts[0]) != tag) return false;
  const auto id = decodedText(parts[1]);
  const auto root = decodedText(parts[2]);
  return id && root && *id == text::trim(ideID) && *root == OverviewProcessGrouping::normalizedProjectPath(projectRoot);
}

}  // namespace

std::optional<std::string> IDEApplicationPortScope::key(std::string_view ideID, std::string_view projectRoot,
                                                        std::string_view applicationName) {
  return makeKey(portTag, TagForm::plain, ideID, projectRoot, applicationName);
}

bool IDEApplicationPortScope::belongsToIDE(std::string_view key, std::string_view ideID, std::string_view projectRoot) {
  return keyBelongsToIDE(portTag, TagForm::plain, key, ideID, projectRoot);
}

std::optional<std::string> IDEApplicationVMArgumentsScope::key(std::string_view ideID, std::string_view projectRoot,
                                                               std::string_view applicationName) {
  return makeKey(vmArgumentsTag, TagForm::encoded, ideID, projectRoot, applicationName);
}

bool IDEApplicationVMArgumentsScope::belongsToIDE(std::string_view key, std::string_view ideID,
                                                  std::string_view projectRoot) {
  return keyBelongsToIDE(vmArgumentsTag, TagForm::encoded, key, ideID, projectRoot);
}

std::optional<std::string> IDEEnvironmentPreference::key(std::string_view ideID, std::string_view projectRoot,
                                                         std::string_view applicationName) {
  return makeKey(environmentTag, TagForm::plain, ideID, projectRoot, applicationName);
}

bool IDEEnvironmentPreference::belongsToIDE(std::string_view key, std::string_view ideID,
                                            std::string_view projectRoot) {
  return keyBelongsToIDE(environmentTag, TagForm::plain, key, ideID, projectRoot);
}

}  // namespace velmora::mac
