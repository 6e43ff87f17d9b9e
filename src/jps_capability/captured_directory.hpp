#pragma once
// The raw, bounded enumeration of one directory: getdents64 on a descriptor of its own (opened as
// "." of the caller's, and proved to be the same directory), each batch of records validated
// field by field before any name is used. Names are at most 1,024 bytes with their terminating
// zero. A malformed record is EIO.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "platform/unique_fd.hpp"

namespace velmora::headless_jps::input_capture::captured_directory {

inline constexpr std::size_t RECORD_BUFFER_BYTES = 4'096;
inline constexpr std::size_t NAME_BUFFER_BYTES = 1'024;

struct DirEntry {
  std::array<char, NAME_BUFFER_BYTES> name{};
  std::size_t length = 0;  // without the terminating zero
  std::string_view view() const { return {name.data(), length}; }
};
struct DirEnd {};
using DirNext = std::variant<DirEntry, DirEnd, int>;  // int: an errno value

class Dir {
 public:
  // Opens the enumeration's own descriptor; an errno value on failure (ENOENT for a removed
  // directory, ESTALE when "." is another directory).
  static std::variant<Dir, int> read_from(int directory_fd);
  DirNext next();
  int fd() const noexcept { return descriptor_.get(); }

 private:
  explicit Dir(platform::UniqueFd descriptor) : descriptor_(std::move(descriptor)) {}
  std::array<std::uint8_t, RECORD_BUFFER_BYTES> buffer_{};
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
  bool exhausted_ = false;
  platform::UniqueFd descriptor_;
};

// Whether a batch of getdents64 records is well formed: each record inside the batch, 8-aligned,
// with a name of 1 to 1,023 bytes ended by its one zero and holding no "/".
bool valid_record_batch(std::span<const std::uint8_t> batch);

}  // namespace velmora::headless_jps::input_capture::captured_directory
