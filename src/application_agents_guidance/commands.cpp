/*
 * Syncs, toggles and inspects the managed guidance blocks of a project's AGENTS.md and turns the
 * resulting reports into JSON. The entry points taking an IDE path validate the project root, take
 * the lock if they will write, and resolve the context. The two writing commands then pass that
 * context to their `_resolved` function, which migrates the text, edits it in memory, compares it
 * with what was read and writes the file as its last fallible step. The inspecting commands run no
 * migration: they check the layout of the text as it stands and read item states from it.
 */
#include "application_agents_guidance/commands.hpp"

#include <fmt/format.h>

#include "application_agents_guidance/file_safety.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/display.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;

// Returns a reference into the catalog itself, not a copy, because callers compare addresses to
// recognise this item. The id must stay in the catalog, as there is no error path here.
const GuidanceItemDefinition& build_accelerator_item() { return *guidance_item_by_id("build-accelerator").value(); }

// The file as read at the start and the text after the migrations.
struct PreparedText {
  // None means there was no file, which `created_file` and `file_exists` need to tell apart from
  // an empty one.
  std::optional<std::string> original;
  std::string text;
  // Borrows from `original`, so the view must not outlive this struct; an absent file reads as
  // empty text.
  std::string_view original_text() const { return original ? std::string_view(*original) : std::string_view(); }
};

// The path is checked before the file is read. The legacy migration works on the output of the
// transitional one, so their order matters. Nothing is written here: the untouched original is
// kept beside the new text so that callers can see a migration as a change.
Result<PreparedText> prepare_text(const ResolvedGuidanceContext& context) {
  TRY(validate_agents_md_path(context.project_root, context.agents_path));
  PreparedText prepared;
  prepared.original = TRY(read_agents_file(context.agents_path));
  const std::string transitional =
      TRY(migrate_transitional_build_accelerator_item(context.blocks, prepared.original_text(), context.agents_path));
  prepared.text = TRY(migrate_legacy_guidance_items(context.blocks, transitional, context.agents_path));
  return prepared;
}

// Reads states from the text it is given rather than from disk, so a caller can pass edited text
// and get the states as they will be, even in a dry run.
Result<std::vector<ApplicationAgentsGuidanceCatalogItem>> catalog_items(const ResolvedGuidanceContext& context,
                                                                        std::string_view text) {
  std::vector<ApplicationAgentsGuidanceCatalogItem> items;
  for (const auto& item : guidance_items()) {
    const GuidanceItemState state = TRY(guidance_item_state(text, item, context.agents_path));
    // Decides how an item with no trace in the text is shown: as enabled, except that Build
    // Accelerator follows the request's flag. With the flag false and the item Missing, `enabled`
    // is false while `state` stays Missing.
    const bool missing_enabled = &item == &build_accelerator_item() ? context.build_accelerator_default_enabled : true;
    // The content comes from the freshly rendered block, not from the file, so a disabled or
    // locally edited item still shows the current text.
    items.push_back(ApplicationAgentsGuidanceCatalogItem{
        .id = item.id,
        .title = item.title,
        .category = item.category,
        .summary = item.summary,
        .content = guidance_block_content(context.block(item), item),
        .enabled = state == GuidanceItemState::Enabled || (state == GuidanceItemState::Missing && missing_enabled),
        .state = state,
        .can_toggle = true,
    });
  }
  return items;
}

// Fills only what the context knows; the caller must set the items, the message and whatever
// should differ from the defaults.
ApplicationAgentsGuidanceCatalogReport catalog_report(const ResolvedGuidanceContext& context) {
  ApplicationAgentsGuidanceCatalogReport report;
  report.project_root = context.project_root.native();
  report.application_name = context.application_name;
  report.agents_path = context.agents_path.native();
  return report;
}

// The root is taken as already canonical, so callers run validate_project_root first.
Result<ResolvedGuidanceContext> resolve(const fs::path& canonical_root, std::string_view application_name,
                                        const fs::path& ide_app_path, bool build_accelerator_default_enabled) {
  return resolve_guidance_context_from_validated_root(canonical_root, application_name, ide_app_path,
                                                      build_accelerator_default_enabled);
}

