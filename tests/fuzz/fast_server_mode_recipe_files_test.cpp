// The project files the Fast Server Mode recipe judges from their bytes alone: a Gosu source
// through the tokenizer and both completeness checks, and a registry file as each kind of audited
// optional startup plugin, whose planned replacement must itself be judged already managed.

#include <string>
#include <variant>

#include "fast_server_mode_project/registry_components.hpp"
#include "fast_server_mode_project/warmup_sources.hpp"
#include "fuzz/fuzz_target.hpp"

namespace recipe = velmora::fast_server_mode_project;

VELMORA_FUZZ_TARGET(fast_server_mode_recipe_files) {
  (void)recipe::tokenize_gosu_for_compatibility(input);
  (void)recipe::validate_complete_async_warmup_gosu(input);
  (void)recipe::validate_complete_ratebook_primer(input);

  const recipe::OptionalStartupPlugin entries[] = {
      {"modules/configuration/config/plugin/registry/AccountSearchPlugin.gwp", "AccountSearchPlugin",
       "IStartablePlugin", "com.tarnwick.pc.solr.search.account.AccountSearchPlugin",
       "com.tarnwick.pc.solr.search.account.AccountSearchPlugin", true},
      {"modules/configuration/config/plugin/registry/IETLProductModelLoaderPlugin.gwp", "IETLProductModelLoaderPlugin",
       "IETLProductModelLoaderPlugin", "gw.plugin.etlprodmodloader.impl.ETLProductModelLoaderPlugin",
       "gw.plugin.etlprodmodloader.impl.ETLProductModelLoaderEmptyPlugin", false},
  };
  for (const auto& entry : entries) {
    const auto outcome = recipe::optional_startup_plugin_replacement(entry, input);
    if (const auto* replacement = std::get_if<std::string>(&outcome)) {
      const auto again = recipe::optional_startup_plugin_replacement(entry, *replacement);
      VELMORA_FUZZ_CHECK(std::holds_alternative<recipe::AlreadyManaged>(again));
    }
  }
}
