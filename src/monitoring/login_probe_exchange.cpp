// The HTTP side of the login probe: one exchange of the engine's HTTP client per probe (its own
// in-memory cookie store), so a stop request or the probe's one deadline ends it promptly.
// Redirects are never followed by the client: each hop is judged here.

#include <fmt/format.h>

#include "http/client.hpp"
#include "monitoring/login_probe.hpp"

namespace velmora::monitoring {
namespace {

struct RawResponse {
  long status = 0;
  std::optional<std::string> redirect_url;
  std::string body;
  bool body_failed = false;
};

class ProbeClient {
 public:
  ProbeClient(rt::Deadline deadline, std::chrono::milliseconds timeout, const rt::Interrupt& interrupt)
      : deadline_(deadline), timeout_(timeout), interrupt_(interrupt) {}

  Status configure() {
    auto exchange = http::Exchange::open(http::ClientSettings{
        .connect_timeout = timeout_, .total_timeout = timeout_, .keep_cookies = true});  // private in-memory cookies
    if (!exchange) return HttpError{"failed to build the login probe HTTP client"};
    exchange_.emplace(std::move(*exchange));
    return {};
  }

  // One request; a form body makes it a POST.
  Result<RawResponse> send(const ProbeUrl& url, const std::optional<std::string>& form) {
    http::Request request{.method = form ? "POST" : "GET", .url = url.text, .headers = {}, .body = form};
    auto response = exchange_->perform(request, kLoginProbeBodyLimit, deadline_, interrupt_);
    if (!response) {
      switch (response.error().kind) {
        case http::TransferFailure::Kind::timed_out:
          return timed_out();
        case http::TransferFailure::Kind::stopped:
          return HttpError{"login readiness probe was stopped"};
        case http::TransferFailure::Kind::setup:
          return HttpError{"login probe request could not start"};
        case http::TransferFailure::Kind::transport:
          return HttpError{fmt::format("login probe request failed: {}", response.error().text)};
      }
    }
    if (response->body_state == http::BodyState::over_limit) {
      return HttpError{fmt::format("login probe response body exceeds {} bytes", kLoginProbeBodyLimit)};
    }
    // A response whose body broke off after the status arrived is judged with an empty body.
    RawResponse raw{response->status, std::move(response->redirect_url), {}, false};
    if (response->body_state == http::BodyState::read_failed) {
      raw.body_failed = true;
      raw.redirect_url.reset();
    } else {
      raw.body = std::move(response->body);
    }
    return raw;
  }

 private:
  Result<RawResponse> timed_out() const {
    return HttpError{fmt::format("login readiness probe timed out after {} ms", timeout_.count())};
  }

  rt::Deadline deadline_;
  std::chrono::milliseconds timeout_;
  const rt::Interrupt& interrupt_;
  std::optional<http::Exchange> exchange_;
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
