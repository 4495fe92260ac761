/*
 * Builds responses with a fixed content type and turns a Response into the raw HTTP/1.x bytes for
 * the socket. first_header gives handlers read access to request headers.
 */
#include "common/http_message.hpp"

namespace tarnwick {

Response text_response(unsigned status, std::string_view body) {
  return Response{status, {{"content-type", std::string(TEXT_PLAIN)}}, std::string(body)};
}

Response json_response(std::string body) {
  return Response{200, {{"content-type", std::string(APPLICATION_JSON)}}, std::move(body)};
}

std::string serialize_response(const Response& response, bool head_only, unsigned version, bool keep_alive) {
  std::string out;
  out.reserve(128 + response.body.size());
  // Beast numbers versions as major*10+minor, so 10 selects HTTP/1.0 and any other value is
  // written as 1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // 1xx, 204 and 304 get neither content-length nor body bytes. A HEAD answer to a 200 with body
  // "hi" carries "content-length: 2" and nothing after the blank line.
  const bool bodiless_status = response.status < 200 || response.status == 204 || response.status == 304;
  if (!bodiless_status) {
    out += "content-length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  // HTTP/1.0 closes by default, so keeping the connection needs this header; 1.1 keeps it without
  // one.
  if (version == 10 && keep_alive) out += "connection: keep-alive\r\n";
  out += "\r\n";
  if (!head_only && !bodiless_status) out += response.body;
  return out;
}

std::optional<std::string_view> first_header(const RequestHead& head, std::string_view name) {
  const auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  // The view points into the storage of `head` and lives only as long as it does.
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace tarnwick
