#pragma once
// One fuzz target per file: VELMORA_FUZZ_TARGET(name) { ... } with the input as `input`
// (std::string_view). The fuzz preset builds the file as a libFuzzer program; the ordinary build
// makes it the test FuzzReplay.name, which feeds the target every file of
// tests/fuzz/corpus/<name>/ and tests/fuzz/regressions/<name>/. VELMORA_FUZZ_CHECK states what
// must hold for every input: a crash under the fuzzer, a failure in the suite.

#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef VELMORA_FUZZ_LIBFUZZER

#include <cstdio>
#include <cstdlib>

#define VELMORA_FUZZ_TARGET(name)                                                     \
  static void velmora_fuzz_one(std::string_view input);                               \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    velmora_fuzz_one(std::string_view(reinterpret_cast<const char*>(data), size));    \
    return 0;                                                                         \
  }                                                                                   \
  static void velmora_fuzz_one(std::string_view input)

#define VELMORA_FUZZ_CHECK(condition)                                                         \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

#else

#include <gtest/gtest.h>

#include "fuzz/replay.hpp"

#define VELMORA_FUZZ_TARGET(name)                                                          \
  static void velmora_fuzz_one_##name(std::string_view input);                             \
  TEST(FuzzReplay, name) { velmora::fuzz::replay_inputs(#name, velmora_fuzz_one_##name); } \
  static void velmora_fuzz_one_##name(std::string_view input)

#define VELMORA_FUZZ_CHECK(condition) \
  do {                                \
    EXPECT_TRUE(condition);           \
  } while (false)

#endif
