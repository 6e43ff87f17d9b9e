/*
 * Turns each step of cloning one device to another into an HTTP request, sends it through the
 * caller's AccountClient and checks the answer. The make functions only assemble requests; the
 * call functions run them, listing the access token among the call's secrets, and decode JSON or,
 * for chunks and dismissal, inspect the raw reply. In a chunked transfer the source initializes or
 * resumes, uploads chunks by index and finalizes, while the target fetches the ready metadata and
 * then downloads chunks. The metadata record ties these steps together, so it is validated on
 * arrival and again before each use. Nothing is remembered between calls: the record, the chunk
 * files and the stop token are all the caller's.
 */
#include "account_devices/account_clone_endpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/result.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac::AccountCloneEndpoints {

using Kind = AccountClientError::Kind;
using Metadata = AccountDeviceCloneChunkedTransferMetadata;

namespace {

// Returns the wider AccountCallError, so the value can go straight into std::unexpected next to
// encoding errors, which travel in the same results.
AccountCallError failure(Kind kind) { return AccountClientError(kind); }

// Gives a request its JSON body. The encoded text arrives as a result of its own, so a body that
// cannot be encoded yields an error and no half-built request.
AccountResult<AccountHTTPRequest> withText(AccountHTTPRequest request, account_clone_json::Encoded text) {
  if (!text) return std::unexpected(AccountEncodingError{text.error()});
  request.setHeader("content-type", "application/json");
  request.body = std::move(*text);
  return request;
}

// The suffix brings its own leading slash: id "42" with "/accept" gives cloneRequestsPath followed
// by "/42/accept", and no suffix gives the path of the request itself.
std::string requestPath(std::string_view id, std::string_view suffix = {}) {
  return std::string(cloneRequestsPath) + "/" + std::string(id) + std::string(suffix);
}

// Both ids come from the metadata, so a chunk call cannot mix one clone request with another's
// upload. A suffix of "/chunks/3" ends the path in the upload id followed by "/chunks/3".
std::string uploadPath(const Metadata& metadata, std::string_view suffix) {
  return requestPath(metadata.cloneRequestID, "/transfer/chunked/" + metadata.uploadID + std::string(suffix));
}

AccountClient::Execution secretsOf(std::vector<std::string> secrets) { return {.secrets = std::move(secrets)}; }

// Accepts the build result rather than a request, so calls with a body can nest their make
// function directly. T is deduced from the decode function, which therefore fixes the result type
// of the call.
template <class T>
AccountResult<T> send(const AccountClient& client, const AccountResult<AccountHTTPRequest>& built,
                      Decoded<T> (*decode)(const json::Value&), std::vector<std::string> secrets,
                      std::stop_token stop) {
  // An encoding failure is returned here, before the client is asked to send anything.
  if (!built) return std::unexpected(built.error());
  return client.perform(*built, decode, secretsOf(std::move(secrets)), stop);
}

// Accepts the 64 lower-case hex digits of a SHA-256 (32 bytes, two digits each). Upper case is
// refused because digests are compared as plain strings, where "AB" and "ab" would differ.
bool isHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Accepting, rejecting and cancelling share one body type and differ only in the suffix, so the
// three make functions all come through here.
AccountResult<AccountHTTPRequest> decision(const AccountClient& client, std::string_view id, std::string_view suffix,
                                           const AccountDeviceCloneRequestDecisionRequest& body,
                                           std::string_view accessToken) {
  return withText(client.authorizedRequest("POST", requestPath(id, suffix), accessToken), account_clone_json::text(body));
}

// The descriptor of a regular file at `path`, never through a final symbolic link.
class Descriptor {
 public:
  // Takes ownership of the number, including the -1 of a failed open, so the result of ::open can
  // be wrapped directly and tested afterwards.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);  // a failed close changes nothing for the caller
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // elsewhere in the meantime.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Asks the open descriptor and not the path, so the answer is about the file that will really be
  // read or written. A failed open also gives false, which lets callers test both with one call.
  bool regular() const {
    struct stat status{};
    return fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
  }

