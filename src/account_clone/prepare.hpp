#pragma once
// The source side of an account clone: a project (optionally with its local database) becomes a
// checked archive, encrypted with age to the target device's key, with a manifest signed by this
// device that binds the payload to the clone request and both devices and names nothing the
// encryption hides. clone-v2 keeps "clone.age" in a private staging directory retained for the
// app's upload; clone-v1 returns the ciphertext inline (at most 8 MiB). Either writes progress
// lines and ends at the cancel marker with nothing of its own left behind.

#include "account_clone/clone_records.hpp"
#include "error/result.hpp"
#include "project_database_transfer/implementation/docker_cli.hpp"

namespace velmora::transfer {

Result<ClonePreparedPayload> prepare_clone_payload(PrepareClonePayloadRequest request);
Result<ClonePreparedFilePayload> prepare_clone_file_payload(PrepareClonePayloadRequest request);

// The same through a given Docker client (the SQL Server databases' path).
Result<ClonePreparedPayload> prepare_clone_payload(PrepareClonePayloadRequest request,
                                                   project_database_transfer::implementation::DockerCli& docker);
Result<ClonePreparedFilePayload> prepare_clone_file_payload(PrepareClonePayloadRequest request,
                                                            project_database_transfer::implementation::DockerCli& docker);

}  // namespace velmora::transfer
