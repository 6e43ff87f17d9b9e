/*
 * Runs HTTP requests one after another on a reusable libcurl handle, under a body limit, a
 * deadline and an interrupt. Exchange::open sets the options that last for the handle's life;
 * perform sets those of one request and drives the transfer in short waits. Meanwhile libcurl
 * calls collect_header and collect_body, which fill a Transfer on perform's stack and note why
 * they stopped. From those notes, the status and libcurl's result, perform makes a Response or a
 * TransferFailure. The handles carry over between requests, so one Exchange must not run two
 * requests at once.
 */
#include "http/client.hpp"

#include <algorithm>
#include <mutex>

#include "platform/libcurl.hpp"
#include "text/text.hpp"

namespace velmora::http {
namespace {

// The longest single wait in perform, and so about how long a stop request can go unnoticed.
constexpr std::chrono::milliseconds kSlice{50};

// Global initialisation must come before other libcurl use and is not thread-safe in every build,
// so call_once makes concurrent first callers wait for a single run.
void global_init_once(const platform::LibCurl& curl) {
  static std::once_flag once;
  std::call_once(once, [&] { curl.global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared between one perform call and its callbacks. It lives on that call's stack, so the easy
// handle must leave the multi handle before perform returns.
struct Transfer {
  const platform::LibCurl* curl = nullptr;
  CURL* easy = nullptr;
  std::size_t limit = 0;
  std::string body;
  std::vector<Header> headers;
  // Set before collect_body returns 0, because libcurl reports just a write error for such a stop
  // and perform has to know the cause.
  bool over_limit = false;
  bool length_checked = false;
  bool redirect_skipped = false;
  // Empty when no length was announced, as with a chunked body; on_body then gets no total to
  // measure progress against.
  std::optional<std::uint64_t> declared;
  const Request* request = nullptr;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than were offered makes it
// end the transfer with a write error, which is how unwanted bodies are cut off.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Status and declared length are looked at once, on the first piece, when the headers are
  // already complete.
  if (!transfer->length_checked) {
    transfer->length_checked = true;
    if (transfer->request->skip_redirect_body) {
      long status = 0;
      transfer->curl->easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 300 && status <= 399) {
        transfer->redirect_skipped = true;
        return 0;  // a redirect's body is never read
      }
    }
    curl_off_t declared = -1;
    if (transfer->curl->easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0) {
      transfer->declared = static_cast<std::uint64_t>(declared);
    }
    // An unknown length is -1 and passes, leaving the running check below to enforce the limit.
    // With a limit of 1000, a declared 1001 stops here before a byte is stored.
    if (declared > static_cast<curl_off_t>(transfer->limit)) {
      transfer->over_limit = true;
      return 0;  // a declared body above the limit is not read
    }
    if (!transfer->request->no_reserve) {
      transfer->body.reserve(
          std::min<std::size_t>(declared > 0 ? static_cast<std::size_t>(declared) : 0, transfer->limit));
    }
  }
  // Tested before the append, so the stored body never exceeds the limit: with 900 bytes held and
  // a limit of 1000, a piece of 101 is dropped whole.
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->over_limit = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, bytes);
  // The callback gets the running total, not the size of this piece.
  if (transfer->request->on_body) transfer->request->on_body(transfer->body.size(), transfer->declared);
  return bytes;
}

// libcurl passes one complete header line per call, including the status line and the closing
// blank line, which has no colon and is ignored. The full size is returned even for ignored lines,
// as a different count would abort the transfer.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer->headers.clear();  // a new response (after 1xx) starts over
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    transfer->headers.push_back({std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1)))});
  }
  return bytes;
}

}  // namespace

// The first match wins when a name repeats. The pointer leads into the given vector and is valid
// only while that vector is alive and unchanged.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (text::ascii_iequals(header.name, name)) return &header.value;
  }
  return nullptr;
}

// Owns the libcurl objects of an Exchange. It sits on the heap so that error_buffer, whose address
// libcurl keeps, stays in place when the Exchange is moved.
struct Exchange::State {
  const platform::LibCurl* curl = nullptr;
  ClientSettings settings;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* connect_to = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The connect_to list goes last because the easy handle refers to it without a copy. The null
  // tests let a State that open gave up halfway be destroyed too.
  ~State() {
    if (multi != nullptr) curl->multi_cleanup(multi);
    if (easy != nullptr) curl->easy_cleanup(easy);
    if (connect_to != nullptr) curl->slist_free_all(connect_to);
  }
};

Exchange::Exchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() = default;