 private:
  int fd_;
};

// Shared by upload and download. Once it succeeds, the chunk length is known to be within
// maximumChunkSizeBytes, which bounds both the read buffer and the reply limit.
AccountResult<AccountDeviceCloneByteRange> chunkRange(const Metadata& metadata, std::int64_t index) {
  const auto range = metadata.byteRange(index);
  if (!range || range->size() > Metadata::maximumChunkSizeBytes) return std::unexpected(failure(Kind::invalidChunkMetadata));
  return *range;
}

// Compares what stays fixed for the life of an upload: ids, ciphertext digest, total size and
// chunk size. Status and received counts are left out because they move on as chunks arrive;
// isComplete looks at those.
bool sameUpload(const Metadata& answer, const Metadata& asked) {
  return answer.cloneRequestID == asked.cloneRequestID && answer.uploadID == asked.uploadID &&
         answer.sourceDeviceID == asked.sourceDeviceID && answer.targetDeviceID == asked.targetDeviceID &&
         answer.ciphertextSHA256 == asked.ciphertextSHA256 && answer.sizeBytes == asked.sizeBytes &&
         answer.chunkSizeBytes == asked.chunkSizeBytes;
}

// The status alone is not enough: a record marked ready with 3 of 4 chunks received is not
// complete.
bool isComplete(const Metadata& m) {
  return m.status == AccountDeviceCloneChunkedTransferStatus::ready && m.receivedSizeBytes == m.sizeBytes &&
         m.receivedChunkCount == m.chunkCount;
}

// The metadata answer after the call's own echo check and the whole-record check.
AccountResult<AccountDeviceCloneChunkedTransferMetadataResponse> checked(
    AccountResult<AccountDeviceCloneChunkedTransferMetadataResponse> answer, bool echoes) {
  // An error from the call passes through unchanged, so callers still see the original cause and
  // not a metadata failure.
  if (!answer) return answer;
  // A record can be consistent in itself and still describe another upload. Only the caller knows
  // what was asked, so it supplies this verdict; validateChunkMetadata sees one record and cannot
  // tell.
  if (!echoes) return std::unexpected(failure(Kind::invalidChunkMetadata));
  TRY(validateChunkMetadata(answer->payload));
  return answer;
}

// A missing header gives empty text, which matches no expected type, so callers need no separate
// null test.
std::string mediaType(const std::string* contentType) {
  if (contentType == nullptr) return {};
  const std::string_view value = *contentType;
  // Parameters are dropped and case is ignored: "Application/Octet-Stream; x=1" becomes
  // "application/octet-stream". Without a semicolon, find returns npos and substr keeps the whole
  // value.
  return text::ascii_lower(text::trim(value.substr(0, value.find(';'))));
}

}  // namespace

// ---- Clone requests.

AccountResult<AccountHTTPRequest> makeCreateCloneRequestURLRequest(const AccountClient& client,
                                                                   const AccountDeviceCloneRequestCreateRequest& body,
                                                                   std::string_view accessToken) {
  return withText(client.authorizedRequest("POST", cloneRequestsPath, accessToken), account_clone_json::text(body));
}

AccountResult<AccountHTTPRequest> makeAcceptCloneRequestURLRequest(const AccountClient& client, std::string_view id,
                                                                   const AccountDeviceCloneRequestDecisionRequest& body,
                                                                   std::string_view accessToken) {
  return decision(client, id, "/accept", body, accessToken);
}

AccountResult<AccountHTTPRequest> makeRejectCloneRequestURLRequest(const AccountClient& client, std::string_view id,
                                                                   const AccountDeviceCloneRequestDecisionRequest& body,
                                                                   std::string_view accessToken) {
  return decision(client, id, "/reject", body, accessToken);
}

AccountResult<AccountHTTPRequest> makeCancelCloneRequestURLRequest(const AccountClient& client, std::string_view id,
                                                                   const AccountDeviceCloneRequestDecisionRequest& body,
                                                                   std::string_view accessToken) {
  return decision(client, id, "/cancel", body, accessToken);
}

// With no body to encode, building cannot fail, so this returns a plain request and not a result.
AccountHTTPRequest makeDismissCloneRequestURLRequest(const AccountClient& client, std::string_view id,
                                                     std::string_view accessToken) {
  return client.authorizedRequest("DELETE", requestPath(id), accessToken);
}

AccountResult<AccountHTTPRequest> makeCloneDatabaseTransferStatusURLRequest(
    const AccountClient& client, std::string_view id, const AccountDeviceCloneDatabaseTransferStatusRequest& body,
    std::string_view accessToken) {
  return withText(client.authorizedRequest("POST", requestPath(id, "/database-transfer/status"), accessToken),
                  account_clone_json::text(body));
}

