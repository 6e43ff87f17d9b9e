/*
 * Makes a suite command load a private Gradle init script that carries the class directories of a
 * module, when the receipt comes from a JPS Build. PreparedRavuzClasspath::prepare checks the
 * receipt, resolves a plan, writes the script through PreparedRavuzClasspathBridge into a new
 * temporary directory and adds it to the command. Its revalidate repeats the checks of receipt,
 * plan and script and belongs right before the command runs. The prepared object must outlive that
 * run, because destroying it deletes the script the command names.
 */
#include "ravuz_classpath_bridge/bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "intellij_application_launcher/selected_module.hpp"
#include "json/write.hpp"
#include "platform/random.hpp"
#include "platform/temp_root.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::ravuz_classpath_bridge {

namespace fs = std::filesystem;

namespace {

// Compared with whole arguments; prepare requires it exactly once in the command.
constexpr std::string_view kSuiteTask = "modules:configuration:runSuite";
constexpr std::size_t kLongestPath = 4096;

VelmoraError refuse(std::string_view reason) {
  return VelmoraError::message(fmt::format("focused RAvuz classpath bridge: {}", reason));
}

Result<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return canonical;
}

// Refuses a final link and does not hang on opening a FIFO. revalidate compares the file's size
// with the expected one before it calls this.
Result<std::string> read_whole(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return IoError::last();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::last();
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// A write may take only part of the data, so the written part is cut off and the rest tried again:
// 4 of 10 bytes written leaves 6.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::last();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Covers the option with its value in the next argument, after "=" or attached to the short form,
// as in -Ifile. The short test is a plain prefix, so other arguments starting with -I match as
// well.
bool names_an_init_script(std::string_view argument) {
  return argument == "--init-script" || argument.starts_with("--init-script=") || argument.starts_with("-I");
}

}  // namespace

// The length is counted in bytes, not characters. UTF-8 is required because the path becomes a
// JSON string.
Result<std::string> bounded_path(const fs::path& path) {
  const std::string& text = path.native();
  if (!text::is_valid_utf8(text) || !path.is_absolute() || text.size() > kLongestPath) {
    return refuse("path is not bounded absolute UTF-8");
  }
  return text;
}

// lstat shows a final link as a link, so it fails S_ISDIR; the comparison catches links further
// up. If /a/link leads to /a/real, then /a/link/b resolves to /a/real/b and is refused.
Status require_real_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode) || TRY(canonical_of(path)) != path) {
    return refuse("planned path is not a canonical real directory");
  }
  return ok();
}

// Resolves the directories from the project model and accepts them only if each one exists, is
// canonical and has a bounded path.
Result<RavuzClasspathPlan> RavuzClasspathPlan::prepare(const fs::path& project_root, std::string_view module_name) {
  if (module_name != "configuration") return refuse("only the selected configuration module is supported");
  RavuzClasspathPlan plan;
  plan.module_name = std::string(module_name);
  plan.production_output =
      TRY(intellij_application_launcher::resolve_selected_module_production_output(project_root, module_name));
  plan.xml_class_directories =
      TRY(intellij_application_launcher::resolve_selected_module_xml_class_directories(project_root, module_name));
  plan.project_root = TRY(canonical_of(project_root));
  plan.module_directory = plan.project_root / "modules/configuration";
  // These pointers lead into plan, so its members must not be reassigned or resized until the loop
  // is done.
  std::vector<const fs::path*> planned = {&plan.project_root, &plan.module_directory, &plan.production_output};
  for (const fs::path& directory : plan.xml_class_directories) planned.push_back(&directory);
  for (const fs::path* path : planned) {
    TRY(bounded_path(*path));
    TRY(require_real_directory(*path));
  }
  return plan;
}

// Runs prepare again, which also repeats the directory checks. The XML directories are compared as
// a list, so a changed order counts as a change.
Status RavuzClasspathPlan::revalidate() const {
  const RavuzClasspathPlan fresh = TRY(prepare(project_root, module_name));
  if (fresh.production_output != production_output) {
    return refuse("selected module production output changed before execution");
  }
  if (fresh.xml_class_directories != xml_class_directories) {
    return refuse("selected module XML class directories changed before execution");
  }
  return ok();
}

// Keys keep their order of insertion, so equal plans give equal text. One path that fails
// bounded_path fails the whole document.
Result<std::string> plan_json(const RavuzClasspathPlan& plan) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["projectRoot"] = TRY(bounded_path(plan.project_root));
  document["moduleDirectory"] = TRY(bounded_path(plan.module_directory));
  document["productionOutput"] = TRY(bounded_path(plan.production_output));
  nlohmann::ordered_json directories = nlohmann::ordered_json::array();
  for (const fs::path& directory : plan.xml_class_directories) directories.push_back(TRY(bounded_path(directory)));
  document["xmlClassDirectories"] = std::move(directories);
  return json::dump_exact(document, false);
}

// Takes over a directory that already exists and will be removed with the object. init_script_ is
// built from private_directory_, which must therefore stay declared before it.
PreparedRavuzClasspathBridge::PreparedRavuzClasspathBridge(RavuzClasspathPlan plan, fs::path private_directory)
    : plan_(std::move(plan)),
      private_directory_(std::move(private_directory)),
      init_script_(private_directory_ / "classpath.gradle") {}

