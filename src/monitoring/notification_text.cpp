/*
 * Builds the text shown for a lifecycle event, either plain or as Telegram HTML. Both forms start
 * from the headline of the event type; a type without one is shown as its message alone. Otherwise
 * company, project name and, in detailed texts, the Git branch go before the headline and its
 * details. The company comes from an override or the project's logo, and its id lets the HTML form
 * pick a custom emoji. The tables are constant and nothing is kept between calls.
 */
#include "monitoring/notification_text.hpp"

#include <array>
#include <filesystem>
#include <vector>

#include "ide_discovery/project_logo.hpp"
#include "messaging/telegram.hpp"
#include "monitoring/event_builders.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

using bridge::MonitoringEventType;

struct KnownCompany {
  std::string_view id;
  std::string_view name;
  std::string_view emoji_id;
};

// Neutral companies of our own: identifier, short display name, custom-emoji identifier.
constexpr std::array<KnownCompany, 7> kKnownCompanies = {{
    {"abc_insurance", "ABC", "5368324170671202286"},
    {"nwm", "Northwind", "5368324170671202287"},
    {"contoso_re", "Contoso", "5368324170671202288"},
    {"fabrikam_p_c", "Fabrikam", "5368324170671202289"},
    {"tailspin_life", "Tailspin", "5368324170671202290"},
    {"ibx", "IBX", "5368324170671202291"},
    {"wingtip_gi", "Wingtip", "5368324170671202292"},
}};

// Names an override may use, to the identifiers above.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCompanyNames = {{
    {"abc", "abc_insurance"},
    {"northwind", "nwm"},
    {"contoso", "contoso_re"},
    {"fabrikam", "fabrikam_p_c"},
    {"tailspin", "tailspin_life"},
    {"ibx", "ibx"},
    {"wingtip", "wingtip_gi"},
}};

// The comparison is exact, so the id must have been through normalize_legacy_company_id first. The
// pointer leads into a constant table and stays valid for the whole run; nullptr means the company
// isn't listed.
const KnownCompany* known_company(std::string_view normalized_id) {
  for (const KnownCompany& company : kKnownCompanies) {
    if (company.id == normalized_id) return &company;
  }
  return nullptr;
}

// nullopt tells the callers to use the message alone, without company or project. The message
// matters here just for a stopped build, where one exact wording selects the cancelled headline
// and other wordings give the plain stopped one.
std::optional<std::string_view> headline(MonitoringEventType type, std::string_view message) {
  switch (type) {
    case MonitoringEventType::StartupStarted:
      return "\U0001F440 Monitoring started";
    case MonitoringEventType::BuildStarted:
      return "\U0001F3D7 Build Started";
    case MonitoringEventType::BuildCompleted:
      return "\u2705 Build Completed";
    case MonitoringEventType::BuildFailed:
      return "\u274C Build Failed";
    case MonitoringEventType::BuildStopped:
      return message == "Zedorizid IDE build cancelled by user" ? "\U0001F6D1 Build Cancelled by user"
                                                                : "\U0001F6D1 Build Stopped";
    case MonitoringEventType::ServerReady:
      return "\u2705 Started successfully.";
    case MonitoringEventType::StartupFailed:
    case MonitoringEventType::ServerError:
      return "\u274C it seems like, the error.";
    case MonitoringEventType::ServerWarning:
      return "Zedorizid server warning";
    case MonitoringEventType::ServerStopped:
      return "\U0001F648 Server stopped";
    case MonitoringEventType::ServerRestarted:
      return "Zedorizid server restarted";
    case MonitoringEventType::ServerPortReassigned:
    case MonitoringEventType::ServerStopPortRepaired:
    case MonitoringEventType::ServerConsoleCaptureRepaired:
      return std::nullopt;
  }
  return std::nullopt;
}

// The notification sink fills the outbound message's details for the same three types, so a change
// to this set belongs there too.
bool shows_details(MonitoringEventType type) {
  return type == MonitoringEventType::BuildFailed || type == MonitoringEventType::StartupFailed ||
         type == MonitoringEventType::ServerError;
}

std::string_view details_separator(MonitoringEventType type) {
  return type == MonitoringEventType::BuildFailed ? "\n" : " \n";
}

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A blank root is passed on as no root, which leaves the choice to the settings.
bool is_detailed(const MonitoringEvent& event, const config::MonitoringConfig& monitoring) {
  std::optional<std::filesystem::path> root;
  if (auto trimmed = trimmed_nonblank(event.project_root)) root = std::filesystem::path(*trimmed);
  return monitoring.detailed_messages_for_project_root(root);
}

std::optional<std::string> branch_of(const MonitoringEvent& event) {
  if (!event.project_root) return std::nullopt;
  return project_git_branch(std::filesystem::path(*event.project_root));
}

}  // namespace

std::string escape_telegram_html(std::string_view text) { return messaging::telegram::escape_html(text); }

// A separator is only noted when met and is written before the next letter or digit, which is how
// leading and trailing runs vanish. " Fabrikam P&C!" gives "fabrikam_p_c": the inner space and the
// "&" become one "_" each, the final "!" none.
std::string normalize_legacy_company_id(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  std::string out;
  bool pending_separator = false;
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      if (pending_separator && !out.empty()) out.push_back('_');
      pending_separator = false;
      // Setting bit 0x20 lower-cases an ASCII letter: 'A' (0x41) becomes 'a' (0x61), and a
      // lower-case letter stays as it is.
      out.push_back(letter ? static_cast<char>(c | 0x20) : c);
    } else if (byte < 0x80 || (byte & 0xC0) != 0x80) {
      pending_separator = true;  // one "_" per run, whatever its characters (a multi-byte one counts once)
    }
  }
  return out;
}