AccountResult<AccountDeviceCloneRequestEnvelope> createCloneRequest(
    const AccountClient& client, std::string_view requestedByDeviceID, std::string_view sourceDeviceID,
    std::string_view targetDeviceID, std::string_view sourceIDEInstanceID, bool databaseTransferRequested,
    std::string_view accessToken, std::stop_token stop) {
  // The members are filled by position and the first four are all strings, so swapping two ids
  // would still compile. Keep this order in step with the struct.
  const AccountDeviceCloneRequestCreateRequest body{std::string(requestedByDeviceID), std::string(sourceDeviceID),
                                                    std::string(targetDeviceID), std::string(sourceIDEInstanceID),
                                                    databaseTransferRequested};
  // The token is copied into an owned string because the secrets list holds strings, while the
  // parameter is only a view.
  return send(client, makeCreateCloneRequestURLRequest(client, body, accessToken),
              AccountDeviceCloneRequestEnvelope::decode, {std::string(accessToken)}, stop);
}

AccountResult<AccountDeviceCloneRequestListResponse> listCloneRequests(const AccountClient& client,
                                                                       std::string_view accessToken,
                                                                       std::stop_token stop) {
  return client.perform(client.authorizedRequest("GET", cloneRequestsPath, accessToken),
                        AccountDeviceCloneRequestListResponse::decode, secretsOf({std::string(accessToken)}), stop);
}

AccountResult<AccountDeviceCloneRequestListResponse> pendingCloneRequests(const AccountClient& client,
                                                                          std::string_view deviceID,
                                                                          std::string_view accessToken,
                                                                          std::stop_token stop) {
  // "/pending" stands where other calls put a request id. The device id goes along as a named
  // parameter, as a GET here has no body.
  const auto request = client.authorizedRequest("GET", std::string(cloneRequestsPath) + "/pending", accessToken,
                                                {{"device_id", std::string(deviceID)}});
  return client.perform(request, AccountDeviceCloneRequestListResponse::decode, secretsOf({std::string(accessToken)}),
                        stop);
}

AccountResult<AccountDeviceCloneRequestEnvelope> getCloneRequest(const AccountClient& client, std::string_view id,
                                                                 std::string_view accessToken, std::stop_token stop) {
  return client.perform(client.authorizedRequest("GET", requestPath(id), accessToken),
                        AccountDeviceCloneRequestEnvelope::decode, secretsOf({std::string(accessToken)}), stop);
}

AccountResult<AccountDeviceCloneRequestEnvelope> acceptCloneRequest(const AccountClient& client, std::string_view id,
                                                                    std::string_view deviceID,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop) {
  // The braces build the decision body with the device id alone. Unlike rejecting and cancelling,
  // accepting offers no message to its caller.
  return send(client, makeAcceptCloneRequestURLRequest(client, id, {std::string(deviceID)}, accessToken),
              AccountDeviceCloneRequestEnvelope::decode, {std::string(accessToken)}, stop);
}

AccountResult<AccountDeviceCloneRequestEnvelope> rejectCloneRequest(const AccountClient& client, std::string_view id,
                                                                    std::string_view deviceID,
                                                                    const std::optional<std::string>& message,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop) {
  // The optional message is handed on as it is, so the caller's choice between no message and an
  // empty one survives into the body.
  return send(client, makeRejectCloneRequestURLRequest(client, id, {std::string(deviceID), message}, accessToken),
              AccountDeviceCloneRequestEnvelope::decode, {std::string(accessToken)}, stop);
}

AccountResult<AccountDeviceCloneRequestEnvelope> cancelCloneRequest(const AccountClient& client, std::string_view id,
                                                                    std::string_view deviceID,
                                                                    const std::optional<std::string>& message,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop) {
  return send(client, makeCancelCloneRequestURLRequest(client, id, {std::string(deviceID), message}, accessToken),
              AccountDeviceCloneRequestEnvelope::decode, {std::string(accessToken)}, stop);
}

AccountResult<std::monostate> dismissCloneRequest(const AccountClient& client, std::string_view id,
                                                  std::string_view accessToken, std::stop_token stop) {
  // Uses performRaw because a successful dismissal carries nothing to decode; the status is the
  // whole answer.
  const auto reply =
      TRY(client.performRaw(makeDismissCloneRequestURLRequest(client, id, accessToken), {std::string(accessToken)},
                            false, stop));
  // Only 204 counts as dismissed. A reply that gets this far with another status, even 200,
  // becomes invalidServerResponse.
  if (reply.response.status != 204) return std::unexpected(failure(Kind::invalidServerResponse));
  return std::monostate{};
}

