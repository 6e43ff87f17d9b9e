// The legal documents on a warm cache: one 304 revalidation with the verified snapshot around it
// (the local snapshot read and verified, the conditional request, the confirmation written),
// against the conditional request alone on the same warm connection (target: within 1.2 times).
// The two sides alternate; medians are printed with the load average. The service is the tests'
// fake account service; the cache and the shipped pair live in a scratch folder.
//
// Run: legal_documents_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../scratch_dir.hpp"
#include "account/legal_document_store.hpp"
#include "account_client/account_client.hpp"
#include "account_client/account_http_transport.hpp"
#include "digest/sha256.hpp"
#include "support/account_service.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Takes its samples by value, so sorting leaves the caller's vector in run order. The vector must
// not be empty. An even count gives the upper of the two middle values: 300 samples pick index 150
// of the sorted list, with no averaging.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Binary mode keeps the bytes on disk equal to the string that main hashes for the manifest.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Being noreturn, it lets main use a result right after the check that would have ended the run.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "legal_documents_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // At least 20 rounds run, so the medians always have samples: "5" gives 20, and so does text
  // that atoi reads as 0. No argument gives 300.
  const int rounds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
  bench::Scratch scratch("velmora-legal-bench");
  // Documents of a realistic size: some 20 KiB each.
  std::string terms = "# Terms of Use\n";
  std::string privacy = "# Privacy Policy\n";
  for (int i = 0; i < 300; ++i) {
    terms += "\nSection " + std::to_string(i) + " of the terms, in plain words for the reader.\n";
    privacy += "\nSection " + std::to_string(i) + " of the policy, in plain words for the reader.\n";
  }
  const auto bundle = scratch.root / "Legal";
  json entries = json::array();
  json wire = json::object();
  // One pass fills both the shipped manifest and the service's answer from the same body, so
  // version, title and hash agree on the two sides. The manifest refers to a file, while the wire
  // form carries the text itself.
  for (const auto& [kind, body] : {std::pair{AccountLegalDocumentKind::termsOfUse, terms},
                                   std::pair{AccountLegalDocumentKind::privacyPolicy, privacy}}) {
    write(bundle / resourceFile(kind, "2026-08-17"), body);
    entries.push_back({{"document_kind", rawValue(kind)}, {"title", fixedTitle(kind)}, {"version", "2026-08-17"},
                       {"effective_date", "2026-08-17"}, {"body_sha256", velmora::digest::sha256_hex(body)},
                       {"file", resourceFile(kind, "2026-08-17")}, {"canonical_url", canonicalURL(kind)}});
    wire[rawValue(kind)] = {{"title", fixedTitle(kind)}, {"version", "2026-08-17"}, {"url", canonicalURL(kind)},
                            {"body_sha256", velmora::digest::sha256_hex(body)}, {"body_markdown", body}};
  }
  write(bundle / "legal-manifest.json", json{{"schema_version", 2}, {"documents", entries}}.dump());
  // The quotes are part of the tag. The timed request in the loop sends this same literal, and the
  // two must stay equal for it to get a 304.
  wire["etag"] = "\"r1\"";

  testing::FakeAccountService service(json{{"legal", wire}});
  ::setenv("SSL_CERT_FILE", service.caFile().c_str(), 1);
  // Made only after SSL_CERT_FILE points to the fake service's CA file.
  auto made = AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>());
  if (!made) die("no account client");
  const AccountClient& client = *made;
  const AccountLegalDocumentStore store(bundle, scratch.root / "Support/Velmora/LegalCache");
  const std::string& origin = client.normalizedServerURL();

  // Warm: the connection, and the cache confirmed once.
  const auto full = client.legalDocuments(std::nullopt);
  // No tag was sent, so the full documents are expected; the std::get below throws on any other
  // kind of answer.
  if (!full) die("the service gave no documents");
  const auto& modified = std::get<AccountLegalDocumentsFetchResult::Modified>(full->value);
  // Has to come before the loop, which accepts only a snapshot with server-verified provenance.
  if (!store.synchronize(modified.documents, origin, modified.entityTag)) die("the documents did not verify");

  std::vector<double> alone, whole, snapshots, confirmations;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    const auto answer = client.legalDocuments(std::string("\"r1\""));
    alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!answer || !std::holds_alternative<AccountLegalDocumentsFetchResult::NotModified>(answer->value)) die("no 304");

    // This clock runs over all three steps, while phase restarts for the snapshot and again for
    // the confirmation.
    start = Clock::now();
    auto phase = Clock::now();
    const auto snapshot = store.loadAvailableSnapshot(origin);
    snapshots.push_back(std::chrono::duration<double, std::milli>(Clock::now() - phase).count());
    // A copy from any other source would time a different path, so it ends the run.
    if (!snapshot || snapshot->provenance != AccountLegalDocumentProvenance::serverVerifiedCache) die("no cached copy");
    const auto revalidated = client.legalDocuments(snapshot->entityTag);
    if (!revalidated) die("the revalidation failed");
    // The tag passed on is the one the 304 brought back, not the snapshot's.
    phase = Clock::now();
    const auto confirmed = store.confirmNotModified(
        origin, std::get<AccountLegalDocumentsFetchResult::NotModified>(revalidated->value).entityTag);
    if (!confirmed) die("the confirmation failed");
    confirmations.push_back(std::chrono::duration<double, std::milli>(Clock::now() - phase).count());
    whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Starts at zero, so the last line prints 0.00 if no load average is available.
  double load[3] = {};
  ::getloadavg(load, 3);
  const double a = median(alone), w = median(whole);
  std::printf("304 request alone: median %.3f ms\n", a);
  // A ratio of two medians, not a median of per-round ratios: 2.0 ms alone and 2.3 ms whole print
  // 1.15x.
  std::printf("snapshot + 304 + confirmation: median %.3f ms (%.2fx; target <= 1.2x)\n", w, w / a);
  // Each median is taken on its own, so these parts and the request need not add up to the whole.
  std::printf("of which: local snapshot %.3f ms, confirmation %.3f ms\n", median(snapshots), median(confirmations));
  std::printf("rounds %d, load average %.2f %.2f %.2f\n", rounds, load[0], load[1], load[2]);
  return 0;
}
