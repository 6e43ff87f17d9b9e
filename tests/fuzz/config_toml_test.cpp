// The configuration file's strict TOML reader, on text the loader has found to be UTF-8.

#include "config/app_config.hpp"
#include "fuzz/fuzz_target.hpp"
#include "text/text.hpp"

VELMORA_FUZZ_TARGET(config_toml) {
  if (!velmora::text::is_valid_utf8(input)) return;
  const auto config = velmora::config::AppConfig::from_toml(input);
  // Every refusal is the one message that quotes nothing of the file.
  if (!config) VELMORA_FUZZ_CHECK(config.error().text() == "app config is invalid");
}