AccountResult<AccountDeviceCloneRequestEnvelope> updateCloneDatabaseTransferStatus(
    const AccountClient& client, std::string_view id, std::string_view deviceID,
    AccountDeviceDatabaseTransferStatus status, const std::optional<std::string>& message,
    std::string_view accessToken, std::stop_token stop) {
  // Device id, status and message all travel in the body; the path names only the clone request.
  return send(client,
              makeCloneDatabaseTransferStatusURLRequest(client, id, {std::string(deviceID), status, message}, accessToken),
              AccountDeviceCloneRequestEnvelope::decode, {std::string(accessToken)}, stop);
}

// ---- The transfer's lifecycle.

AccountResult<AccountHTTPRequest> makeStartCloneTransferURLRequest(const AccountClient& client, std::string_view id,
                                                                   const AccountDeviceCloneTransferDeviceRequest& body,
                                                                   std::string_view accessToken) {
  // Start and complete take the same body, which names just the acting device. Failing has its own
  // body type because it can also carry a message.
  return withText(client.authorizedRequest("POST", requestPath(id, "/transfer/start"), accessToken),
                  account_clone_json::text(body));
}

AccountResult<AccountHTTPRequest> makeCompleteCloneTransferURLRequest(
    const AccountClient& client, std::string_view id, const AccountDeviceCloneTransferDeviceRequest& body,
    std::string_view accessToken) {
  return withText(client.authorizedRequest("POST", requestPath(id, "/transfer/complete"), accessToken),
                  account_clone_json::text(body));
}

AccountResult<AccountHTTPRequest> makeFailCloneTransferURLRequest(const AccountClient& client, std::string_view id,
                                                                  const AccountDeviceCloneTransferFailRequest& body,
                                                                  std::string_view accessToken) {
  return withText(client.authorizedRequest("POST", requestPath(id, "/transfer/fail"), accessToken),
                  account_clone_json::text(body));
}

AccountResult<AccountDeviceCloneRequestEnvelope> startCloneTransfer(const AccountClient& client, std::string_view id,
                                                                    std::string_view deviceID,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop) {
  return send(client, makeStartCloneTransferURLRequest(client, id, {std::string(deviceID)}, accessToken),
              AccountDeviceCloneRequestEnvelope::decode, {std::string(accessToken)}, stop);
}

AccountResult<AccountDeviceCloneRequestEnvelope> completeCloneTransfer(const AccountClient& client,
                                                                       std::string_view id, std::string_view deviceID,
                                                                       std::string_view accessToken,
                                                                       std::stop_token stop) {
  return send(client, makeCompleteCloneTransferURLRequest(client, id, {std::string(deviceID)}, accessToken),
              AccountDeviceCloneRequestEnvelope::decode, {std::string(accessToken)}, stop);
}

AccountResult<AccountDeviceCloneRequestEnvelope> failCloneTransfer(const AccountClient& client, std::string_view id,
                                                                   std::string_view deviceID,
                                                                   const std::optional<std::string>& message,
                                                                   std::string_view accessToken,
                                                                   std::stop_token stop) {
  return send(client, makeFailCloneTransferURLRequest(client, id, {std::string(deviceID), message}, accessToken),
              AccountDeviceCloneRequestEnvelope::decode, {std::string(accessToken)}, stop);
}

// ---- The chunked transfer.

