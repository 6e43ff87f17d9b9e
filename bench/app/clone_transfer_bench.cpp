// Paired timings of a clone payload (1 GiB by default) through the fake account service on loopback:
// 1. the payload's digest check before an upload (1 MiB slices read and hashed, the cancel marker
//    looked for between them) against `sha256sum` of the same file;
// 2. the chunked upload (open, every 8 MiB chunk read from its range, hashed and sent, finalize)
//    against one curl process PUTting the same chunks one after another on one connection, with
//    the same headers and proofs signed beforehand;
// 3. the download (the ready upload, every chunk received, checked for its length and digest,
//    written at its offset and synchronised) against one curl process GETting the same chunks
//    into one file; and, to show what the download's durability costs on this disk, the chunk
//    writer alone (every chunk written at its offset and synchronised, nothing received).
// Both sides talk to the same service, which stores the chunks in files, so curl's time is the
// floor of moving the bytes through it. Each pair alternates which side goes first; medians are
// printed with the load average.
//
// Run: clone_transfer_bench [rounds] [MiB]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../scratch_dir.hpp"
#include "account_client/account_http_transport.hpp"
#include "account_devices/account_clone_endpoints.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "store/device_clone/device_clone_controller.hpp"
#include "support/account_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace E = velmora::mac::AccountCloneEndpoints;
using namespace velmora::mac;
using Clock = std::chrono::steady_clock;
using Metadata = AccountDeviceCloneChunkedTransferMetadata;
using nlohmann::json;

// The payload's split, the chunk size announced in the init request and the offsets of writesAlone
// all come from this one value, so index i names the same bytes in each of them.
constexpr std::uint64_t kChunk = Metadata::maximumChunkSizeBytes;
const json kUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};
// The seeded session belongs to user u1 and carries the token at-1, so its user must stay equal to
// the id in kUser and its access_token to kToken.
const json kSessions = {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}};
const std::string kToken = "at-1";

// Ends the run with status 1 at the first failure, so a round with a failed step never reaches the
// medians. Because it doesn't return, callers can use a result right after checking it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "clone_transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Works on its own copy, because medianRatio needs the callers' vectors to stay in round order. An
// even count gives the upper of the two middle values: of four values, index 2. The vector must
// not be empty, which main ensures by running at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of the rounds' ratios a[i] / b[i].
double medianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  // Both vectors need one entry per round in the same order. With a = {2, 3, 8} and b = {1, 3, 4}
  // the ratios are 2, 1 and 2, so the result is 2, while the ratio of the two medians would be 3 /
  // 3 = 1. Pairing by round cancels load that slowed both sides of the same round.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
  return median(ratios);
}

