#pragma once
// The receiving side of an account clone: every check of the payload (its binding to the request
// and both devices, the expected source key and fingerprints, sizes and the ciphertext digest)
// runs before decryption; the archive is then decrypted, checked against its budget, extracted
// into a folder reserved under the destination root, finished as a clone, its database imported,
// and the folder committed only when all of that succeeded. A failure rolls the import back,
// removes the folder and the run's staging directory.

#include "account_clone/clone_records.hpp"
#include "error/result.hpp"
#include "project_database_transfer/implementation/docker_cli.hpp"

namespace velmora::transfer {

Result<ApplyClonePayloadResponse> apply_clone_payload(ApplyClonePayloadRequest request);
Result<ApplyClonePayloadResponse> apply_clone_file_payload(ApplyCloneFilePayloadRequest request);

// The same through a given Docker client (the SQL Server databases' path).
Result<ApplyClonePayloadResponse> apply_clone_payload(ApplyClonePayloadRequest request,
                                                      project_database_transfer::implementation::DockerCli& docker);
Result<ApplyClonePayloadResponse> apply_clone_file_payload(ApplyCloneFilePayloadRequest request,
                                                           project_database_transfer::implementation::DockerCli& docker);

}  // namespace velmora::transfer
