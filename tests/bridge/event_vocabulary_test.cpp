/*
 * Checks that each enum value, its position in the list constant and its wire name agree, then
 * sends the values through JSON and back. The same names are read through two routes, a direct
 * lookup by string and a reader for JSON values. The last test fixes how strict both routes are
 * and what the error says.
 */
#include "bridge/event_vocabulary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::bridge {
namespace {

using nlohmann::json;

TEST(EventVocabulary, WireAndVariantNamesInDeclarationOrder) {
  const std::vector<std::string_view> wire = {"startup_started",
                                              "build_started",
                                              "build_completed",
                                              "build_failed",
                                              "build_stopped",
                                              "server_ready",
                                              "startup_failed",
                                              "server_warning",
                                              "server_error",
                                              "server_stopped",
                                              "server_restarted",
                                              "server_port_reassigned",
                                              "server_stop_port_repaired",
                                              "server_console_capture_repaired"};
  // Stops the test on a length mismatch, because the loop below uses positions in `wire` to index
  // the constant.
  ASSERT_EQ(wire.size(), kMonitoringEventTypes.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    // The numeric value must equal the position, so reordering the enum without the list, or the
    // list without the enum, fails here.
    EXPECT_EQ(static_cast<std::size_t>(kMonitoringEventTypes[i]), i);
    EXPECT_EQ(wire_name(kMonitoringEventTypes[i]), wire[i]);
    EXPECT_EQ(monitoring_event_type_from_wire(wire[i]), kMonitoringEventTypes[i]);
  }
  EXPECT_EQ(variant_name(MonitoringEventType::ServerReady), "ServerReady");
  EXPECT_EQ(variant_name(MonitoringEventType::ServerConsoleCaptureRepaired), "ServerConsoleCaptureRepaired");
  EXPECT_EQ(wire_name(EventLevel::Warning), "warning");
  EXPECT_EQ(variant_name(EventLevel::Info), "Info");
}

// Dumps through both json and ordered_json, so the conversion has to work for either type.
TEST(EventVocabulary, JsonRoundTrip) {
  EXPECT_EQ(json(MonitoringEventType::ServerStopPortRepaired).dump(), "\"server_stop_port_repaired\"");
  EXPECT_EQ(nlohmann::ordered_json(EventLevel::Error).dump(), "\"error\"");
  for (const auto type : kMonitoringEventTypes) {
    EXPECT_EQ(monitoring_event_type_from_json(json(type)).value(), type);
  }
  for (const auto level : kEventLevels) EXPECT_EQ(event_level_from_json(json(level)).value(), level);
}

TEST(EventVocabulary, ReadsOnlyExactWireNames) {
  EXPECT_EQ(event_level_from_json(json("info")).value(), EventLevel::Info);
  EXPECT_EQ(monitoring_event_type_from_json(json("server_ready")).value(), MonitoringEventType::ServerReady);
  // An object with one key and a null value names a variant as well: `{"warning":null}` reads as
  // Warning, just like the plain string.
  EXPECT_EQ(event_level_from_json(json::parse(R"({"warning":null})")).value(), EventLevel::Warning);
  EXPECT_EQ(monitoring_event_type_from_json(nlohmann::ordered_json::parse(R"({"build_failed":null})")).value(),
            MonitoringEventType::BuildFailed);

  const auto info = event_level_from_json(json("Info"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "json error: unknown variant `Info`, expected one of `info`, `warning`, `error`");

  // These fail in turn for wrong case, the variant name instead of the wire name, a number, null,
  // a key whose value is not null, two keys, an array and an object without a key. Each has to be
  // a Json error.
  for (const char* refused : {R"("SERVER_READY")", R"("ServerReady")", R"(5)", R"(null)", R"({"server_ready":1})",
                              R"({"server_ready":null,"build_failed":null})", R"(["server_ready"])", R"({})"}) {
    const auto read = monitoring_event_type_from_json(json::parse(refused));
    ASSERT_FALSE(read) << refused;
    EXPECT_TRUE(read.error().is<VelmoraError::Json>()) << refused;
  }
  // The direct lookup is case-sensitive too.
  EXPECT_FALSE(event_level_from_wire("INFO"));
  EXPECT_FALSE(monitoring_event_type_from_wire(""));
}

}  // namespace
}  // namespace velmora::bridge