// The lock of a writing command; none for a dry run.
Result<std::optional<ApplicationAgentsGuidanceFileLock>> writer_lock(const fs::path& canonical_root, bool dry_run) {
  // Callers keep the result in a local until they return, so the lock spans the resolving, the
  // read and the write.
  if (dry_run) return std::optional<ApplicationAgentsGuidanceFileLock>();
  return std::optional<ApplicationAgentsGuidanceFileLock>(
      TRY(ApplicationAgentsGuidanceFileLock::acquire(canonical_root.native())));
}

// An absent value leaves the key out instead of writing a null.
void put_optional(json::OrderedJson& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// A failed dump becomes an empty string, since report_json has no way to return an error.
std::string dump(const json::OrderedJson& out, bool pretty) { return json::dump_exact(out, pretty).value_or(std::string()); }

}  // namespace

// The id must match exactly. The pointer leads into `context.blocks`, so the context has to
// outlive it.
Result<const std::string*> guidance_block(const ResolvedGuidanceContext& context, std::string_view id) {
  for (const auto& item : guidance_items()) {
    if (item.id == id) return &context.block(item);
  }
  return VelmoraError::message(fmt::format("unknown AGENTS guidance item `{}`", id));
}

// Brings the whole catalog up to date in one pass: enabled blocks are refreshed, missing ones
// appended, and disabled ones left alone so that a user's opt-out survives.
Result<ApplicationAgentsGuidanceReport> sync_application_agents_guidance_resolved(const ResolvedGuidanceContext& context,
                                                                                  bool dry_run) {
  const PreparedText prepared = TRY(prepare_text(context));
  std::string text = prepared.text;
  for (const auto& item : guidance_items()) {
    // The state is read from the text as edited so far, because earlier rounds may have changed
    // it.
    const GuidanceItemState state = TRY(guidance_item_state(text, item, context.agents_path));
    if (state == GuidanceItemState::Enabled) {
      text = TRY(upsert_marked_block(text, context.block(item), item, context.agents_path));
    } else if (state == GuidanceItemState::Missing) {
      // When Build Accelerator is missing and its default is off, only the disabled marker is
      // appended. That records the choice in the file instead of leaving the item Missing for the
      // next sync.
      const bool as_block = &item != &build_accelerator_item() || context.build_accelerator_default_enabled;
      text = append_managed_block(text, as_block ? std::string_view(context.block(item)) : item.disabled_marker);
    }
  }
  ApplicationAgentsGuidanceReport report;
  report.dry_run = dry_run;
  report.project_root = context.project_root.native();
  report.application_name = context.application_name;
  report.application_xml = context.application_xml;
  report.agents_path = context.agents_path.native();
  report.ports = context.ports;
  report.java_runtime = context.java_runtime;
  // Also true in a dry run, where it means that the file would be created.
  report.created_file = !prepared.original;
  // Compares with the text before the migrations, so a migration alone counts as a change and gets
  // written.
  report.changed = text != prepared.original_text();
  if (!report.changed) {
    report.message = fmt::format("Application guidance already current for `{}`", context.application_name);
  } else if (dry_run) {
    report.message = fmt::format("Dry run: Application guidance would be synced for `{}`", context.application_name);
  } else {
    TRY(write_agents_file(context.project_root, context.agents_path, prepared.original, text));
    report.message = fmt::format("Application guidance synced for `{}`", context.application_name);
  }
  return report;
}