std::optional<NotificationCompanyMetadata> notification_company_metadata(
    const std::optional<std::string>& project_root, const std::map<std::string, std::string>& company_overrides) {
  const auto root = trimmed_nonblank(project_root);
  if (!root) return std::nullopt;
  std::optional<std::string> override_value;
  if (auto exact = company_overrides.find(*root); exact != company_overrides.end()) {
    override_value = exact->second;
  } else {
    // The error_code form keeps a root that doesn't exist from throwing; the search then goes on
    // to the logo. Resolving the path lets an override keyed by the real folder match a root
    // reached through a symbolic link.
    std::error_code error;
    const auto canonical = std::filesystem::canonical(*root, error);
    if (!error) {
      if (auto found = company_overrides.find(text::lossy_utf8(canonical.string())); found != company_overrides.end()) {
        override_value = found->second;
      }
    }
  }
  if (override_value) {
    const std::string name(text::trim(*override_value));
    if (name.empty()) return std::nullopt;
    std::optional<std::string> id;
    // Names are matched in lower case: "Northwind" becomes "northwind" and gets the id "nwm". A
    // name outside the table is still shown as written but has no id, so the Telegram text gives
    // it no emoji.
    const std::string lowered = text::ascii_lower(name);
    for (const auto& [short_name, company_id] : kCompanyNames) {
      if (short_name == lowered) id = std::string(company_id);
    }
    return NotificationCompanyMetadata{name, id};
  }
  const auto logo = ide_discovery::find_project_logo(*root);
  if (!logo) return std::nullopt;
  // A listed company's short name replaces the one from the logo: an id that normalizes to
  // "contoso_re" is shown as "Contoso". The id returned below is the logo's own, not normalized,
  // so it must be normalized again before a look-up.
  const KnownCompany* known = known_company(normalize_legacy_company_id(logo->company_id));
  const std::string name(text::trim(known != nullptr ? known->name : std::string_view(logo->company_name)));
  if (name.empty()) return std::nullopt;
  return NotificationCompanyMetadata{name, logo->company_id};
}

std::string legacy_notification_body_text(const MonitoringEvent& event, const config::MonitoringConfig* monitoring) {
  const auto title = headline(event.event_type, event.message);
  if (!title) return event.message;
  const bool detailed = monitoring == nullptr || is_detailed(event, *monitoring);
  std::string core(*title);
  if (detailed && shows_details(event.event_type)) {
    if (auto details = trimmed_nonblank(event.details)) {
      core += std::string(details_separator(event.event_type)) + *details;
    }
  }
  // The company look-up needs the overrides from the settings, so without settings the text ends
  // here, as headline and details with no prefix.
  if (monitoring == nullptr) return core;
  std::vector<std::string> items;
  if (auto company = notification_company_metadata(event.project_root, monitoring->company_overrides)) {
    items.push_back(company->company_name);
  }
  if (auto name = trimmed_nonblank(event.project_name)) items.push_back(*name);
  if (detailed) {
    if (auto branch = branch_of(event)) {
      if (auto trimmed = trimmed_nonblank(branch)) items.push_back("`" + *trimmed + "`");
    }
  }
  if (items.empty()) return core;
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  // For company ABC and project Shop, a short text is "ABC Shop: " and the headline; a detailed
  // one on branch main is "ABC Shop `main` " and the headline.
  return out + (detailed ? " " : ": ") + core;
}

std::string telegram_notification_body_html(const MonitoringEvent& event, const config::MonitoringConfig& monitoring) {
  const auto title = headline(event.event_type, event.message);
  if (!title) return escape_telegram_html(event.message);
  const bool detailed = is_detailed(event, monitoring);
  // Each piece is escaped before its markup is added. Escaping the assembled text instead would
  // turn the tags themselves into visible characters.
  std::string core = escape_telegram_html(*title);
  if (detailed && shows_details(event.event_type)) {
    if (auto details = trimmed_nonblank(event.details)) {
      core += std::string(details_separator(event.event_type)) + "<pre>" + escape_telegram_html(*details) + "</pre>";
    }
  }
  std::string label;
  if (auto company = notification_company_metadata(event.project_root, monitoring.company_overrides)) {
    label = escape_telegram_html(company->company_name);
    if (company->company_id) {
      // A company without an id, or with one that isn't listed, keeps its plain name. The shield
      // inside the tag is the fallback for clients that can't show the custom emoji.
      if (const KnownCompany* known = known_company(normalize_legacy_company_id(*company->company_id))) {
        label = "<tg-emoji emoji-id=\"" + std::string(known->emoji_id) + "\">\U0001F6E1</tg-emoji> " + label;
      }
    }
  }
  std::string project;
  if (auto name = trimmed_nonblank(event.project_name)) project = escape_telegram_html(*name);
  std::vector<std::string> items;
  if (!detailed) {
    // The colon belongs to the project, not the company: ABC without a project gives "ABC " and
    // the headline here, while the plain text gives "ABC: " and the headline.
    std::string second = project.empty() ? core : project + ": " + core;
    if (!label.empty()) items.push_back(label);
    items.push_back(second);
  } else {
    std::string branch_block;
    if (auto branch = branch_of(event)) {
      if (trimmed_nonblank(branch)) branch_block = "<pre><code>" + escape_telegram_html(*branch) + "</code></pre>";
    }
    // The order of this list is the order in the text. Blank parts are left out before joining, so
    // they leave no double spaces.
    for (const std::string* item : {&label, &project, &branch_block, &core}) {
      if (!text::trim(*item).empty()) items.push_back(*item);
    }
  }
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

}  // namespace velmora::monitoring
