#include "apd/access_key.hpp"

#include <mutex>

#include "http/server.hpp"
#include "json/parse.hpp"

namespace velmora::apd::access_key {
namespace {

TEST(ApdAccessKey, EndpointUrlRules) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" https://Keys.Example.com:443/t ", "https://keys.example.com/t"},
      {"https://keys.example.com", "https://keys.example.com/"},
      {"http://keys.example.com/t", std::nullopt},
      {"http://127.0.0.1:8080/t", "http://127.0.0.1:8080/t"},
      {"http://127.9.9.9/t", "http://127.9.9.9/t"},
      {"http://[::1]:9/t", "http://[::1]:9/t"},
      {"http://localhost/t", std::nullopt},
      {"http://128.0.0.1/t", std::nullopt},
      {"https://u@keys.example.com/t", std::nullopt},
      {"https://:p@keys.example.com/t", std::nullopt},
      {"https://keys.example.com/t?", std::nullopt},
      {"https://keys.example.com/t#", std::nullopt},
      {"ftp://keys.example.com/t", std::nullopt},
      {"   ", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_explicit_key_url(text), expected) << text;
}

TEST(ApdAccessKey, ResponseParsing) {
  const std::string big(kTokenLimit, 'a');
  struct Case {
    std::optional<std::string> type;
    std::string body;
    std::string result;  // the token, or the error text
  };
  const std::vector<Case> cases = {
      {std::nullopt, "  tok-1\n", "tok-1"},
      {"text/plain; charset=ISO-8859-1", "Bearer  tok-2", "tok-2"},
      {"text/plain", "Bearer", "Bearer"},
      {"text/plain", "bearer  \t", "bearer"},
      {"text/plain", "bearer \t x", "x"},
      {std::nullopt, "", "APD access key response did not contain a token"},
      {"text/plain", "\xff", "APD access key response was not UTF-8 text"},
      {"text/plain", "<p>x</p>", "APD access key response did not contain a plain token"},
      {"text/plain", "x => y", "APD access key response did not contain a plain token"},
      {"text/plain", "a b", "APD access key token contained unsupported whitespace or control characters"},
      {"text/plain",
       "a\xc2\xa0"
       "b",
       "APD access key token contained unsupported whitespace or control characters"},
      {"text/plain", big, big},
      {"text/plain", big + "a", "APD access key token was too large"},
      {"TEXT/HTML", "tok", "APD access key response content type is not supported"},
      {"application/octet-stream", "tok", "APD access key response content type is not supported"},
      {"", "tok", "APD access key response content type is not supported"},
      {"application/json", R"("tok-3")", "tok-3"},
      {"application/vnd.keys+json", R"({"accessToken":"tok-4","other":{"n":1}})", "tok-4"},
      {"text/json", R"({"token":"a","access_token":"b"})",
       "APD access key JSON response did not contain exactly one token field"},
      {"application/json", R"({"token":"a","inner":{"token":"b"}})",
       "APD access key JSON response did not contain exactly one token field"},
      {"application/json", R"({"token":5})", "APD access key JSON response did not contain exactly one token field"},
      {"application/json", R"([ "tok" ])", "APD access key JSON response did not contain a token"},
      {"application/json", R"("<html>x</html>")", "APD access key response did not contain a plain token"},
      {"application/json", "{", "APD access key JSON response was invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_access_key_response(c.type, c.body);
    EXPECT_EQ(parsed ? parsed->value : parsed.error().text(), c.result) << c.body.substr(0, 40);
  }
  EXPECT_FALSE(looks_like_structured_payload("  "));
  EXPECT_TRUE(looks_like_structured_payload(" Async Function f"));
  EXPECT_TRUE(looks_like_structured_payload("a;"));
  EXPECT_EQ(count_json_token_fields(*json::parse(R"([{"token":{"devToken":1}},{"x":[{"bearer_token":null}]}])")), 3U);
}

// A loopback endpoint answering each GET with the response the test set.
class TokenEndpoint : public http::Handler {
 public:
  http::ServerResponse on_request(http::ServerRequest request) override {
    std::lock_guard lock(mutex_);
    ++requests_;
    last_target_ = request.head.target;
    return response_;
  }
  void answer(http::ServerResponse response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  http::ServerResponse response_;
  int requests_ = 0;
  std::string last_target_;
};

TEST(ApdAccessKey, FetchFromALoopbackEndpoint) {
  auto endpoint = std::make_shared<TokenEndpoint>();
  std::string url;
  {
    auto server = http::RunningServer::start({"127.0.0.1", 0}, endpoint, {.body_limit = 1024});
    ASSERT_TRUE(server) << server.error().text();
    url = server->origin() + "/token";

    struct Case {
      http::ServerResponse response;
      std::string result;
    };
    const std::vector<Case> cases = {
        {{200, {{"Content-Type", "text/plain"}}, "tok-1"}, "tok-1"},
        {{200, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"token":"tok-2"})"}, "tok-2"},
        // A content type with a byte outside visible ASCII counts as none: the plain path.
        {{200, {{"Content-Type", "application/json\x01"}}, "tok-3"}, "tok-3"},
        {{204, {}, ""}, "APD access key response did not contain a token"},
        {{302, {{"Location", "/elsewhere"}}, ""}, "APD access key fetch failed with HTTP status 302"},
        {{500, {}, "tok"}, "APD access key fetch failed with HTTP status 500"},
        {{200, {{"Content-Type", "text/plain"}}, std::string(kResponseLimit + 1, 'a')},
         "APD access key response was too large"},
    };
    for (const auto& c : cases) {
      endpoint->answer(c.response);
      auto fetched = HttpApdAccessKeyFetcher().fetch(url);
      EXPECT_EQ(fetched ? fetched->value : fetched.error().text(), c.result) << c.response.status;
    }
    EXPECT_EQ(endpoint->requests(), static_cast<int>(cases.size()));
  }
  EXPECT_EQ(fetch_access_key("http://localhost:1/t").error().text(), "APD access key URL is not allowed");
  // The endpoint is gone: nothing listens on its port any more.
  EXPECT_EQ(fetch_access_key(url).error().text(), "APD access key fetch failed");
}

}  // namespace
}  // namespace velmora::apd::access_key
