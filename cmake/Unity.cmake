# Unity builds: a few sources of one module directory compiled as one unit, so the headers they
# share (the standard library, nlohmann, fmt, the module's own) are read and their inline code
# compiled once per group rather than once per file. Groups stay small enough that no unit takes
# more than a few seconds longer than its largest file, and never span two directories, so a
# change to one file recompiles only its neighbours. VELMORA_UNITY=OFF compiles file by file.
option(VELMORA_UNITY "Compile a module's sources a few at a time as one unit" ON)
set(VELMORA_UNITY_FILES 4 CACHE STRING "Sources of one directory compiled as one unit")

# Sources compiled alone. The first have a file-local helper (or a using-declaration) of the same
# name as one of their neighbours': a new file that meets a neighbour's name joins this list or
# renames its helper. The others take 7 CPU-s or more on their own (the slowest calls of
# bench/build_time.sh), too many to share a unit and keep it under 15. The app's tests are the
# exception: most of each one's time goes to the headers they share (the store's, Qt's) and their
# templates, which a unit compiles once, so four of them take a few seconds more than the largest;
# only the heaviest are listed.
set(VELMORA_UNITY_ALONE
  src/platform/image_codecs.cpp
  src/platform/libzip.cpp
  src/jps_state/shutdown_marker.cpp
  src/jps_records/status_records.cpp
  src/jps_state/private_files.cpp
  src/jps_state/exclusion_lease.cpp
  src/jps_state/broker_paths.cpp
  src/jps_records/status_records.cpp
  src/jps_state/broker_fence.cpp
  src/jps_state/broker_token.cpp
  src/jps_records/build_records.cpp
  src/jps_state/fence_file.cpp
  src/build_accelerator/locks.cpp
  src/build_memory_policy/claim_recheck.cpp
  src/build_memory_policy/focused_ravuz.cpp
  src/build_memory_policy/heap_settings.cpp
  src/build_memory_tuning/profile_key.cpp
  src/build_memory_tuning/state_files.cpp
  src/commands/build/ravuz_suite.cpp
  src/database_restore/h2_target.cpp
  src/idea_gclasses_sync/sync.cpp
  src/intellij_application_launcher/direct_runtime.cpp
  src/intellij_application_launcher/runtime_classpath.cpp
  src/intellij_application_launcher/selected_module.cpp
  src/messaging/generic_claims.cpp
  src/platform/libcurl.cpp
  src/process_scan/scan_lookups.cpp
  src/project/server_memory_limit/server_memory_limit.cpp
  src/ravuz_build_authority/receipt.cpp
  src/server_log_stream/ide_console_capture.cpp
  src/server_log_stream/log_source_binding.cpp
  src/text/unicode_upper.cpp
  shells/macos/core/engine_client/ide_discovery_snapshot.cpp
  shells/macos/core/engine_client/engine_request_signing_worker.cpp
  shells/macos/core/store/store_engine_runs.cpp
  shells/macos/core/private_state/account_session_store.cpp
  shells/macos/core/private_state/login_probe_credential_store.cpp
  shells/macos/core/private_state/private_local_state.cpp
  shells/macos/core/private_state/registration_continuation_store.cpp
  tests/build_memory_admission/facade_test.cpp
  tests/build_memory_policy/claim_recheck_test.cpp
  tests/build_memory_tuning/operating_peaks_test.cpp
  tests/build_memory_tuning/state_files_test.cpp
  tests/cli/commands_database_and_sql_test.cpp
  tests/cli/commands_server_log_memory_and_monitoring_test.cpp
  tests/cli/commands_transfer_test.cpp
  tests/config/notification_secrets_test.cpp
  tests/confined_fs/read_test.cpp
  tests/confined_fs/removal_test.cpp
  tests/confined_fs/target_test.cpp
  tests/confined_fs/temporary_test.cpp
  tests/control/server_test.cpp
  tests/ide_discovery/classification_test.cpp
  tests/ide_discovery/project_logo_test.cpp
  tests/json/strict_reader_test.cpp
  tests/logs/emitted_byte_proofs_test.cpp
  tests/logs/log_discovery_test.cpp
  tests/logs/server_log_candidates_test.cpp
  tests/monitoring/spawned_server_evidence_test.cpp
  tests/monitoring/startup_authority_test.cpp
  tests/platform/shared_library_test.cpp
  tests/process_scan/server_jvm_arguments_test.cpp
  tests/process_scan/server_shutdown_test.cpp
  tests/process_scan/server_targets_test.cpp
  tests/jps_ownership/standalone_jps_ownership_test.cpp
  tests/jps_watch/buildmain_attestation_channel_test.cpp

  src/bridge/control_envelopes.cpp
  src/bridge/event_vocabulary.cpp
  src/build_accelerator/fence.cpp
  src/build_memory_admission/admission.cpp
  src/build_memory_admission/attempt.cpp
  src/build_memory_admission/managed_preparation.cpp
  src/build_memory_admission/records.cpp
  src/build_memory_admission/store.cpp
  src/build_memory_tuning/heap_floors.cpp
  src/build_memory_tuning/operating_peaks.cpp
  src/commands/build/project_build_task.cpp
  src/commands/build/supervised_build_memory.cpp
  src/commands/build/supervised_gradle.cpp
  src/fast_server_mode/project_inspection.cpp
  src/http/server.cpp
  src/ide/native_studio_probe.cpp
  src/ide_discovery/cache.cpp
  src/ide_discovery/classification.cpp
  src/ide_discovery/fast_server_mode.cpp
  src/ide_discovery/records.cpp
  src/ide_discovery/search.cpp
  src/ide_discovery/theme_apd_summary.cpp
  src/ide_runtime/portable_metadata.cpp
  src/ide_runtime/power_save.cpp
  src/ide_runtime/project_jdk.cpp
  src/ide_runtime/records.cpp
  src/jar/fast_server_mode.cpp
  src/json/parse.cpp
  src/messaging/durable_outbox.cpp
  src/messaging/server_notifications.cpp
  src/messaging/server_telegram.cpp
  src/messaging/telegram.cpp
  src/monitoring/adapter_claims.cpp
  src/monitoring/adapter_outbox.cpp
  src/monitoring/idea_build_watcher.cpp
  src/monitoring/lifecycle_admission.cpp
  src/monitoring/lifecycle_session.cpp
  src/monitoring/native_notifications.cpp
  src/monitoring/native_outbox_upgrade.cpp
  src/monitoring/notification_drain.cpp
  src/monitoring/server_ready_marker.cpp
  src/monitoring/startup_monitor.cpp
  src/process_scan/macos_observation.cpp
  src/process_scan/readiness_invalidation.cpp
  src/process_scan/readiness_stamp.cpp
  src/jps_ownership/standalone_jps_ownership.cpp
  src/ravuz_classpath_bridge/bridge.cpp
  src/server_log_stream/server_log_stream.cpp
  src/server_memory_monitor/batch.cpp
  src/server_memory_monitor/inspection.cpp
  src/server_memory_tuning/records.cpp
  tests/bridge/event_vocabulary_test.cpp
  tests/build_memory_admission/preparation_test.cpp
  tests/build_memory_admission/registry_format_test.cpp
  tests/cli/commands_application_and_build_test.cpp
  tests/cli/commands_ide_and_project_mode_test.cpp
  tests/cli/entry_test.cpp
  tests/cli/native_notifications_e2e_test.cpp
  tests/cli/scan_processes_e2e_test.cpp
  tests/commands/build/project_build_task_e2e_test.cpp
  tests/ide_discovery/cache_test.cpp
  tests/ide_discovery/fast_server_mode_test.cpp
  tests/ide_discovery/records_test.cpp
  tests/ide_discovery/search_test.cpp
  tests/ide_runtime/launch_profile_test.cpp
  tests/ide_runtime/project_jdk_test.cpp
  tests/ide_runtime/runtime_inventory_test.cpp
  tests/json/fields_test.cpp
  tests/logs/server_action_safety_test.cpp
  tests/messaging/channels_test.cpp
  tests/monitoring/idea_build_watcher_test.cpp
  tests/monitoring/server_readiness_refresh_test.cpp
  tests/monitoring/startup_monitor_test.cpp
  tests/process_scan/scan_snapshot_test.cpp
  tests/server_log_stream/server_log_stream_test.cpp
  tests/server_memory_monitor/batch_test.cpp
  tests/server_memory_monitor/commands_e2e_test.cpp
  tests/support/notification_fakes.cpp
  shells/macos/tests/core/account_endpoints_test.cpp
  shells/macos/tests/core/account_store_test.cpp
  shells/macos/tests/core/store_account_profile_test.cpp
  shells/macos/tests/core/store_build_stop_projection_test.cpp
  shells/macos/tests/core/store_device_clone_test.cpp
  shells/macos/tests/core/store_remote_lifecycle_test.cpp
  shells/macos/tests/core/store_telegram_remote_lifecycle_test.cpp
  shells/macos/tests/core/store_workspace_test.cpp
  shells/macos/tests/views/account_sign_in_end_to_end_test.cpp
  shells/macos/tests/views/devices_two_bundles_end_to_end_test.cpp
  shells/macos/tests/views/overview_page_test.cpp
  shells/macos/tests/views/profile_sheet_test.cpp
  shells/macos/tests/views/projects_page_test.cpp
  shells/macos/tests/views/shell_test.cpp
)

# velmora_unity(TARGET): groups TARGET's sources, a few of one directory at a time.
function(velmora_unity target)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  list(TRANSFORM sources PREPEND "${source_dir}/" REGEX "^[^/]")
  list(SORT sources)
  set(group 0)
  set(count 0)
  set(previous "")
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(dir ${source} DIRECTORY)
    if(NOT dir STREQUAL previous OR count EQUAL VELMORA_UNITY_FILES)
      math(EXPR group "${group} + 1")
      set(count 0)
      set(previous ${dir})
    endif()
    # A source compiled alone keeps its place, so the groups after it stay as they are.
    math(EXPR count "${count} + 1")
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(NOT relative IN_LIST VELMORA_UNITY_ALONE)
      set_property(SOURCE ${source} PROPERTY UNITY_GROUP "${target}_${group}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