AccountResult<std::monostate> validateChunkMetadata(const Metadata& m) {
  // Every broken rule gives the same invalidChunkMetadata, so callers learn that the record is
  // unusable but not which field was at fault.
  const auto invalid = [] { return std::unexpected(failure(Kind::invalidChunkMetadata)); };
  const auto& p = m.manifest.signedPayload;
  // The signed payload comes in two exclusive forms. Without a privateMetadataVersion, it must
  // show the project name, archive name and plaintext digest. With one, the version must be 2 and
  // none of the descriptive fields may be present, nor the record's own plaintextSHA256. So
  // version 2 with a projectName is refused, and so is version 3 without one.
  if (!p.privateMetadataVersion) {
    if (!p.projectName || p.projectName->empty() || !p.archiveName || p.archiveName->empty() || !p.plaintextSHA256 ||
        !isHexDigest(*p.plaintextSHA256))
      return invalid();
  } else if (*p.privateMetadataVersion != 2 || m.plaintextSHA256 || p.projectName || p.archiveName ||
             p.plaintextSHA256 || p.sourceIDEInstanceID || p.databaseArtifact) {
    return invalid();
  }
  // These rules hold for both forms. The record's plaintextSHA256 may be absent, but if present it
  // must be a proper digest; the version 2 form has already ruled it out above.
  if (m.cloneRequestID.empty() || !canonicalLowercaseUUID(m.uploadID) || m.sourceDeviceID.empty() ||
      m.targetDeviceID.empty() || !isHexDigest(m.ciphertextSHA256) ||
      (m.plaintextSHA256 && !isHexDigest(*m.plaintextSHA256)) || m.manifestSignature.empty())
    return invalid();
  // Progress may equal the totals but not pass them. Asking for the range of chunk 0 also refuses
  // a record from which not even a first chunk can be derived.
  if (m.receivedSizeBytes > m.sizeBytes || m.receivedChunkCount > m.chunkCount || !m.byteRange(0)) return invalid();
  // Ready promises that everything has arrived, so 3 of 4 chunks with this status is a
  // contradiction. The reverse is allowed: 4 of 4 while still uploading is the state just before
  // finalizing.
  if (m.status == AccountDeviceCloneChunkedTransferStatus::ready &&
      (m.receivedSizeBytes != m.sizeBytes || m.receivedChunkCount != m.chunkCount))
    return invalid();
  return std::monostate{};
}

AccountResult<AccountHTTPRequest> makeInitializeOrResumeCloneTransferURLRequest(
    const AccountClient& client, std::string_view cloneRequestID,
    const AccountDeviceCloneChunkedTransferInitRequest& request, std::string_view accessToken) {
  // The path stops at "/chunked" because the upload id is part of the request record, unlike in
  // the later calls, which put it in the path.
  return withText(client.authorizedRequest("POST", requestPath(cloneRequestID, "/transfer/chunked"), accessToken),
                  account_clone_json::text(request));
}

AccountResult<AccountHTTPRequest> makeFinalizeCloneTransferUploadURLRequest(
    const AccountClient& client, std::string_view cloneRequestID, std::string_view uploadID,
    const AccountDeviceCloneChunkedTransferFinalizeRequest& request, std::string_view accessToken) {
  // Built from bare ids and not through uploadPath, since this function is given no metadata
  // record.
  const auto path = requestPath(cloneRequestID, "/transfer/chunked/" + std::string(uploadID) + "/finalize");
  return withText(client.authorizedRequest("POST", path, accessToken), account_clone_json::text(request));
}

AccountHTTPRequest makeFetchReadyCloneTransferMetadataURLRequest(const AccountClient& client,
                                                                 std::string_view cloneRequestID,
                                                                 std::string_view deviceID,
                                                                 std::string_view accessToken) {
  // Same path as initialize or resume; the method decides which of the two is meant. The device id
  // is the receiving one, as the answer is later compared with its targetDeviceID.
  return client.authorizedRequest("GET", requestPath(cloneRequestID, "/transfer/chunked"), accessToken,
                                  {{"device_id", std::string(deviceID)}});
}

AccountResult<AccountDeviceCloneChunkedTransferMetadataResponse> initializeOrResumeCloneTransfer(
    const AccountClient& client, std::string_view cloneRequestID,
    const AccountDeviceCloneChunkedTransferInitRequest& request, std::string_view accessToken, std::stop_token stop) {
  // The body carries the manifest signatures, so they are listed as secrets together with the
  // token.
  auto answer = send(client, makeInitializeOrResumeCloneTransferURLRequest(client, cloneRequestID, request, accessToken),
                     AccountDeviceCloneChunkedTransferMetadataResponse::decode,
                     {std::string(accessToken), request.manifestSignature, request.manifest.signatureHex}, stop);
  // Must come before the payload is touched: reading through a result that holds an error is
  // undefined behaviour.
  if (!answer) return answer;
  // A reference into answer, which is moved from at the end. All comparisons are therefore settled
  // into a bool first, and m must not be read after the move.
  const Metadata& m = answer->payload;
  // Status and received counts are not compared, because a resumed upload may rightly come back
  // with some chunks already in place.
  const bool echoes = m.cloneRequestID == cloneRequestID && m.uploadID == request.uploadID &&
                      m.sourceDeviceID == request.deviceID && m.payloadVersion == request.payloadVersion &&
                      m.ciphertextSHA256 == request.ciphertextSHA256 && m.sizeBytes == request.sizeBytes &&
                      m.chunkSizeBytes == request.chunkSizeBytes;
  return checked(std::move(answer), echoes);
}

