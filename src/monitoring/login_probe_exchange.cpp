// The HTTP side of the login probe: one libcurl easy handle per probe (its own in-memory cookie
// store), driven through a multi handle in slices so a stop request or the probe's one deadline
// ends it promptly. Redirects are never followed by libcurl: each hop is judged here.

#include <mutex>

#include <fmt/format.h>

#include "monitoring/login_probe.hpp"
#include "platform/libcurl.hpp"

namespace velmora::monitoring {
namespace {

constexpr std::chrono::milliseconds kSlice{50};

void global_init_once(const platform::LibCurl& curl) {
  static std::once_flag once;
  std::call_once(once, [&] { curl.global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  bool over_limit = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > kLoginProbeBodyLimit) {
    transfer->over_limit = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

struct RawResponse {
  long status = 0;
  std::optional<std::string> redirect_url;
  std::string body;
  bool body_failed = false;
};

class ProbeClient {
 public:
  ProbeClient(rt::Deadline deadline, std::chrono::milliseconds timeout, const rt::Interrupt& interrupt)
      : deadline_(deadline), timeout_(timeout), interrupt_(interrupt), library_(platform::libcurl()) {
    if (!library_) return;
    curl_ = *library_;
    global_init_once(*curl_);
    easy_ = curl_->easy_init();
    multi_ = curl_->multi_init();
  }
  ~ProbeClient() {
    if (multi_ != nullptr) curl_->multi_cleanup(multi_);
    if (easy_ != nullptr) curl_->easy_cleanup(easy_);
  }
  ProbeClient(const ProbeClient&) = delete;
  ProbeClient& operator=(const ProbeClient&) = delete;

  Status configure() {
    if (!library_) {
      return HttpError{fmt::format("failed to build the login probe HTTP client: {}", library_.error().text())};
    }
    if (easy_ == nullptr || multi_ == nullptr) return HttpError{"failed to build the login probe HTTP client"};
    const auto setopt = curl_->easy_setopt;
    bool ok = setopt(easy_, CURLOPT_COOKIEFILE, "") == CURLE_OK;  // private in-memory cookies
    ok = ok && setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && setopt(easy_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && setopt(easy_, CURLOPT_PROXY, "") == CURLE_OK;  // never through a proxy of the environment
    ok = ok && setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && setopt(easy_, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK;
    ok = ok && setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_) == CURLE_OK;
    if (!ok) return HttpError{"failed to build the login probe HTTP client"};
    return ok_status();
  }

  // One request; a form body makes it a POST.
  Result<RawResponse> send(const ProbeUrl& url, const std::optional<std::string>& form) {
    Transfer transfer;
    error_buffer_[0] = '\0';
    const auto setopt = curl_->easy_setopt;
    setopt(easy_, CURLOPT_URL, url.text.c_str());
    setopt(easy_, CURLOPT_WRITEDATA, &transfer);
    if (form) {
      setopt(easy_, CURLOPT_POST, 1L);
      setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
      setopt(easy_, CURLOPT_COPYPOSTFIELDS, form->c_str());
    } else {
      setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_.remaining());
    if (remaining <= std::chrono::milliseconds::zero()) return timed_out();
    setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));

    if (curl_->multi_add_handle(multi_, easy_) != CURLM_OK) return HttpError{"login probe request could not start"};
    CURLcode done = CURLE_OK;
    std::optional<VelmoraError> ended;
    for (;;) {
      int running = 0;
      if (curl_->multi_perform(multi_, &running) != CURLM_OK) {
        ended = HttpError{"login probe request failed in the HTTP client"};
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_->multi_info_read(multi_, &queued)) {
          if (message->msg == CURLMSG_DONE) done = message->data.result;
        }
        break;
      }
      if (interrupt_.stop_requested() || (interrupt_.checkpoint && interrupt_.checkpoint())) {
        ended = HttpError{"login readiness probe was stopped"};
        break;
      }
      if (deadline_.passed()) {
        ended = timed_out().error();
        break;
      }
      const auto wait = std::min(kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline_.remaining()) +
                                             std::chrono::milliseconds(1));
      curl_->multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    curl_->multi_remove_handle(multi_, easy_);
    if (ended) return *ended;

    RawResponse response;
    curl_->easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
    if (transfer.over_limit) {
      return HttpError{fmt::format("login probe response body exceeds {} bytes", kLoginProbeBodyLimit)};
    }
    if (done == CURLE_OPERATION_TIMEDOUT) return timed_out();
    if (done != CURLE_OK) {
      // A response whose body broke off after the status arrived is judged with an empty body.
      const bool body_broke = response.status != 0 && (done == CURLE_PARTIAL_FILE || done == CURLE_RECV_ERROR ||
                                                       done == CURLE_BAD_CONTENT_ENCODING);
      if (!body_broke) {
        const std::string detail = error_buffer_[0] != '\0' ? error_buffer_ : curl_->easy_strerror(done);
        return HttpError{fmt::format("login probe request failed: {}", detail)};
      }
      response.body_failed = true;
      return response;
    }
    char* redirect = nullptr;
    if (curl_->easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      response.redirect_url = std::string(redirect);
    }
    response.body = std::move(transfer.body);
    return response;
  }

 private:
  static Status ok_status() { return {}; }
  Result<RawResponse> timed_out() const {
    return HttpError{fmt::format("login readiness probe timed out after {} ms", timeout_.count())};
  }

  rt::Deadline deadline_;
  std::chrono::milliseconds timeout_;
  const rt::Interrupt& interrupt_;
  Result<const platform::LibCurl*> library_;
  const platform::LibCurl* curl_ = nullptr;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends one request and follows its redirects by hand: a hop is taken only while fewer than ten
// requests were made in this chain and the target keeps the product URL's origin without
// credentials; otherwise the redirect response is the final one.
Result<LoginProbeResponse> send_chain(ProbeClient& client, ProbeUrl url, std::optional<std::string> form,
                                      const ProbeUrl& product_url) {
  std::size_t requests = 0;
  for (;;) {
    auto response = TRY(client.send(url, form));
    ++requests;
    if (!is_redirect(response.status) || !response.redirect_url) {
      return LoginProbeResponse{response.status, std::move(url), std::move(response.body), response.body_failed};
    }
    auto target = parse_probe_url(*response.redirect_url);
    if (!target) return HttpError{fmt::format("login probe redirect target is not a URL: {}", target.error().text())};
    if (requests >= kLoginProbeRequestsPerChain || !url_has_same_origin_and_no_credentials(*target, product_url)) {
      return LoginProbeResponse{response.status, std::move(url), std::move(response.body), response.body_failed};
    }
    // As browsers do: 301/302/303 turn a POST into a GET; 307/308 repeat it.
    if (response.status != 307 && response.status != 308) form.reset();
    url = std::move(*target);
  }
}

}  // namespace

Result<bool> probe_zedorizid_login_once(std::string_view ui_url, const LoginProbeCredentials& credentials,
                                        std::chrono::milliseconds timeout, const rt::Interrupt& interrupt) {
  const auto product_url = TRY(credential_free_url(ui_url));
  const auto limit = std::max(timeout, kMinimumLoginProbeTimeout);
  ProbeClient client(rt::Deadline::after(limit), limit, interrupt);
  TRY(client.configure());
  auto login_url = TRY(zedorizid_login_url(ui_url));
  const std::string form =
      "loginName=" + form_encode(credentials.user_name) + "&loginPassword=" + form_encode(credentials.password);
  const auto login = TRY(send_chain(client, std::move(login_url), form, product_url));
  if (response_indicates_loaded_zedorizid_screen(login, product_url)) return true;
  const auto product = TRY(send_chain(client, product_url, std::nullopt, product_url));
  return response_indicates_loaded_zedorizid_screen(product, product_url);
}

}  // namespace velmora::monitoring
