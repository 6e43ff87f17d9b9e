// Writes the build broker's test project (tests/support/broker_fixture.hpp) into DIR and prints
// the fake IDE's application folder, for tests and the broker benchmark.
//
// Usage: broker_fixture DIR [--modules M] [--classes N]   (1 module and 1 class by default)

#include <charconv>
#include <cstdio>
#include <string_view>

#include "support/broker_fixture.hpp"

namespace {

bool positive(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::BrokerFixtureShape shape;
  bool valid = argc >= 2 && argc % 2 == 0;
  for (int at = 2; valid && at + 1 < argc; at += 2) {
    const std::string_view option = argv[at];
    if (option == "--modules") {
      valid = positive(argv[at + 1], shape.modules);
    } else if (option == "--classes") {
      valid = positive(argv[at + 1], shape.classes);
    } else {
      valid = false;
    }
  }
  if (!valid) {
    std::fputs("usage: broker_fixture DIR [--modules M] [--classes N]\n", stderr);
    return 2;
  }
  try {
    const auto ide = velmora::testing::write_broker_fixture(argv[1], shape);
    std::printf("%s\n", ide.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "broker_fixture: %s\n", error.what());
    return 1;
  }
  return 0;
}