AccountResult<AccountDeviceCloneChunkTransferReceipt> uploadCloneTransferChunk(
    const AccountClient& client, const Metadata& metadata, std::int64_t index, const std::filesystem::path& sourceFile,
    std::string_view accessToken, std::stop_token stop) {
  // Chunks are accepted only while the upload is open. A ready record is turned away before the
  // file is read or a request is sent.
  if (metadata.status != AccountDeviceCloneChunkedTransferStatus::uploading)
    return std::unexpected(failure(Kind::invalidChunkMetadata));
  TRY(validateChunkMetadata(metadata));
  // The range is settled before the file is opened, so a bad index is reported as invalid metadata
  // and not as a read failure.
  const auto range = TRY(chunkRange(metadata, index));
  // The whole chunk is held in memory. The total size goes along so that readChunk can refuse a
  // file that is not the one the metadata describes.
  std::string bytes = TRY(readChunk(sourceFile, metadata.sizeBytes, range));
  // Computed once from the bytes in memory and used for the header, the request and the receipt,
  // so all three describe exactly what is sent even if the file changes afterwards.
  const std::string digest = AccountClient::sha256Hex(bytes);
  AccountHTTPRequest request =
      client.authorizedRequest("PUT", uploadPath(metadata, "/chunks/" + std::to_string(index)), accessToken);
  request.timeout = chunkTimeout;
  request.setHeader("content-type", "application/octet-stream");
  // The sending side identifies itself with a header here, whereas a download passes the target
  // device as a request parameter.
  request.setHeader("x-device-id", metadata.sourceDeviceID);
  request.setHeader("x-chunk-sha256", digest);
  request.bodySHA256 = digest;
  request.setHeader("content-length", std::to_string(bytes.size()));
  // Taken before the move below, since a moved-from string has no dependable size and the receipt
  // still needs the count.
  const std::uint64_t count = bytes.size();
  request.body = std::move(bytes);
  const auto reply = TRY(client.performRaw(request, {std::string(accessToken)}, false, stop));
  // As with dismissal, 204 is the only success, so a receipt is issued only for a chunk the server
  // has acknowledged.
  if (reply.response.status != 204) return std::unexpected(failure(Kind::invalidServerResponse));
  // The receipt records the chunk's index, its starting offset in the file, its length and its
  // digest.
  return AccountDeviceCloneChunkTransferReceipt{index, range.lowerBound, count, digest};
}

AccountResult<AccountDeviceCloneChunkedTransferMetadataResponse> finalizeCloneTransferUpload(
    const AccountClient& client, const Metadata& metadata, std::string_view accessToken, std::stop_token stop) {
  // Checks consistency only, not status or progress: the caller's record may date from before the
  // chunks were sent, so whether all arrived is judged from the answer.
  TRY(validateChunkMetadata(metadata));
  auto answer = send(client,
                     makeFinalizeCloneTransferUploadURLRequest(client, metadata.cloneRequestID, metadata.uploadID,
                                                               {metadata.sourceDeviceID}, accessToken),
                     AccountDeviceCloneChunkedTransferMetadataResponse::decode, {std::string(accessToken)}, stop);
  if (!answer) return answer;
  // The answer must concern the same upload and be complete. A reply that still says uploading
  // fails as invalidChunkMetadata, even if every id matches.
  const bool echoes = sameUpload(answer->payload, metadata) && isComplete(answer->payload);
  return checked(std::move(answer), echoes);
}

AccountResult<AccountDeviceCloneChunkedTransferMetadataResponse> fetchReadyCloneTransferMetadata(
    const AccountClient& client, std::string_view cloneRequestID, std::string_view deviceID,
    std::string_view accessToken, std::stop_token stop) {
  auto answer = client.perform(makeFetchReadyCloneTransferMetadataURLRequest(client, cloneRequestID, deviceID, accessToken),
                               AccountDeviceCloneChunkedTransferMetadataResponse::decode,
                               secretsOf({std::string(accessToken)}), stop);
  if (!answer) return answer;
  const Metadata& m = answer->payload;
  // There is no earlier record to compare with, so only the two ids asked for are checked. A
  // transfer that is not yet complete comes back as an error, not as a record showing its
  // progress.
  const bool echoes = m.cloneRequestID == cloneRequestID && m.targetDeviceID == deviceID && isComplete(m);
  return checked(std::move(answer), echoes);
}