// Edits a single item; the others change only through the migrations. Disabling an item that is
// already disabled matches no branch and leaves the text as prepared.
Result<ApplicationAgentsGuidanceCatalogReport> set_application_agents_guidance_enabled_resolved(
    const ResolvedGuidanceContext& context, const GuidanceItemDefinition& item, bool enabled, bool dry_run) {
  const PreparedText prepared = TRY(prepare_text(context));
  const GuidanceItemState state = TRY(guidance_item_state(prepared.text, item, context.agents_path));
  std::string text = prepared.text;
  if (enabled) {
    if (state == GuidanceItemState::Disabled) {
      const std::size_t at = text.find(item.disabled_marker);
      // The state was read from this same text, so the marker should be found; without the check,
      // npos would make `replace` throw.
      if (at == std::string::npos) {
        return VelmoraError::message(fmt::format("AGENTS guidance marker `{}` disappeared while updating AGENTS.md",
                                                 item.disabled_marker));
      }
      text.replace(at, item.disabled_marker.size(), context.block(item));
    } else {
      // Covers Enabled as well as Missing, so enabling an item that is already enabled still
      // refreshes a block whose text is out of date.
      text = TRY(upsert_marked_block(text, context.block(item), item, context.agents_path));
    }
  } else if (state == GuidanceItemState::Missing) {
    // An item that was never there still gets its marker, otherwise the next sync would see it as
    // Missing and could append the block.
    text = append_managed_block(text, item.disabled_marker);
  } else if (state == GuidanceItemState::Enabled) {
    text = TRY(upsert_marked_block(text, item.disabled_marker, item, context.agents_path));
  }

  ApplicationAgentsGuidanceCatalogReport report = catalog_report(context);
  report.dry_run = dry_run;
  // Built from the edited text and before the write, so a failure here leaves the file as it was.
  report.items = TRY(catalog_items(context, text));
  // Covers the whole text, so the report says changed when only a migration did something and the
  // item was already as requested.
  report.changed = text != prepared.original_text();
  const std::string_view spelled = enabled ? "enabled" : "disabled";
  if (!report.changed) {
    report.message = fmt::format("AGENTS guidance item `{}` is already {}", item.id, spelled);
    report.file_exists = prepared.original.has_value();
  } else if (dry_run) {
    report.message = fmt::format("AGENTS guidance item `{}` would be {}", item.id, spelled);
    // A dry run reports the file as it is on disk now: false if absent, though a real run would
    // create it.
    report.file_exists = prepared.original.has_value();
  } else {
    TRY(write_agents_file(context.project_root, context.agents_path, prepared.original, text));
    report.message = fmt::format("AGENTS guidance item `{}` {}", item.id, spelled);
    report.file_exists = true;
  }
  return report;
}

// The lock is taken before the context is resolved and AGENTS.md is read, so the edit starts from
// text read under the lock.
Result<ApplicationAgentsGuidanceReport> sync_application_agents_guidance_for_selected_ide(
    const ApplicationAgentsGuidanceRequest& request, const fs::path& ide_app_path) {
  const fs::path root = TRY(validate_project_root(request.project_root));
  const auto lock = TRY(writer_lock(root, request.dry_run));
  const ResolvedGuidanceContext context =
      TRY(resolve(root, request.application_name, ide_app_path, request.build_accelerator_default_enabled));
  return sync_application_agents_guidance_resolved(context, request.dry_run);
}

// The item id is looked up first, so an unknown id fails before the project is touched or locked.
Result<ApplicationAgentsGuidanceCatalogReport> set_application_agents_guidance_enabled_for_selected_ide(
    const ApplicationAgentsGuidanceSetRequest& request, const fs::path& ide_app_path) {
  const GuidanceItemDefinition* item = TRY(guidance_item_by_id(request.item_id));
  const fs::path root = TRY(validate_project_root(request.project_root));
  const auto lock = TRY(writer_lock(root, request.dry_run));
  const ResolvedGuidanceContext context =
      TRY(resolve(root, request.application_name, ide_app_path, request.build_accelerator_default_enabled));
  return set_application_agents_guidance_enabled_resolved(context, *item, request.enabled, request.dry_run);
}

// Takes no lock and ignores the request's `dry_run`. An absent file is treated as empty text, so
// the items are still listed, with `file_exists` telling the difference.
Result<ApplicationAgentsGuidanceCatalogReport> inspect_application_agents_guidance_for_selected_ide(
    const ApplicationAgentsGuidanceRequest& request, const fs::path& ide_app_path) {
  const fs::path root = TRY(validate_project_root(request.project_root));
  const ResolvedGuidanceContext context =
      TRY(resolve(root, request.application_name, ide_app_path, request.build_accelerator_default_enabled));
  TRY(validate_agents_md_path(context.project_root, context.agents_path));
  const std::optional<std::string> original = TRY(read_agents_file(context.agents_path));
  const std::string_view text = original ? std::string_view(*original) : std::string_view();
  TRY(validate_managed_guidance_layout(text, context.agents_path));
  ApplicationAgentsGuidanceCatalogReport report = catalog_report(context);
  report.file_exists = original.has_value();
  report.items = TRY(catalog_items(context, text));
  report.message = "AGENTS guidance inspected";
  return report;
}