std::expected<Exchange, TransferFailure> Exchange::open(const ClientSettings& settings) {
  const TransferFailure failure{TransferFailure::Kind::setup, "the HTTP client could not be built"};
  const auto library = platform::libcurl();
  if (!library) return std::unexpected(TransferFailure{TransferFailure::Kind::setup, library.error().text()});
  const platform::LibCurl& curl = **library;
  global_init_once(curl);
  auto state = std::make_unique<State>();
  state->curl = &curl;
  state->settings = settings;
  state->easy = curl.easy_init();
  state->multi = curl.multi_init();
  if (state->easy == nullptr || state->multi == nullptr) return std::unexpected(failure);
  CURL* easy = state->easy;
  const auto curl_easy_setopt = curl.easy_setopt;
  // Redirects are not followed but handed back to the caller. From here on ok stays false after
  // the first refused option, the remaining ones are skipped, and open fails, with the unique_ptr
  // freeing what was built.
  bool ok = curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  // Keeps libcurl from using signals for name lookup timeouts, which could disturb other threads.
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK;  // never through a proxy of the environment
  // Other schemes that libcurl may support, such as file or ftp, are refused.
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
  // libcurl's defaults, set so no build of the library can have them off.
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // libcurl reads 0 as its own default of 300 seconds, so settings below 1 ms are raised to 1 ms.
  ok = ok &&
       curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                        static_cast<long>(std::max<std::int64_t>(1, settings.connect_timeout.count()))) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collect_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer) == CURLE_OK;
  // Cookies belong to the easy handle: they last from one perform to the next and vanish with the
  // Exchange.
  if (settings.keep_cookies) ok = ok && curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "") == CURLE_OK;
  if (settings.path_as_is) ok = ok && curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
  // A transfer that stays below this rate for the whole period ends with libcurl's timeout code,
  // so perform reports it as timed_out.
  if (settings.low_speed_bytes > 0) {
    ok = ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count())) ==
                   CURLE_OK;
  }
  if (!settings.ca_file.empty()) ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str()) == CURLE_OK;
  if (!settings.ca_directory.empty()) {
    ok = ok && curl_easy_setopt(easy, CURLOPT_CAPATH, settings.ca_directory.c_str()) == CURLE_OK;
  }
  for (const std::string& entry : settings.connect_to) {
    // A failed append returns null and leaves the old list intact, so the head is replaced only on
    // success; otherwise the list would leak.
    if (curl_slist* next = curl.slist_append(state->connect_to, entry.c_str())) state->connect_to = next;
  }
  if (state->connect_to != nullptr) ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECT_TO, state->connect_to) == CURLE_OK;
  if (!ok) return std::unexpected(failure);
  return Exchange(std::move(state));
}

// Builds a whole Exchange and discards it, so it tests the same settings as a real open, without
// contacting a server.
bool client_available(const ClientSettings& settings) { return Exchange::open(settings).has_value(); }