AccountResult<AccountDeviceCloneChunkTransferReceipt> downloadCloneTransferChunk(
    const AccountClient& client, const Metadata& metadata, std::int64_t index,
    const std::filesystem::path& destinationFile, std::string_view accessToken, std::stop_token stop) {
  // The mirror of the upload rule: chunks are fetched only from a finished transfer, and an
  // unfinished record fails without any request.
  if (metadata.status != AccountDeviceCloneChunkedTransferStatus::ready)
    return std::unexpected(failure(Kind::invalidChunkMetadata));
  TRY(validateChunkMetadata(metadata));
  const auto range = TRY(chunkRange(metadata, index));
  AccountHTTPRequest request = client.authorizedRequest(
      "GET", uploadPath(metadata, "/chunks/" + std::to_string(index)), accessToken,
      {{"device_id", metadata.targetDeviceID}});
  request.timeout = chunkTimeout;
  request.setHeader("accept", "application/octet-stream");
  // One byte over the chunk still reads, so a long body is told apart as a size mismatch.
  request.responseBodyLimit = range.size() + 1;
  // The checks that follow run in order: media type, digest header, length, digest. The file is
  // touched only when all of them pass.
  const auto reply = TRY(client.performRaw(request, {std::string(accessToken)}, false, stop));
  // Parameters after the media type are tolerated, but a missing header is not, as it turns into
  // empty text.
  if (mediaType(reply.response.header("content-type")) != "application/octet-stream")
    return std::unexpected(failure(Kind::invalidServerResponse));
  const std::string* expected = reply.response.header("x-chunk-sha256");
  // The digest header is required. A missing or malformed one fails the call and does not merely
  // skip the comparison below.
  if (expected == nullptr || !isHexDigest(*expected)) return std::unexpected(failure(Kind::invalidServerResponse));
  // For a 1000-byte chunk the reply limit is 1001, so a body of 1001 bytes is reported here with
  // both sizes. Testing the length before hashing keeps a short or long body from showing up as a
  // digest mismatch.
  if (reply.body.size() != range.size())
    return std::unexpected(AccountClientError::chunkSizeMismatch(range.size(), reply.body.size()));
  const std::string digest = AccountClient::sha256Hex(reply.body);
  // This covers the one chunk just received, not the assembled file.
  if (digest != *expected) return std::unexpected(failure(Kind::chunkDigestMismatch));
  // Writing comes last, so a refused chunk leaves the destination as it was. The range's lower
  // bound places the chunk at the same offset it had in the source file.
  TRY(writeChunk(reply.body, destinationFile, range.lowerBound));
  return AccountDeviceCloneChunkTransferReceipt{index, range.lowerBound, reply.body.size(), digest};
}