std::string loadAverage() {
  // Keeps the first three fields only. If the file can't be read, the strings stay empty and the
  // result is just two spaces.
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs argv with standard output to `out` (a descriptor, or -1 for a pipe whose text is returned)
// and standard error to `err` when one is given.
std::string run(const std::vector<std::string>& argv, int out = -1, int err = -1) {
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC drops both original pipe ends at the child's exec, while the copy that dup2 puts on
  // descriptor 1 stays open, since dup2 doesn't copy that flag.
  if (out < 0 && ::pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out >= 0 ? out : pipeFds[1], 1);
    if (err >= 0) ::dup2(err, 2);
    // execvp wants an array of pointers closed by a null pointer. The pointers refer to argv's own
    // strings, which live until the exec replaces the process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  std::string text;
  // The parent has to close its own write end first, or read would never report the end of the
  // text. The pipe is emptied before waitpid, because a child with more output than the pipe holds
  // would otherwise block while the parent waits for it.
  if (out < 0) {
    ::close(pipeFds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that couldn't be started ends here as well, through the child's exit status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + std::string(" failed"));
  return text;
}

// Unwraps a result or ends the run, with `what` naming the step in the message. The value is moved
// out of the parameter, so callers get an object of their own.
template <class T>
T must(AccountResult<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + describe(result.error()));
  return std::move(*result);
}

// One device of the account. The client and proofHeaders share one signer, so curl's requests
// carry proofs of the same device as the client's. The signer is declared before the client
// because the client's initializer uses it.
struct Mac {
  std::shared_ptr<testing::SoftwareDeviceProofSource> signer = std::make_shared<testing::SoftwareDeviceProofSource>();
  std::string encryption;
  std::string signing;
  AccountClient client;
  // `key` is only a fill character: it is repeated 58 times after "age1" and 64 times for the
  // signing key. The callers pass 'a' and 'b', which are hex digits and keep the two devices' keys
  // different.
  Mac(const testing::FakeAccountService& service, char key)
      : encryption("age1" + std::string(58, key)),
        signing(std::string(64, key)),
        client(*AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer)) {}
  const std::string& id() const { return signer->deviceID(); }
  // Built anew on each call from the two key strings, with both fingerprints derived from them, so
  // it can't drift from what registration sent.
  AccountDeviceTransferIdentity identity() const {
    return *AccountDeviceTransferIdentity::make(encryption, signing, AccountDeviceTransferIdentity::fingerprint(encryption),
                                                AccountDeviceTransferIdentity::fingerprint(signing));
  }
  // The proof headers of one request, as curl lines of a config file.
  std::string proofHeaders(const std::string& method, const std::string& pathAndQuery, const std::string& bodySHA256) {
    // The method, the path with its query and the body digest signed here must be exactly what
    // curl sends later, so callers build the URL from the same path string. Every transfer gets a
    // proof of its own.
    const auto proof = signer->proof(method, pathAndQuery, bodySHA256, {});
    if (!proof) die("proof");
    return "header = \"X-Velmora-Device-ID: " + proof->deviceID + "\"\nheader = \"X-Velmora-Device-Timestamp: " +
           proof->timestamp + "\"\nheader = \"X-Velmora-Device-Nonce: " + proof->nonce +
           "\"\nheader = \"X-Velmora-Device-Signature: " + proof->signature + "\"\n";
  }
};

// Holds the service, the two devices and the payload for the whole run. In each round
// startedRequest opens a request, one upload side fills it, the download sides read it and finish
// closes it. The constructor leaves `digest` empty: main has to set it from the digest check
// before the first upload, because initRequest sends it.
struct Bench {
  testing::FakeAccountService service{{{"users", {kUser}}, {"sessions", kSessions}}};
  // Before the clients: their transports take the trusted certificates when they are made.
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  Mac source{service, 'a'};
  Mac target{service, 'b'};
  fs::path root;
  fs::path payload;
  std::uint64_t size = 0;
  std::vector<std::string> chunkDigests;
  std::string digest;

  // `payload` is built from the member root, not from the parameter, which has been moved from by
  // then. That relies on root being declared before payload.
  Bench(fs::path scratch, std::uint64_t bytes) : root(std::move(scratch)), payload(root / "clone.age"), size(bytes) {
    for (Mac* mac : {&source, &target}) {
      const auto t = mac->identity();
      must(AccountDeviceEndpoints::registerDevice(
               mac->client,
               {.deviceID = mac->id(), .displayName = "Mac", .platform = "macos",
                .requestSigningPublicKey = mac->signer->publicKey(), .transferEncryptionPublicKey = t.encryptionPublicKey,
                .transferSigningPublicKey = t.signingPublicKey, .transferEncryptionFingerprint = t.fingerprints.encryption,
                .transferSigningFingerprint = t.fingerprints.signing},
               kToken),
           "register");
    }
    // The published instance id "ide-1" is the one startedRequest asks for, so the two strings
    // have to change together.
    must(AccountDeviceEndpoints::publishDeviceSession(
             source.client,
             {.deviceID = source.id(), .active = true, .displayName = "Studio Mac",
              .ideInstances = {{.id = "ide-1", .title = "Claims", .product = "ClaimCenter", .applicationName = "cc",
                                .active = true, .status = "ready"}},
              .capturedAt = "2026-01-01T10:00:00.000Z"},
             kToken),
         "publish");
    // Random bytes, as a ciphertext is; each chunk also as a file of its own for curl.
    std::ofstream whole(payload, std::ios::binary);
    // Seeded with the size, so runs of the same size use the same bytes.
    std::mt19937_64 random(bytes);
    std::string chunk;
    // The last chunk takes what is left: 20 MiB give chunks of 8, 8 and 4 MiB with indexes 0, 1
    // and 2.
    for (std::uint64_t at = 0, index = 0; at < bytes; at += kChunk, ++index) {
      chunk.resize(std::min(kChunk, bytes - at));
      // Fills whole 8-byte words only. main passes whole MiB, so no chunk has a remainder that
      // would be left out.
      for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(chunk.data() + i, &word, 8);
      }
      whole.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // The temporary stream is closed at the end of this statement, so the chunk's file is
      // complete before any curl process opens it.
      std::ofstream(chunkFile(index), std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunkDigests.push_back(AccountClient::sha256Hex(chunk));
    }
    // Closing flushes the buffered rest, so the check after it also catches a write that fails
    // only at the end, such as on a full disk.
    whole.close();
    if (!whole) die("the payload could not be written");
  }

