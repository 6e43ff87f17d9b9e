/*
 * Holds one fixed table of company presets and looks entries up in it by identifier or by display
 * name. selection() builds on presetMatching() to tell a blank name, a known company and an
 * unknown company apart. The table is built on first use and shared, while the lookups hand out
 * copies of its entries.
 */
#include "remote_control/telegram_insurance_company_catalog.hpp"

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac::TelegramInsuranceCompanyCatalog {

const std::vector<TelegramInsuranceCompanyPreset>& presets() {
  // The engine's notification texts know these identifiers (and draw their emoji).
  static const std::vector<TelegramInsuranceCompanyPreset> all = {
      {"abc_insurance", "ABC", "abc"},         {"contoso_re", "Contoso", "contoso"},
      {"fabrikam_p_c", "Fabrikam", "fabrikam"}, {"ibx", "IBX", "ibx"},
      {"nwm", "Northwind", "northwind"},       {"tailspin_life", "Tailspin", "tailspin"},
      {"wingtip_gi", "Wingtip", "wingtip"},
  };
  return all;
}

std::optional<TelegramInsuranceCompanyPreset> preset(std::string_view id) {
  const auto wanted = text::trim(id);
  for (const auto& p : presets())
    if (unicode::caseInsensitiveEqual(p.id, wanted)) return p;
  return std::nullopt;
}

std::optional<TelegramInsuranceCompanyPreset> presetMatching(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const auto wanted = text::trim(*name);
  if (wanted.empty()) return std::nullopt;
  for (const auto& p : presets())
    if (unicode::caseInsensitiveEqual(p.displayName, wanted)) return p;
  return std::nullopt;
}

TelegramInsuranceCompanySelection selection(const std::optional<std::string>& name) {
  using K = TelegramInsuranceCompanySelection::Kind;
  // Blank names are ruled out first, because presetMatching() answers nullopt both for a blank
  // name and for an unknown one. After this, " contoso " gives the preset "contoso_re".
  if (!name || text::trim(*name).empty()) return {K::unselected, {}};
  if (auto found = presetMatching(name)) return {K::preset, found->id};
  return {K::other, {}};
}

}  // namespace velmora::mac::TelegramInsuranceCompanyCatalog