// Needs an Exchange that has not been moved from, since state_ is then null. Options set here stay
// on the handle, so whatever an earlier request may have changed is set again.
std::expected<Response, TransferFailure> Exchange::perform(const Request& request, std::size_t body_limit,
                                                           rt::Deadline deadline, const rt::Interrupt& interrupt) {
  State& s = *state_;
  const platform::LibCurl& curl = *s.curl;
  const auto curl_easy_setopt = curl.easy_setopt;
  CURL* easy = s.easy;
  Transfer transfer;
  transfer.curl = &curl;
  transfer.easy = easy;
  transfer.limit = body_limit;
  transfer.request = &request;
  // Otherwise detail could show the message of an earlier request.
  s.error_buffer[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // A POST always carries a body, if an empty one, so the server sees its length.
  const bool empty_post = !request.body && request.method == "POST";
  if (request.body || empty_post) {
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    // Used for any method with a body; for a PUT, the custom request below then replaces just the
    // method word.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The size must be set before COPYPOSTFIELDS, which copies at once; without it libcurl would
    // measure the body as a C string and cut it at the first zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // Null takes back a custom method left by an earlier request, so a GET after a DELETE is sent as
  // GET.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                   request.method == "GET" || request.method == "POST" ? nullptr : request.method.c_str());
  // A name with nothing after the colon removes that header. libcurl would otherwise add Expect:
  // 100-continue to larger bodies and might wait for the server's answer before sending them.
  curl_slist* headers = curl.slist_append(nullptr, "Expect:");
  // An empty POST has no content to type: libcurl's form content type is withheld.
  if (empty_post && find_header(request.headers, "Content-Type") == nullptr) {
    if (curl_slist* next = curl.slist_append(headers, "Content-Type:")) headers = next;
  }
  for (const Header& header : request.headers) {
    // A header with an empty value thus becomes a bare name and colon, which makes libcurl leave
    // it out instead of sending it empty.
    const std::string line = header.value.empty() ? header.name + ":" : header.name + ": " + header.value;
    if (curl_slist* next = curl.slist_append(headers, line.c_str())) headers = next;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The easy handle keeps a pointer to the list and outlives this call, so each return path
  // detaches the list before freeing it.
  struct HeaderList {
    const platform::LibCurl& curl;
    curl_slist* list;
    CURL* easy;
    ~HeaderList() {
      curl.easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      curl.slist_free_all(list);
    }
  } header_list{curl, headers, easy};

  const auto own_limit =
      s.settings.unbounded_total ? rt::Deadline::never() : rt::Deadline::after(s.settings.total_timeout);
  // The nearer limit applies: a caller's deadline 5 s away and a total_timeout of 30 s leave 5 s.
  const rt::Deadline until = deadline.earliest(own_limit);
  if (until.is_never()) {
    // 0 means no limit to libcurl, and it is set explicitly because the handle may still hold an
    // earlier request's timeout.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  } else {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until.remaining());
    // Less than a millisecond left is cut to 0, which libcurl would take as no limit, so it counts
    // as timed out here.
    if (remaining <= std::chrono::milliseconds::zero()) {
      return std::unexpected(
          TransferFailure{TransferFailure::Kind::timed_out, "the request timed out", CURLE_OPERATION_TIMEDOUT});
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  }

  if (curl.multi_add_handle(s.multi, easy) != CURLM_OK) {
    return std::unexpected(TransferFailure{TransferFailure::Kind::setup, "the request could not start"});
  }
  CURLcode done = CURLE_OK;
  std::optional<TransferFailure> ended;
  for (;;) {
    int running = 0;
    if (curl.multi_perform(s.multi, &running) != CURLM_OK) {
      ended = TransferFailure{TransferFailure::Kind::transport, "the request failed in the HTTP client"};
      break;
    }
    // The only transfer has ended, well or badly; its result comes solely through the message
    // queue.
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl.multi_info_read(s.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) done = message->data.result;
      }
      break;
    }
    // Reached only while the transfer is still running, so a response that completed in this round
    // is returned even if a stop was requested meanwhile.
    if (interrupt.stop_requested() || (interrupt.checkpoint && interrupt.checkpoint())) {
      ended = TransferFailure{TransferFailure::Kind::stopped, "the request was stopped"};
      break;
    }
    if (until.passed()) {
      ended = TransferFailure{TransferFailure::Kind::timed_out, "the request timed out", CURLE_OPERATION_TIMEDOUT};
      break;
    }
    // The added millisecond makes up for rounding down: with 12.4 ms left the wait is 13 ms, so
    // the loop does not spin on zero waits just before the deadline.
    const auto wait =
        until.is_never() ? kSlice
                         : std::min(kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(until.remaining()) +
                                                std::chrono::milliseconds(1));
    curl.multi_poll(s.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Done on every way out of the loop, so that the next perform can add the handle again and
  // libcurl no longer uses the local transfer.
  curl.multi_remove_handle(s.multi, easy);
  if (ended) return std::unexpected(std::move(*ended));

  Response response;
  // Stays 0 when no status arrived, which the branches below use to tell a broken response from
  // none at all.
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(transfer.headers);
  const auto detail = [&] {
    return std::string(s.error_buffer[0] != '\0' ? s.error_buffer : curl.easy_strerror(done));
  };
  // This case and the next come before done is examined, because a stop from collect_body leaves a
  // write error there. Status and headers are kept, but no body is handed over.
  if (transfer.redirect_skipped) {
    response.body_state = BodyState::read_failed;
    return response;
  }
  if (transfer.over_limit && response.status != 0) {
    response.body_state = BodyState::over_limit;
    return response;
  }
  // Unlike the other breaks below, a timeout gives up the status and any partial body.
  if (done == CURLE_OPERATION_TIMEDOUT) {
    return std::unexpected(TransferFailure{TransferFailure::Kind::timed_out, detail(), done});
  }
  if (done != CURLE_OK) {
    // A response whose body broke off after the status arrived keeps its status.
    if (response.status == 0) {
      return std::unexpected(TransferFailure{TransferFailure::Kind::transport, detail(), done});
    }
    response.body_state = BodyState::read_failed;
    response.body = std::move(transfer.body);
    return response;
  }
  char* redirect = nullptr;
  // libcurl owns this string, so it is copied before the handle is used again.
  if (curl.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    response.redirect_url = std::string(redirect);
  }
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace velmora::http
