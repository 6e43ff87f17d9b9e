#include "transfer_relay/relay_client.hpp"

#include "text/text.hpp"
#include "transfer/peers.hpp"
#include "transfer/primitives.hpp"

namespace velmora::transfer {

namespace {

constexpr std::size_t kSmallBodyLimit = 1'048'576;
constexpr std::size_t kPendingListLimit = 16'777'216;

VelmoraError transport_error(const http::TransferFailure& failure) { return HttpError{failure.text}; }

Result<http::Response> send(http::Request request, std::size_t body_limit) {
  auto exchange = http::Exchange::open(relay_client_settings());
  if (!exchange) return transport_error(exchange.error());
  auto response = exchange->perform(request, body_limit);
  if (!response) return transport_error(response.error());
  return std::move(*response);
}

// A success whose body broke off or ran past its bound is no answer.
Result<std::string> complete_body(http::Response response) {
  if (response.body_state == http::BodyState::over_limit) {
    return HttpError{"transfer relay response body exceeds its size limit"};
  }
  if (response.body_state == http::BodyState::read_failed) return HttpError{"transfer relay response body was cut off"};
  return std::move(response.body);
}

template <class Record>
Result<Record> decoded(Result<Record> record) {
  if (!record) return HttpError{"error decoding response body: " + record.error().text()};
  return record;
}

http::Header bearer(std::string_view auth_token) { return {"Authorization", "Bearer " + std::string(auth_token)}; }

Result<http::Response> relay_get(std::string_view server_url, std::string_view auth_token, std::string_view path,
                                 std::size_t body_limit) {
  const std::string base = TRY(validated_transfer_server_url(server_url));
  http::Request request;
  request.method = "GET";
  request.url = base + std::string(path);
  request.headers.push_back(bearer(auth_token));
  return ensure_success_status(TRY(send(std::move(request), body_limit)));
}

// A boundary that the ciphertext does not contain.
Result<std::string> multipart_boundary(std::string_view manifest, std::string_view payload) {
  for (;;) {
    std::string boundary = "velmora-" + TRY(random_token(32));
    if (manifest.find(boundary) == std::string_view::npos && payload.find(boundary) == std::string_view::npos) {
      return boundary;
    }
  }
}

}  // namespace

http::ClientSettings relay_client_settings() {
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.unbounded_total = true;
  settings.low_speed_bytes = 1'024;
  settings.low_speed_time = std::chrono::seconds(60);
  return settings;
}

std::string relay_error_body(std::string_view body) {
  const std::string text = text::lossy_utf8(body.substr(0, kRelayErrorBodyLimit + 4));
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    char32_t c = 0;
    std::size_t length = text::decode_one(rest, &c);
    if (length == 0) length = 1;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    const std::string_view piece = control ? std::string_view("\xEF\xBF\xBD") : rest.substr(0, length);
    if (out.size() + piece.size() > kRelayErrorBodyLimit) break;
    out.append(piece);
    rest.remove_prefix(length);
  }
  return out;
}

Result<http::Response> ensure_success_status(http::Response response) {
  if (response.status >= 200 && response.status <= 299) return response;
  return VelmoraError::message("transfer request failed with status " + http::status_text(response.status) + ": " +
                               relay_error_body(response.body));
}

Status post_device_registration(std::string_view server_url, std::string_view registration_token,
                                const RegisterDeviceBody& body) {
  const std::string base = TRY(validated_transfer_server_url(server_url));
  http::Request request;
  request.method = "POST";
  request.url = base + "/v1/transfers/devices/register";
  request.headers.push_back({"x-transfer-registration-token", std::string(registration_token)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = to_json(body);
  TRY(ensure_success_status(TRY(send(std::move(request), kRelayErrorBodyLimit))));
  return ok();
}

Result<DevicePublicInfo> fetch_public_device(std::string_view server_url, std::string_view auth_token,
                                             std::string_view device_id) {
  TRY(validate_device_id(device_id));
  const std::string path = "/v1/transfers/devices/" + std::string(device_id) + "/public";
  const std::string body = TRY(complete_body(TRY(relay_get(server_url, auth_token, path, kSmallBodyLimit))));
  DevicePublicInfo info = TRY(decoded(read_device_public_info(body)));
  TRY(validate_public_device_info(info, device_id));
  return info;
}

Status upload_transfer(std::string_view server_url, std::string_view auth_token, const TransferManifest& manifest,
                       std::string_view ciphertext) {
  const std::string base = TRY(validated_transfer_server_url(server_url));
  const std::string json = to_json(manifest);
  const std::string boundary = TRY(multipart_boundary(json, ciphertext));
  std::string body;
  body.reserve(json.size() + ciphertext.size() + 256);
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n";
  body += json;
  body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"payload\"; filename=\"project.age\"\r\n\r\n";
  body.append(ciphertext);
  body += "\r\n--" + boundary + "--\r\n";
  http::Request request;
  request.method = "POST";
  request.url = base + "/v1/transfers/upload";
  request.headers.push_back(bearer(auth_token));
  request.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  request.body = std::move(body);
  TRY(ensure_success_status(TRY(send(std::move(request), kRelayErrorBodyLimit))));
  return ok();
}

Result<std::vector<PendingTransferInfo>> fetch_pending_transfers(std::string_view server_url,
                                                                 std::string_view auth_token) {
  const std::string body =
      TRY(complete_body(TRY(relay_get(server_url, auth_token, "/v1/transfers/pending", kPendingListLimit))));
  return decoded(read_pending_transfers(body));
}

Result<TransferManifest> fetch_manifest(std::string_view server_url, std::string_view auth_token,
                                        std::string_view transfer_id) {
  const std::string path = "/v1/transfers/" + std::string(transfer_id) + "/manifest";
  const std::string body = TRY(complete_body(TRY(relay_get(server_url, auth_token, path, kSmallBodyLimit))));
  return decoded(read_transfer_manifest(body));
}

Result<std::string> fetch_payload(std::string_view server_url, std::string_view auth_token,
                                  std::string_view transfer_id) {
  const std::string path = "/v1/transfers/" + std::string(transfer_id) + "/payload";
  return complete_body(TRY(relay_get(server_url, auth_token, path, kRelayPayloadLimit)));
}

Status acknowledge_transfer(std::string_view server_url, std::string_view auth_token, std::string_view transfer_id) {
  const std::string base = TRY(validated_transfer_server_url(server_url));
  http::Request request;
  request.method = "POST";
  request.url = base + "/v1/transfers/" + std::string(transfer_id) + "/ack";
  request.headers.push_back(bearer(auth_token));
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = R"({"status":"applied"})";
  TRY(ensure_success_status(TRY(send(std::move(request), kRelayErrorBodyLimit))));
  return ok();
}

}  // namespace velmora::transfer
