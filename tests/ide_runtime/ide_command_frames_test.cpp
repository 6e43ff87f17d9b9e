#include "ide_runtime/ide_command_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora::ide_runtime {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Reads from a fixed byte string; running out is an early end of file.
ExactReader reader_of(std::string data) {
  auto source = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [source](std::span<char> out) -> Status {
    auto& [text, at] = *source;
    if (text.size() - at < out.size()) return IoError::custom(IoKind::unexpected_eof, "early end");
    std::memcpy(out.data(), text.data() + at, out.size());
    at += out.size();
    return ok();
  };
}

std::string frame_of(const std::string& text) { return *encode_java_modified_utf_frame(text); }

TEST(IdeCommandFrames, EncodesJavaModifiedUtf8Frames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", bytes({0x00, 0x00})},
      {"ok", bytes({0x00, 0x02, 0x6F, 0x6B})},
      {std::string("a\0b", 3), bytes({0x00, 0x04, 0x61, 0xC0, 0x80, 0x62})},
      {"\xC3\xA9", bytes({0x00, 0x02, 0xC3, 0xA9})},
      {"\xE2\x82\xAC", bytes({0x00, 0x03, 0xE2, 0x82, 0xAC})},
      {"\xF0\x9F\x98\x80", bytes({0x00, 0x06, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(encode_java_modified_utf_frame(text).value(), expected) << text;
    EXPECT_EQ(decode_java_modified_utf(expected.substr(2)).value(), text);
  }
  EXPECT_TRUE(encode_java_modified_utf_frame(std::string(65'535, 'a')));
  for (const std::string& over : {std::string(65'536, 'a'), std::string(65'534, 'a') + std::string(1, '\0')}) {
    const auto refused = encode_java_modified_utf_frame(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "IntelliJ command payload exceeds the Java modified-UTF limit");
  }
}

TEST(IdeCommandFrames, RefusesMalformedModifiedUtf8) {
  for (const std::string& payload :
       {bytes({0xC1, 0x80}), bytes({0xC0, 0x81}), bytes({0xE0, 0x80, 0x80}), bytes({0xF0, 0x9F, 0x98, 0x80}),
        bytes({0x00}), bytes({0x80}), bytes({0xED, 0xA0, 0x80}), bytes({0xE2, 0x82})}) {
    const auto decoded = decode_java_modified_utf(payload);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "IntelliJ command endpoint returned malformed Java modified UTF-8");
  }
}

TEST(IdeCommandFrames, ReadsSequencesUpToSixteenFrames) {
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += frame_of("s" + std::to_string(i));
  EXPECT_EQ(read_java_modified_utf_sequence(reader_of(fifteen + frame_of("---"))).value().size(), 15u);
  EXPECT_TRUE(read_java_modified_utf_sequence(reader_of(frame_of("---"))).value().empty());
  const auto sixteen = read_java_modified_utf_sequence(reader_of(fifteen + frame_of("x") + frame_of("---")));
  ASSERT_FALSE(sixteen);
  EXPECT_EQ(sixteen.error().text(), "IntelliJ command endpoint returned an unterminated or oversized sequence");
  const auto cut = read_java_modified_utf_sequence(reader_of(frame_of("ok").substr(0, 3)));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<VelmoraError::Io>());
}

TEST(IdeCommandFrames, EncodesAndReadsUnixPackets) {
  EXPECT_EQ(encode_macos_unix_ide_script_packet({"/p", "ideScript", "/s"}).value(),
            bytes({0x00, 0xFA, 0xCA, 0xDE, 0x00, 0x19, 0x00, 0x02, 0x2F, 0x70, 0x00, 0x09, 0x69, 0x64, 0x65, 0x53,
                   0x63, 0x72, 0x69, 0x70, 0x74, 0x00, 0x02, 0x2F, 0x73}));
  EXPECT_EQ(encode_macos_unix_ide_script_packet({std::string(65'535, 'a')}).error().text(),
            "IntelliJ Unix command packet exceeds the protocol limit");
  EXPECT_EQ(encode_macos_unix_ide_script_packet({std::string(65'536, 'a')}).error().text(),
            "IntelliJ Unix command field exceeds the protocol limit");

  const auto header = [](std::size_t length) {
    return bytes({0x00, 0xFA, 0xCA, 0xDE, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF)});
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {bytes({0xDE, 0xCA, 0xFA, 0x00, 0x00, 0x06}), "IntelliJ Unix command endpoint returned an invalid packet marker"},
      {header(5), "IntelliJ Unix command endpoint returned an invalid packet length"},
      {header(16'385), "IntelliJ Unix command endpoint returned an invalid packet length"},
      {header(7) + bytes({0x00}), "IntelliJ Unix command endpoint returned a truncated field length"},
      {header(12) + bytes({0x00, 0x05, 0x61, 0x62, 0x63, 0x64}), "IntelliJ Unix command endpoint returned a truncated field"},
      {header(10) + bytes({0x00, 0x02, 0xC3, 0x28}), "IntelliJ Unix command endpoint returned non-UTF-8 data"},
      {header(6 + 34) + std::string(34, '\0'), "IntelliJ Unix command endpoint returned too many fields"},
  };
  for (const auto& [data, message] : refused) {
    const auto read = read_macos_unix_ide_script_packet(reader_of(data));
    ASSERT_FALSE(read) << message;
    EXPECT_EQ(read.error().text(), message);
  }
  EXPECT_TRUE(read_macos_unix_ide_script_packet(reader_of(header(6))).value().empty());
  EXPECT_EQ(read_macos_unix_ide_script_packet(reader_of(header(38) + std::string(32, '\0'))).value().size(), 16u);
  EXPECT_TRUE(read_macos_unix_ide_script_packet(reader_of(header(16'384) + bytes({0x3F, 0xF8}) +
                                                          std::string(16'376, 'a'))));
}

TEST(IdeCommandFrames, ParsesExitCodes) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"0", 0}, {"+7", 7}, {"-1", -1}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt}, {" 1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"+-1", std::nullopt}, {"1 ", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ide_script_exit_code(text), expected) << text;
}

}  // namespace
}  // namespace velmora::ide_runtime