  fs::path chunkFile(std::uint64_t index) const { return root / ("chunk-" + std::to_string(index)); }

  // A request the target asked for and the source accepted, its transfer started.
  AccountDeviceCloneRequest startedRequest() {
    // The target creates the request, then the source accepts and starts it, each through its own
    // client and device id. The later steps use the request as the start call returned it.
    const auto created =
        must(E::createCloneRequest(target.client, target.id(), source.id(), target.id(), "ide-1", false, kToken), "create");
    must(E::acceptCloneRequest(source.client, created.cloneRequest.id, source.id(), kToken), "accept");
    return must(E::startCloneTransfer(source.client, created.cloneRequest.id, source.id(), kToken), "start").cloneRequest;
  }

  AccountDeviceCloneChunkedTransferInitRequest initRequest(const AccountDeviceCloneRequest& request,
                                                           const std::string& uploadID) const {
    AccountDeviceCloneTransferManifest manifest;
    // The request's id serves both as transferID and as cloneRequestID, and the source is sender
    // and source device at once, as the target is recipient and target device.
    manifest.signedPayload = {.transferID = request.id, .senderDeviceID = source.id(), .recipientDeviceID = target.id(),
                              .ciphertextSHA256 = digest, .createdAtUnixSeconds = 1767261600, .purpose = "device_clone",
                              .cloneRequestID = request.id, .sourceAccountDeviceID = source.id(),
                              .targetAccountDeviceID = target.id(), .privateMetadataVersion = 2};
    // A filler of 128 equal hex digits, not a computed signature. The same string goes out again
    // as manifestSignature below.
    manifest.signatureHex = std::string(128, 'e');
    manifest.senderSigningPublicKeyHex = source.signing;
    manifest.senderEncryptionPublicKey = source.encryption;
    // The source is named by its signing fingerprint and the target by its encryption fingerprint,
    // so the two fields aren't symmetrical.
    return {.deviceID = source.id(), .uploadID = uploadID, .ciphertextSHA256 = digest, .manifest = manifest,
            .manifestSignature = manifest.signatureHex,
            .sourceTransferFingerprint = source.identity().fingerprints.signing,
            .targetTransferFingerprint = target.identity().fingerprints.encryption, .sizeBytes = size,
            .chunkSizeBytes = kChunk};
  }

  // Used both for the URL and for the signed proof of curl's transfers. It must stay the path that
  // the service answers for a chunk.
  std::string chunkPath(const Metadata& m, std::uint64_t index) const {
    return std::string(E::cloneRequestsPath) + "/" + m.cloneRequestID + "/transfer/chunked/" + m.uploadID + "/chunks/" +
           std::to_string(index);
  }

