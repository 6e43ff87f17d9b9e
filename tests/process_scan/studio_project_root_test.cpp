/*
 * Pins how project roots are inferred from a process row, first by a native probe and otherwise
 * from its command line, and how such an inference becomes a target ownership. The trees and links
 * are real directories, since the expected roots are canonical paths that a link has to resolve
 * to. The last test covers the helper that collects roots without duplicates.
 */
#include "process_scan/studio_project_root.hpp"

#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Inference = JpsProjectRootInference;

struct Tree {
  testing::TempDir dir;
  // Canonical from the start, because the tests compare these paths with resolved roots; a
  // temporary directory behind a link would otherwise break each comparison.
  fs::path base = fs::canonical(dir.path());
  fs::path project(const std::string& rel) {
    const fs::path root = base / rel;
    fs::create_directories(root / "modules/configuration");
    testing::write_file(root / "modules/configuration/product.properties", "product.name=x\n");
    return root;
  }
};

ProcessRow row(std::uint32_t pid, std::string command) {
  ProcessRow r;
  r.pid = pid;
  // Must come before the move below. Without a space, find gives npos and the whole command
  // becomes the executable.
  r.executable = command.substr(0, command.find(' '));
  r.command = std::move(command);
  return r;
}

TEST(InferStandaloneStudioProjectRoots, EveryProjectPathMustResolveToOneRoot) {
  Tree t;
  const fs::path a = t.project("a");
  const fs::path b = t.project("b");
  t.project("rel");
  fs::create_directory_symlink(a, t.base / "link");
  const std::string A = a.string(), B = b.string(), L = (t.base / "link").string();
  const ide::native_studio::Probe no_proof = [](std::uint32_t, std::string_view, std::string_view) {
    return std::optional<ide::native_studio::NativeStudioProof>{};
  };

  // A and its link L collapse to one root, while A and B stay ambiguous with both listed. A
  // missing or relative path adds no root but still spoils the answer: A with "rel" gives
  // ambiguous({a}), not one(a). none() is kept for a line that names no project path.
  const std::vector<std::pair<std::string, Inference>> cases = {
      {"java -Xmx1g Main", Inference::none()},
      {"idea -Dstudio.sdkroot=" + L, Inference::one(a)},
      {"idea -Didea.properties.file=" + A + "/.idea/idea.properties " + A + "/modules/configuration/x",
       Inference::one(a)},
      {"idea -Dstudio.sdkroot=" + A + " -Dgw.devroot.dir=" + L, Inference::one(a)},
      {"idea -Dstudio.sdkroot=" + A + " -Dgw.devroot.dir=" + B, Inference::ambiguous({a, b})},
      {"idea -Dstudio.sdkroot=" + A + " -Dgw.devroot.dir=rel", Inference::ambiguous({a})},
      {"idea -Dstudio.sdkroot=" + t.base.string() + "/none", Inference::ambiguous({})},
      {"idea -Dstudio.sdkroot=rel", Inference::ambiguous({})},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(t.base);  // "rel" names a project relative to the working directory
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(infer_standalone_studio_project_roots(row(7, line), no_proof), want) << line;
  }
  // The working directory belongs to the whole process, so it is put back before the tree is
  // removed and other tests run.
  fs::current_path(cwd);
}

TEST(InferStandaloneStudioProjectRoots, NativeProofDecides) {
  Tree t;
  const fs::path a = t.project("a");
  const fs::path b = t.project("b");
  std::vector<std::uint32_t> asked;
  const ide::native_studio::Probe probe = [&](std::uint32_t pid, std::string_view exe, std::string_view) {
    asked.push_back(pid);
    EXPECT_EQ(exe, "/Apps/Studio.app/Contents/MacOS/idea");
    std::optional<ide::native_studio::NativeStudioProof> proof;
    if (pid == 42) proof = ide::native_studio::NativeStudioProof{1, "/Apps/Studio.app", a, std::string(64, 'a')};
    return proof;
  };
  // The line names b while the proof for pid 42 names a, so the first result shows that proof
  // outranks arguments; pid 43 has no proof and falls back to b.
  const std::string line = "/Apps/Studio.app/Contents/MacOS/idea -Dstudio.sdkroot=" + b.string();
  EXPECT_EQ(infer_standalone_studio_project_roots(row(42, line), probe), Inference::one(a));
  EXPECT_EQ(infer_standalone_studio_project_roots(row(43, line), probe), Inference::one(b));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{42, 43}));
}

TEST(TargetOwnershipFromRootInference, ComparesCanonicalKeys) {
  Tree t;
  const fs::path a = t.project("a");
  const fs::path b = t.project("b");
  fs::create_directory_symlink(a, t.base / "link");
  EXPECT_EQ(target_ownership_from_root_inference(t.base / "link/", Inference::one(a)), TargetOwnership::exact_target);
  EXPECT_EQ(target_ownership_from_root_inference(a, Inference::one(t.base / "link")), TargetOwnership::exact_target);
  EXPECT_EQ(target_ownership_from_root_inference(a, Inference::one(b)), TargetOwnership::proved_sibling);
  EXPECT_EQ(target_ownership_from_root_inference(a, Inference::none()), TargetOwnership::ambiguous);
  // Even when the sole candidate equals the target, an ambiguous inference is not promoted to a
  // match.
  EXPECT_EQ(target_ownership_from_root_inference(a, Inference::ambiguous({a})), TargetOwnership::ambiguous);
  EXPECT_EQ(target_ownership_from_root_inference(a, Inference::ambiguous({a, b})), TargetOwnership::ambiguous);
}

TEST(PushCanonicalJpsRoot, KeepsFirstSpellingPerLexicalKey) {
  std::vector<fs::path> roots;
  std::set<std::string> seen;
  push_canonical_jps_root(roots, seen, "/p/a/");
  push_canonical_jps_root(roots, seen, "/p/a");
  push_canonical_jps_root(roots, seen, "/p/A");
  // Path equality is lexical, so this also shows that "/p/a/" was kept rather than "/p/a". The key
  // ignores the trailing slash but not letter case.
  EXPECT_EQ(roots, (std::vector<fs::path>{"/p/a/", "/p/A"}));
}

}  // namespace
}  // namespace velmora::process_scan