// Clears owned_ in the source, so its destructor does not delete the files that now belong to this
// object.
PreparedRavuzClasspathBridge::PreparedRavuzClasspathBridge(PreparedRavuzClasspathBridge&& other) noexcept
    : plan_(std::move(other.plan_)),
      private_directory_(std::move(other.private_directory_)),
      init_script_(std::move(other.init_script_)),
      init_script_content_(std::move(other.init_script_content_)),
      owned_(std::exchange(other.owned_, false)) {}

// The script goes first, since rmdir removes only an empty directory.
PreparedRavuzClasspathBridge::~PreparedRavuzClasspathBridge() {
  if (!owned_) return;
  ::unlink(init_script_.c_str());
  ::rmdir(private_directory_.c_str());
}

// Works once per directory, as O_EXCL fails if the script exists. The content is kept as the
// reference that revalidate compares the file with.
Status PreparedRavuzClasspathBridge::write(std::string content) {
  platform::UniqueFd fd(
      ::open(init_script_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd) return IoError::last();
  init_script_content_ = std::move(content);
  TRY(write_all(fd.get(), init_script_content_));
  if (::fsync(fd.get()) != 0) return IoError::last();
  return ok();
}

Status PreparedRavuzClasspathBridge::revalidate() const {
  TRY(plan_.revalidate());
  TRY(require_real_directory(private_directory_));
  struct stat script {};
  if (::lstat(init_script_.c_str(), &script) != 0) return IoError::last();
  // Uses lstat data, so a link in place of the script is not a regular file. The cheap size test
  // comes before the content is read.
  if (!S_ISREG(script.st_mode) || static_cast<std::uint64_t>(script.st_size) != init_script_content_.size()) {
    return refuse("private init script changed before execution");
  }
  struct stat directory {};
  if (::lstat(private_directory_.c_str(), &directory) != 0) return IoError::last();
  const uid_t user = ::geteuid();
  // No permission for group or others may be set: 0600 & 077 is 0, while 0640 & 077 is 040 and is
  // refused. A link count above 1 would mean the script has another name.
  if (script.st_nlink != 1 || (script.st_mode & 077) != 0 || script.st_uid != user || (directory.st_mode & 077) != 0 ||
      directory.st_uid != user) {
    return refuse("init script lost its private helper ownership");
  }
  if (TRY(read_whole(init_script_)) != init_script_content_) {
    return refuse("private init script content changed before execution");
  }
  return ok();
}

// Changes command only in its last step, after all that can be refused has been checked, so a
// returned error leaves the command as it was.
Result<PreparedRavuzClasspath> PreparedRavuzClasspath::prepare(ravuz_build_authority::BuildAuthorityReceipt receipt,
                                                               const fs::path& project_root,
                                                               std::string_view module_name,
                                                               process::CommandSpec& command) {
  TRY(receipt.revalidate());
  if (receipt.producer == ravuz_build_authority::BuildProducer::Gradle) {
    return PreparedRavuzClasspath{std::move(receipt), std::nullopt};
  }
  RavuzClasspathPlan plan = TRY(RavuzClasspathPlan::prepare(project_root, module_name));
  TRY(plan.revalidate());
  // An init script already in the command is refused, so the one added below is the only one among
  // its arguments.
  if (std::any_of(command.args.begin(), command.args.end(), names_an_init_script)) {
    return refuse("the fixed suite command already contains an init script");
  }
  if (std::count(command.args.begin(), command.args.end(), kSuiteTask) != 1) {
    return refuse("the fixed suite task is missing or duplicated");
  }
  const std::string script = init_script_text(TRY(plan_json(plan)));
  // Canonical because revalidate requires the private directory's path to equal its canonical
  // form, which fails where the temporary directory is reached through a link.
  const fs::path temporary = TRY(canonical_of(platform::temporary_directory()));
  const fs::path directory =
      temporary / fmt::format("velmora-gunit-classpath-{}-{}", ::getpid(), TRY(platform::random_hex(16)));
  // mkdir fails on an existing name, so the directory is new and open to its owner alone.
  if (::mkdir(directory.c_str(), S_IRWXU) != 0) return IoError::last();
  // From here the bridge owns the directory: a failure below removes what was made.
  PreparedRavuzClasspath prepared{std::move(receipt), PreparedRavuzClasspathBridge(std::move(plan), directory)};
  TRY(prepared.bridge->write(script));
  TRY(prepared.bridge->revalidate());
  const std::string script_path = TRY(bounded_path(prepared.bridge->init_script()));
  // With /bin/sh the first argument is the script for the shell to run, so the option goes after
  // it: {gradlew, task} becomes {gradlew, --init-script, path, task}. For another program it goes
  // first.
  const auto at = command.args.begin() + (command.program == "/bin/sh" && !command.args.empty() ? 1 : 0);
  command.args.insert(at, {"--init-script", script_path});
  return prepared;
}

// Without a bridge, as after a Gradle Build, the receipt alone decides.
Status PreparedRavuzClasspath::revalidate() const {
  TRY(receipt.revalidate());
  if (bridge) TRY(bridge->revalidate());
  return ok();
}

}  // namespace velmora::ravuz_classpath_bridge