  // One curl process running the config's transfers, its status codes written to "curl-codes"
  // (through standard output, or standard error when the bodies take standard output); its wall time.
  double curl(const std::string& config, int bodies, std::size_t transfers) {
    const fs::path file = root / "curl.conf";
    // The temporary stream closes here, so the config is on disk before curl starts. Each call
    // overwrites the one before.
    std::ofstream(file) << config;
    const int codes = ::open((root / "curl-codes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto start = Clock::now();
    // The measured time covers starting curl as well as its transfers. Either way a descriptor is
    // given for standard output, so run opens no pipe and returns no text.
    run({"curl", "--config", file.string()}, bodies >= 0 ? bodies : codes, bodies >= 0 ? codes : -1);
    const double elapsed = seconds(start);
    ::close(codes);
    std::ifstream written(root / "curl-codes");
    std::size_t good = 0;
    for (std::string code; written >> code;) good += code == "204" || code == "200";
    // curl exits with 0 even when the service answers with an HTTP error, so run's own check isn't
    // enough. Each transfer writes one code, and the number of 200s and 204s must equal the number
    // of transfers.
    if (good != transfers) die("curl: " + std::to_string(good) + " of " + std::to_string(transfers) + " transfers answered");
    fs::remove(root / "curl-codes");
    return elapsed;
  }

  // One transfer's options; `codesToStderr`: the status codes go to standard error (the bodies
  // take standard output).
  std::string common(bool codesToStderr) const {
    // "Accept:" and "Expect:" without a value remove curl's own headers of those names; the second
    // also spares uploads the wait for a 100 Continue. The doubled backslash leaves \n for curl to
    // turn into the line break between codes.
    return "silent\nshow-error\ncacert = \"" + service.caFile().string() + "\"\nheader = \"Authorization: Bearer " + kToken +
           "\"\nheader = \"Accept:\"\nheader = \"Expect:\"\nwrite-out = \"" + (codesToStderr ? "%{stderr}" : "") +
           "%{http_code}\\n\"\n";
  }

  // ---- The sides.

  double ourUpload(const AccountDeviceCloneRequest& request) {
    // The clock covers opening and finalizing as well as the chunks, with their reading, hashing
    // and signing.
    const auto start = Clock::now();
    const Metadata opened =
        must(E::initializeOrResumeCloneTransfer(source.client, request.id, initRequest(request, "0f8fad5b-d9cb-469f-a165-70867728950e"), kToken),
             "open")
            .payload;
    for (std::uint64_t i = 0; i < opened.chunkCount; ++i)
      must(E::uploadCloneTransferChunk(source.client, opened, static_cast<std::int64_t>(i), payload, kToken), "chunk");
    must(E::finalizeCloneTransferUpload(source.client, opened, kToken), "finalize");
    return seconds(start);
  }

  double curlUpload(const AccountDeviceCloneRequest& request) {
    // Opened before the clock starts, under an upload id different from ourUpload's. The config
    // with its digests and proofs is also built beforehand, so the time returned is that of the
    // curl process alone.
    const Metadata opened =
        must(E::initializeOrResumeCloneTransfer(source.client, request.id, initRequest(request, "7c9e6679-7425-40de-944b-e07fc1f90ae7"), kToken),
             "open")
            .payload;
    std::string config;
    for (std::uint64_t i = 0; i < opened.chunkCount; ++i) {
      const std::string path = chunkPath(opened, i);
      // "next" starts a new transfer with fresh options, which is why common() is repeated for
      // each one. It stands before every transfer but the first: three chunks give two "next"
      // lines. The chunk's digest goes into both the header and the proof.
      config += (i ? "next\n" : "") + common(false) + "url = \"" + service.origin() + path + "\"\nupload-file = \"" +
                chunkFile(i).string() + "\"\nheader = \"Content-Type: application/octet-stream\"\nheader = \"x-device-id: " +
                source.id() + "\"\nheader = \"x-chunk-sha256: " + chunkDigests[i] + "\"\n" +
                source.proofHeaders("PUT", path, chunkDigests[i]) + "output = \"/dev/null\"\n";
    }
    const double elapsed = curl(config, -1, opened.chunkCount);
    must(E::finalizeCloneTransferUpload(source.client, opened, kToken), "finalize after curl");
    return elapsed;
  }

  double ourDownload(const AccountDeviceCloneRequest& request, bool check) {
    const fs::path received = root / "received.age";
    const auto start = Clock::now();
    const Metadata ready = must(E::fetchReadyCloneTransferMetadata(target.client, request.id, target.id(), kToken), "ready").payload;
    for (std::uint64_t i = 0; i < ready.chunkCount; ++i)
      must(E::downloadCloneTransferChunk(target.client, ready, static_cast<std::int64_t>(i), received, kToken), "chunk");
    // The clock stops before the comparison, so the checked round is timed like the others.
    // sha256sum prints the 64 hex digits first and the file name after them, hence the substr.
    const double elapsed = seconds(start);
    if (check && run({"sha256sum", received.string()}).substr(0, 64) != digest) die("the download differs");
    fs::remove(received);
    return elapsed;
  }

  double curlDownload(const AccountDeviceCloneRequest& request, bool check) {
    const Metadata ready = must(E::fetchReadyCloneTransferMetadata(target.client, request.id, target.id(), kToken), "ready").payload;
    std::string config;
    for (std::uint64_t i = 0; i < ready.chunkCount; ++i) {
      // The query belongs to the signed path, so it is added before both the URL and the proof are
      // made from it.
      const std::string path = chunkPath(ready, i) + "?device_id=" + target.id();
      config += (i ? "next\n" : "") + common(true) + "url = \"" + service.origin() + path + "\"\nheader = \"Accept: application/octet-stream\"\n" +
                target.proofHeaders("GET", path, AccountClient::sha256Hex(""));
    }
    const fs::path received = root / "curl-received.age";
    // No output option is set for these transfers, so curl writes the bodies to standard output
    // one after another, and the chunks join in index order in this one file. The status codes
    // must go to standard error to stay out of it.
    const int out = ::open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const double elapsed = curl(config, out, ready.chunkCount);
    ::close(out);
    // The size is compared in every round, the digest only when `check` is set.
    if (fs::file_size(received) != size || (check && run({"sha256sum", received.string()}).substr(0, 64) != digest))
      die("curl's download differs");
    fs::remove(received);
    return elapsed;
  }

  // The download's writes without the network: each chunk written and synchronised.
  double writesAlone() {
    const fs::path written = root / "written.age";
    std::string chunk;
    double elapsed = 0;
    std::ifstream in(payload, std::ios::binary);
    for (std::uint64_t at = 0; at < size; at += kChunk) {
      chunk.resize(std::min(kChunk, size - at));
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // The clock runs around writeChunk only, so reading the payload back from disk isn't
      // counted.
      const auto start = Clock::now();
      must(E::writeChunk(chunk, written, at), "write");
      elapsed += seconds(start);
    }
    fs::remove(written);
    return elapsed;
  }

  // Run by the target for both of a round's requests, so the next round starts with new ones.
  void finish(const AccountDeviceCloneRequest& request) {
    must(E::completeCloneTransfer(target.client, request.id, target.id(), kToken), "complete");
    must(E::dismissCloneRequest(target.client, request.id, kToken), "dismiss");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, and max turns that or a negative value into 1. The
  // medians rely on there being at least one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::uint64_t mebibytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024;
  ::signal(SIGPIPE, SIG_IGN);
  // Declared before the Bench, so it is destroyed after it and the folder outlasts the service and
  // the payload.
  const bench::Scratch scratch("clone-transfer-bench");
  // The service's folder and every test helper's go inside the scratch too.
  fs::create_directories(scratch.root / "tmp");
  ::setenv("TMPDIR", (scratch.root / "tmp").c_str(), 1);
  ::setenv("HOME", scratch.root.c_str(), 1);

  Bench b(scratch.root, mebibytes * 1'048'576);
  std::printf("payload %llu MiB in %llu chunks of 8 MiB; load average before: %s\n",
              static_cast<unsigned long long>(mebibytes), static_cast<unsigned long long>(b.chunkDigests.size()),
              loadAverage().c_str());

  // Every round adds exactly one value to each vector, which is what lets medianRatio pair them by
  // index.
  std::vector<double> ourDigest, theirDigest, ourUp, curlUp, ourDown, curlDown, writes;
  // Nothing here creates this file, so the digest check looks for its marker between slices but is
  // never cancelled.
  const fs::path noMarker = scratch.root / "cancel";
  for (int round = 0; round < rounds; ++round) {
    const bool oursFirst = round % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      // In round 0 side 0 is ours and side 1 theirs; in round 1 the comparison flips and theirs
      // goes first. The uploads and downloads below use the same test.
      if ((side == 0) == oursFirst) {
        const auto start = Clock::now();
        const auto verified = DeviceCloneController::verifyCiphertextFile(b.payload, b.size, noMarker);
        ourDigest.push_back(seconds(start));
        if (!verified) die("the digest check failed");
        b.digest = verified->sha256;
      } else {
        const auto start = Clock::now();
        const std::string text = run({"sha256sum", b.payload.string()});
        theirDigest.push_back(seconds(start));
        // Round 0 runs our side first, so the digest is already set at every comparison. In odd
        // rounds sha256sum is compared with the digest of the round before.
        if (!b.digest.empty() && text.substr(0, 64) != b.digest) die("sha256sum disagrees");
      }
    }
    // Each upload needs a request of its own, while both downloads below read `ours` and so fetch
    // the same stored chunks.
    const auto ours = b.startedRequest();
    const auto theirs = b.startedRequest();
    for (int side = 0; side < 2; ++side)
      ((side == 0) == oursFirst) ? ourUp.push_back(b.ourUpload(ours)) : curlUp.push_back(b.curlUpload(theirs));
    for (int side = 0; side < 2; ++side)
      ((side == 0) == oursFirst) ? ourDown.push_back(b.ourDownload(ours, round == 0)) : curlDown.push_back(b.curlDownload(ours, round == 0));
    b.finish(ours);
    b.finish(theirs);
    writes.push_back(b.writesAlone());
    std::printf("round %d: digest %.3f / %.3f s, upload %.3f / %.3f s, download %.3f / %.3f s (ours / theirs), "
                "synchronised writes alone %.3f s, load %s\n",
                round + 1, ourDigest.back(), theirDigest.back(), ourUp.back(), curlUp.back(), ourDown.back(),
                curlDown.back(), writes.back(), loadAverage().c_str());
    std::fflush(stdout);
  }
  const double mib = static_cast<double>(mebibytes);
  // The ratio is theirs over ours, so higher is better: 0.45 s for sha256sum against 0.50 s for
  // ours gives 0.90. The upload and download ratios are ours over theirs, where lower is better.
  std::printf("digest check: ours median %.3f s (%.0f MiB/s), sha256sum median %.3f s (%.0f MiB/s); speed ratio %.2f, "
              "median of the rounds' %.2f (target >= 0.9)\n",
              median(ourDigest), mib / median(ourDigest), median(theirDigest), mib / median(theirDigest),
              median(theirDigest) / median(ourDigest), medianRatio(theirDigest, ourDigest));
  std::printf("upload: ours median %.3f s (%.0f MiB/s), curl median %.3f s (%.0f MiB/s); ratio %.2f, median of the "
              "rounds' %.2f (target <= 1.25, moonshot 1.1)\n",
              median(ourUp), mib / median(ourUp), median(curlUp), mib / median(curlUp), median(ourUp) / median(curlUp),
              medianRatio(ourUp, curlUp));
  std::printf("download: ours median %.3f s (%.0f MiB/s), curl median %.3f s (%.0f MiB/s); ratio %.2f, median of the "
              "rounds' %.2f (target <= 1.25, moonshot 1.1)\n",
              median(ourDown), mib / median(ourDown), median(curlDown), mib / median(curlDown),
              median(ourDown) / median(curlDown), medianRatio(ourDown, curlDown));
  // Adds the cost of durable writes to curl's time: with ours at 3 s, curl at 1 s and the writes
  // at 2 s the ratio is 1.0, and the writes account for the whole difference.
  std::printf("download's synchronised writes alone: median %.3f s; ours against curl plus them: ratio %.2f\n",
              median(writes), median(ourDown) / (median(curlDown) + median(writes)));
  std::printf("load average after: %s\n", loadAverage().c_str());
  return 0;
}