Result<GuidanceItemState> inspect_build_accelerator_guidance_state_for_selected_ide(const fs::path& project_root,
                                                                                     std::string_view application_name,
                                                                                     const fs::path& ide_app_path) {
  const fs::path root = TRY(validate_project_root(project_root));
  // The flag passed as true has no effect on the answer: it is only stored in the context, and
  // neither the rendered block nor this function depends on it.
  const ResolvedGuidanceContext context = TRY(resolve(root, application_name, ide_app_path, true));
  TRY(validate_agents_md_path(context.project_root, context.agents_path));
  const std::optional<std::string> original = TRY(read_agents_file(context.agents_path));
  if (!original) return GuidanceItemState::Missing;
  TRY(validate_managed_guidance_layout(*original, context.agents_path));
  const GuidanceItemDefinition& item = build_accelerator_item();
  const GuidanceItemState state = TRY(guidance_item_state(*original, item, context.agents_path));
  if (state != GuidanceItemState::Enabled) return state;
  const std::optional<ByteRange> region = TRY(managed_block_range(*original, item, context.agents_path));
  const std::string_view bytes = std::string_view(*original).substr(region->start, region->end - region->start);
  // The comparison is byte for byte. The block is built from the executable, the root, the
  // Application name and the IDE path, so a change in one of them that alters the rendered text
  // turns Enabled into Missing.
  return bytes == context.block(item) ? GuidanceItemState::Enabled : GuidanceItemState::Missing;
}

// An unresolved Java runtime leaves out the whole `java_runtime` key, and inside it each unknown
// detail is left out too.
std::string report_json(const ApplicationAgentsGuidanceReport& report, bool pretty) {
  json::OrderedJson out;
  out["schema_version"] = report.schema_version;
  out["dry_run"] = report.dry_run;
  out["project_root"] = report.project_root;
  out["application_name"] = report.application_name;
  out["application_xml"] = report.application_xml;
  out["agents_path"] = report.agents_path;
  // Created as an object so that a project without ports yields `{}` and not null.
  json::OrderedJson ports = json::OrderedJson::object();
  for (const auto& [name, port] : report.ports) ports[name] = port;
  out["ports"] = std::move(ports);
  if (report.java_runtime) {
    json::OrderedJson runtime;
    runtime["source"] = report.java_runtime->source;
    put_optional(runtime, "requested_name", report.java_runtime->requested_name);
    put_optional(runtime, "version", report.java_runtime->version);
    put_optional(runtime, "feature_version", report.java_runtime->feature_version);
    put_optional(runtime, "source_file", report.java_runtime->source_file);
    out["java_runtime"] = std::move(runtime);
  }
  out["changed"] = report.changed;
  out["created_file"] = report.created_file;
  out["message"] = report.message;
  return dump(out, pretty);
}

std::string report_json(const ApplicationAgentsGuidanceCatalogReport& report, bool pretty) {
  json::OrderedJson out;
  out["schema_version"] = report.schema_version;
  out["dry_run"] = report.dry_run;
  out["changed"] = report.changed;
  out["project_root"] = report.project_root;
  out["application_name"] = report.application_name;
  out["agents_path"] = report.agents_path;
  out["file_exists"] = report.file_exists;
  // Created as an array so that an empty list yields `[]` and not null.
  json::OrderedJson items = json::OrderedJson::array();
  for (const auto& item : report.items) {
    json::OrderedJson entry;
    entry["id"] = item.id;
    entry["title"] = item.title;
    entry["category"] = item.category;
    entry["summary"] = item.summary;
    entry["content"] = item.content;
    entry["enabled"] = item.enabled;
    entry["state"] = std::string(state_name(item.state));
    entry["can_toggle"] = item.can_toggle;
    items.push_back(std::move(entry));
  }
  out["items"] = std::move(items);
  out["message"] = report.message;
  return dump(out, pretty);
}

}  // namespace velmora::application_agents_guidance
