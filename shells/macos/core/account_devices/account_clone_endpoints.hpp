#pragma once
// The account client's clone calls: clone requests (create, list, pending, read, accept, reject,
// cancel, dismiss, database transfer status), the transfer's start, completion and failure, the
// chunked "clone-v2" transfer (open or resume an upload, send a chunk read from its exact byte
// range, finalize, fetch the finished upload, receive a chunk into its exact byte range) and the
// single-payload form. Every path needs a device proof; each call sends one request (15-second
// time-out, the chunk transfers 120 s), retries nothing and keeps no state. Every metadata answer
// is held against what was asked and checked whole before it is returned; a received chunk is
// checked for its length and digest before a byte of it is written. Files are read and written
// through descriptors that never follow a final symbolic link. Like the device calls, these sit
// beside the client because their records live above it.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account_client/account_client.hpp"
#include "account_devices/account_clone_request.hpp"
#include "account_devices/account_clone_transfer.hpp"

namespace velmora::mac::AccountCloneEndpoints {

inline constexpr std::string_view cloneRequestsPath = "/v1/account/device-clone-requests";
inline constexpr std::chrono::seconds chunkTimeout{120};

// ---- Clone requests.

AccountResult<AccountHTTPRequest> makeCreateCloneRequestURLRequest(const AccountClient& client,
                                                                   const AccountDeviceCloneRequestCreateRequest& body,
                                                                   std::string_view accessToken);
AccountResult<AccountHTTPRequest> makeAcceptCloneRequestURLRequest(const AccountClient& client, std::string_view id,
                                                                   const AccountDeviceCloneRequestDecisionRequest& body,
                                                                   std::string_view accessToken);
AccountResult<AccountHTTPRequest> makeRejectCloneRequestURLRequest(const AccountClient& client, std::string_view id,
                                                                   const AccountDeviceCloneRequestDecisionRequest& body,
                                                                   std::string_view accessToken);
AccountResult<AccountHTTPRequest> makeCancelCloneRequestURLRequest(const AccountClient& client, std::string_view id,
                                                                   const AccountDeviceCloneRequestDecisionRequest& body,
                                                                   std::string_view accessToken);
AccountHTTPRequest makeDismissCloneRequestURLRequest(const AccountClient& client, std::string_view id,
                                                     std::string_view accessToken);
AccountResult<AccountHTTPRequest> makeCloneDatabaseTransferStatusURLRequest(
    const AccountClient& client, std::string_view id, const AccountDeviceCloneDatabaseTransferStatusRequest& body,
    std::string_view accessToken);

AccountResult<AccountDeviceCloneRequestEnvelope> createCloneRequest(
    const AccountClient& client, std::string_view requestedByDeviceID, std::string_view sourceDeviceID,
    std::string_view targetDeviceID, std::string_view sourceIDEInstanceID, bool databaseTransferRequested,
    std::string_view accessToken, std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestListResponse> listCloneRequests(const AccountClient& client,
                                                                       std::string_view accessToken,
                                                                       std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestListResponse> pendingCloneRequests(const AccountClient& client,
                                                                          std::string_view deviceID,
                                                                          std::string_view accessToken,
                                                                          std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestEnvelope> getCloneRequest(const AccountClient& client, std::string_view id,
                                                                 std::string_view accessToken,
                                                                 std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestEnvelope> acceptCloneRequest(const AccountClient& client, std::string_view id,
                                                                    std::string_view deviceID,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestEnvelope> rejectCloneRequest(const AccountClient& client, std::string_view id,
                                                                    std::string_view deviceID,
                                                                    const std::optional<std::string>& message,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestEnvelope> cancelCloneRequest(const AccountClient& client, std::string_view id,
                                                                    std::string_view deviceID,
                                                                    const std::optional<std::string>& message,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop = {});
// Only 204 is success; another 2xx is an invalid response.
AccountResult<std::monostate> dismissCloneRequest(const AccountClient& client, std::string_view id,
                                                  std::string_view accessToken, std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestEnvelope> updateCloneDatabaseTransferStatus(
    const AccountClient& client, std::string_view id, std::string_view deviceID,
    AccountDeviceDatabaseTransferStatus status, const std::optional<std::string>& message,
    std::string_view accessToken, std::stop_token stop = {});

// ---- The transfer's lifecycle.

AccountResult<AccountHTTPRequest> makeStartCloneTransferURLRequest(const AccountClient& client, std::string_view id,
                                                                   const AccountDeviceCloneTransferDeviceRequest& body,
                                                                   std::string_view accessToken);
AccountResult<AccountHTTPRequest> makeCompleteCloneTransferURLRequest(
    const AccountClient& client, std::string_view id, const AccountDeviceCloneTransferDeviceRequest& body,
    std::string_view accessToken);
AccountResult<AccountHTTPRequest> makeFailCloneTransferURLRequest(const AccountClient& client, std::string_view id,
                                                                  const AccountDeviceCloneTransferFailRequest& body,
                                                                  std::string_view accessToken);
AccountResult<AccountDeviceCloneRequestEnvelope> startCloneTransfer(const AccountClient& client, std::string_view id,
                                                                    std::string_view deviceID,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestEnvelope> completeCloneTransfer(const AccountClient& client,
                                                                       std::string_view id, std::string_view deviceID,
                                                                       std::string_view accessToken,
                                                                       std::stop_token stop = {});
AccountResult<AccountDeviceCloneRequestEnvelope> failCloneTransfer(const AccountClient& client, std::string_view id,
                                                                   std::string_view deviceID,
                                                                   const std::optional<std::string>& message,
                                                                   std::string_view accessToken,
                                                                   std::stop_token stop = {});

// ---- The chunked transfer.

AccountResult<AccountHTTPRequest> makeInitializeOrResumeCloneTransferURLRequest(
    const AccountClient& client, std::string_view cloneRequestID,
    const AccountDeviceCloneChunkedTransferInitRequest& request, std::string_view accessToken);
AccountResult<AccountHTTPRequest> makeFinalizeCloneTransferUploadURLRequest(
    const AccountClient& client, std::string_view cloneRequestID, std::string_view uploadID,
    const AccountDeviceCloneChunkedTransferFinalizeRequest& request, std::string_view accessToken);
AccountHTTPRequest makeFetchReadyCloneTransferMetadataURLRequest(const AccountClient& client,
                                                                 std::string_view cloneRequestID,
                                                                 std::string_view deviceID,
                                                                 std::string_view accessToken);

// The upload the request names, new, part-received or ready; its answer must echo the request.
AccountResult<AccountDeviceCloneChunkedTransferMetadataResponse> initializeOrResumeCloneTransfer(
    const AccountClient& client, std::string_view cloneRequestID,
    const AccountDeviceCloneChunkedTransferInitRequest& request, std::string_view accessToken,
    std::stop_token stop = {});
// Sends chunk `index` of `sourceFile` (which must be a regular file of exactly the upload's size).
AccountResult<AccountDeviceCloneChunkTransferReceipt> uploadCloneTransferChunk(
    const AccountClient& client, const AccountDeviceCloneChunkedTransferMetadata& metadata, std::int64_t index,
    const std::filesystem::path& sourceFile, std::string_view accessToken, std::stop_token stop = {});
AccountResult<AccountDeviceCloneChunkedTransferMetadataResponse> finalizeCloneTransferUpload(
    const AccountClient& client, const AccountDeviceCloneChunkedTransferMetadata& metadata,
    std::string_view accessToken, std::stop_token stop = {});
// The finished upload addressed to `deviceID`; an upload still in progress is invalid metadata.
AccountResult<AccountDeviceCloneChunkedTransferMetadataResponse> fetchReadyCloneTransferMetadata(
    const AccountClient& client, std::string_view cloneRequestID, std::string_view deviceID,
    std::string_view accessToken, std::stop_token stop = {});
// Receives chunk `index` and writes it at its offset of `destinationFile` (created when missing,
// never truncated), synchronised to storage before this returns.
AccountResult<AccountDeviceCloneChunkTransferReceipt> downloadCloneTransferChunk(
    const AccountClient& client, const AccountDeviceCloneChunkedTransferMetadata& metadata, std::int64_t index,
    const std::filesystem::path& destinationFile, std::string_view accessToken, std::stop_token stop = {});

// The whole-record check every metadata answer passes (invalidChunkMetadata otherwise).
AccountResult<std::monostate> validateChunkMetadata(const AccountDeviceCloneChunkedTransferMetadata& metadata);
// The bytes of `range` of a regular file of exactly `expectedFileSize` bytes.
AccountResult<std::string> readChunk(const std::filesystem::path& file, std::uint64_t expectedFileSize,
                                     const AccountDeviceCloneByteRange& range);
AccountResult<std::monostate> writeChunk(std::string_view bytes, const std::filesystem::path& file,
                                         std::uint64_t offset);

// ---- The single-payload form ("clone-v1").

AccountResult<AccountHTTPRequest> makeUploadCloneTransferPayloadURLRequest(
    const AccountClient& client, std::string_view cloneRequestID,
    const AccountDeviceCloneTransferPayloadUploadRequest& payload, std::string_view accessToken);
AccountHTTPRequest makeDownloadCloneTransferPayloadURLRequest(const AccountClient& client,
                                                              std::string_view cloneRequestID,
                                                              std::string_view deviceID, std::string_view accessToken);
AccountResult<AccountDeviceCloneTransferPayloadEnvelope> uploadCloneTransferPayload(
    const AccountClient& client, std::string_view cloneRequestID,
    const AccountDeviceCloneTransferPayloadUploadRequest& payload, std::string_view accessToken,
    std::stop_token stop = {});
AccountResult<AccountDeviceCloneTransferPayloadEnvelope> downloadCloneTransferPayload(
    const AccountClient& client, std::string_view cloneRequestID, std::string_view deviceID,
    std::string_view accessToken, std::stop_token stop = {});

}  // namespace velmora::mac::AccountCloneEndpoints