// Returns exactly range.size() bytes or an error, not a shorter chunk. The upper bound is
// exclusive: 100 to 110 means ten bytes, the last one at offset 109.
AccountResult<std::string> readChunk(const std::filesystem::path& file, std::uint64_t expectedFileSize,
                                     const AccountDeviceCloneByteRange& range) {
  const auto unreadable = [] { return std::unexpected(failure(Kind::chunkFileReadFailed)); };
  // A relative path would depend on the process's working directory, so it is refused.
  if (!file.is_absolute()) return unreadable();
  // A bad range is the record's fault and not the file's, hence the different error. Empty or
  // reversed bounds are ruled out first, so size() is asked only of a proper range, and the upper
  // limit caps the buffer allocated below.
  if (range.upperBound <= range.lowerBound || range.size() > Metadata::maximumChunkSizeBytes)
    return std::unexpected(failure(Kind::invalidChunkMetadata));
  struct stat status{};
  // lstat does not follow a final symbolic link, so a link fails the regular-file test even when
  // it points to an ordinary file.
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return unreadable();
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // The entire file must have the size the metadata states, whichever chunk is wanted. With 1000
  // expected and 999 found, no chunk is read, not even one that lies wholly within the first 999
  // bytes.
  if (size != expectedFileSize) return std::unexpected(AccountClientError::sourceFileSizeMismatch(expectedFileSize, size));
  // The path may change between lstat and open, so O_NOFOLLOW refuses a link again and regular()
  // repeats the type test on the file actually opened.
  const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.regular()) return unreadable();
  std::string bytes(range.size(), '\0');
  std::size_t done = 0;
  // pread may return less than asked. For the range 100 to 110, a first read of 6 bytes leaves 4
  // to read from offset 106.
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(range.lowerBound + done));
    // A signal interrupted the call before any data was read; done is unchanged, so the same read
    // is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, which happens if the file shrank after the size check. Treating it
    // as failure also keeps the loop from running forever.
    if (n <= 0) return unreadable();
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Puts one chunk at its place in the destination, creating the file if needed. Chunks may be
// written in any order; a gap left before the offset reads as zeros until it is filled.
AccountResult<std::monostate> writeChunk(std::string_view bytes, const std::filesystem::path& file,
                                         std::uint64_t offset) {
  const auto unwritable = [] { return std::unexpected(failure(Kind::chunkFileWriteFailed)); };
  if (!file.is_absolute()) return unwritable();
  struct stat status{};
  if (::lstat(file.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return unwritable();
  } else {
    // Only a missing file leads to creation; other lstat errors, such as a directory that may not
    // be searched, fail. errno is read before any further system call can overwrite it.
    if (errno != ENOENT) return unwritable();
    // O_EXCL makes creation fail if something has appeared at the path since lstat. The mode 0666
    // is narrowed by the process's umask. This descriptor closes at the end of the block, and the
    // file is opened again below.
    const Descriptor created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (created.get() < 0) return unwritable();
  }
  // New and existing files meet here and pass the same type test. Leaving out O_TRUNC matters:
  // truncating would wipe the chunks written by earlier calls.
  const Descriptor fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.regular()) return unwritable();
  std::size_t done = 0;
  // Short writes continue where the last one stopped, as in readChunk. With empty input the loop
  // does not run, and the file is still created and synced.
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as failure instead of being retried. Bytes already
    // written stay in the file, and repeating the chunk overwrites the same range.
    if (n <= 0) return unwritable();
    done += static_cast<std::size_t>(n);
  }
  // Success, and with it the download's receipt, is reported only after the system has accepted
  // the sync, since a delayed write error may first surface here.
  if (::fsync(fd.get()) != 0) return unwritable();
  return std::monostate{};
}

// ---- The single-payload form.

AccountResult<AccountHTTPRequest> makeUploadCloneTransferPayloadURLRequest(
    const AccountClient& client, std::string_view cloneRequestID,
    const AccountDeviceCloneTransferPayloadUploadRequest& payload, std::string_view accessToken) {
  // Here the payload travels whole inside a JSON body, so there are no ranges, chunk digests or
  // finalizing step as in the chunked form.
  return withText(client.authorizedRequest("PUT", requestPath(cloneRequestID, "/transfer/payload"), accessToken),
                  account_clone_json::text(payload));
}

AccountHTTPRequest makeDownloadCloneTransferPayloadURLRequest(const AccountClient& client,
                                                              std::string_view cloneRequestID,
                                                              std::string_view deviceID, std::string_view accessToken) {
  return client.authorizedRequest("GET", requestPath(cloneRequestID, "/transfer/payload"), accessToken,
                                  {{"device_id", std::string(deviceID)}});
}

AccountResult<AccountDeviceCloneTransferPayloadEnvelope> uploadCloneTransferPayload(
    const AccountClient& client, std::string_view cloneRequestID,
    const AccountDeviceCloneTransferPayloadUploadRequest& payload, std::string_view accessToken,
    std::stop_token stop) {
  // The ciphertext is itself a field of the JSON body, so it is listed as a secret along with the
  // token and both signatures.
  return send(client, makeUploadCloneTransferPayloadURLRequest(client, cloneRequestID, payload, accessToken),
              AccountDeviceCloneTransferPayloadEnvelope::decode,
              {std::string(accessToken), payload.ciphertext, payload.manifestSignature, payload.manifest.signatureHex},
              stop);
}

AccountResult<AccountDeviceCloneTransferPayloadEnvelope> downloadCloneTransferPayload(
    const AccountClient& client, std::string_view cloneRequestID, std::string_view deviceID,
    std::string_view accessToken, std::stop_token stop) {
  // As with the ready metadata, the receiving device is named as a request parameter, and the
  // token is the only secret the request carries.
  return client.perform(makeDownloadCloneTransferPayloadURLRequest(client, cloneRequestID, deviceID, accessToken),
                        AccountDeviceCloneTransferPayloadEnvelope::decode, secretsOf({std::string(accessToken)}), stop);
}

}  // namespace velmora::mac::AccountCloneEndpoints
