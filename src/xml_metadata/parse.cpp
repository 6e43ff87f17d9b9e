// The bounded parse: byte bound, work census, nesting pre-scan, tree build, depth walk.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "xml_metadata/bounds.hpp"
#include "xml_metadata/reader.hpp"

namespace velmora::xml_metadata {

namespace {

enum class Reading : std::uint8_t { metadata, settings_file };

// One command reads the same small settings files through several readers (an IDE inspection
// parses one editor.xml and one inspection profile many times over), so the trees of the last
// texts parsed are kept by their exact text and the bound they were read under. A tree is never
// changed after its build, so the documents of one text share it. Bounded in entries and bytes,
// as the daemons live long; a failed parse is not kept.
class RecentTrees {
 public:
  std::shared_ptr<const detail::Tree> find(Reading reading, std::string_view text) {
    std::lock_guard lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->reading != reading || entry->tree->source != text) continue;
      auto tree = entry->tree;
      std::rotate(entries_.begin(), entry, entry + 1);  // most recent first
      return tree;
    }
    return nullptr;
  }

  void keep(Reading reading, std::shared_ptr<const detail::Tree> tree) {
    const std::size_t bytes = tree->source.size();
    if (bytes > kMaxKeptTextBytes) return;
    std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), Entry{reading, std::move(tree)});
    keptBytes_ += bytes;
    while (entries_.size() > kMaxEntries || keptBytes_ > kMaxKeptTextBytes) {
      keptBytes_ -= entries_.back().tree->source.size();
      entries_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxKeptTextBytes = 1u << 20;
  struct Entry {
    Reading reading;
    std::shared_ptr<const detail::Tree> tree;  // its source is the text it was parsed from
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::size_t keptBytes_ = 0;
};

RecentTrees& recent_trees() {
  static RecentTrees* trees = new RecentTrees();  // never destroyed: parses may run during exit
  return *trees;
}

std::expected<std::unique_ptr<detail::Tree>, Error> build_metadata_tree(std::string_view text) {
  detail::MarkupCounts counts;
  if (auto error = detail::check_parser_work(text, &counts)) return std::unexpected(std::move(*error));
  if (auto error = detail::check_nesting(text)) return std::unexpected(std::move(*error));
  auto tree = detail::build_tree(std::string(text), kMaxNodes, counts);
  if (!tree) return tree;
  for (const auto& node : (*tree)->nodes) {
    if (node.depth > kMaxDepth) return std::unexpected(Error::bound(kDepthBoundMessage));
  }
  return tree;
}

template <typename Build>
std::expected<Document, Error> parse_recent(Reading reading, std::string_view text, Build build) {
  if (auto kept = recent_trees().find(reading, text)) return Document(std::move(kept));
  auto tree = build(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  std::shared_ptr<const detail::Tree> shared = std::move(*tree);
  recent_trees().keep(reading, shared);
  return Document(std::move(shared));
}

}  // namespace

std::expected<Document, Error> parse(std::string_view text) {
  if (text.size() > kMaxInputBytes) return std::unexpected(Error::bound(kByteBoundMessage));
  return parse_recent(Reading::metadata, text, build_metadata_tree);
}

std::expected<Document, Error> parse_settings_file(std::string_view text) {
  if (text.size() > kMaxSettingsFileBytes) return std::unexpected(Error::bound(kByteBoundMessage));
  return parse_recent(Reading::settings_file, text,
                      [](std::string_view text) { return detail::build_tree(std::string(text)); });
}

std::expected<Document, Error> parse_without_node_limit(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return std::unexpected(Error::bound(kByteBoundMessage));
  return parse_owned_without_node_limit(std::string(text), max_bytes);
}

std::expected<Document, Error> parse_owned_without_node_limit(std::string text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return std::unexpected(Error::bound(kByteBoundMessage));
  auto tree = detail::build_tree(std::move(text), static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()));
  if (!tree) return std::unexpected(std::move(tree).error());
  return Document(std::move(*tree));
}

}  // namespace velmora::xml_metadata
