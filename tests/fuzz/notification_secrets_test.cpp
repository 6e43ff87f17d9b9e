// The notification secrets file's strict TOML reader, on text the loader has found to be UTF-8.

#include "config/notification_secrets.hpp"
#include "fuzz/fuzz_target.hpp"
#include "text/text.hpp"

VELMORA_FUZZ_TARGET(notification_secrets) {
  if (!velmora::text::is_valid_utf8(input)) return;
  const auto secrets = velmora::config::parse_notification_secrets(input);
  if (!secrets) VELMORA_FUZZ_CHECK(secrets.error().text() == "notification secrets file is invalid");
}
