/*
 * Forwards a page's HTTP call to an agent on the LAN. It checks origin and target, rebuilds the
 * URL on the agent's fixed port, and copies a short list of headers and the size-limited body. It
 * then sends the request through AgentHttpClient and wraps the agent's answer with CORS headers
 * for the page.
 */
#include "lan/agent_proxy.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "lan/access_policy.hpp"
#include "lan/discovery.hpp"

namespace tarnwick {

namespace {

// Only these request headers are copied to the agent; no other header of the page's request is.
constexpr std::string_view FORWARDED_HEADERS[] = {"x-tarnwick-key", "content-type", "accept"};
constexpr std::string_view HEX = "0123456789ABCDEF";

bool is_path_byte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Letters, digits, these punctuation marks and '/' stay literal. Everything else is encoded,
  // including '%', '?', '#', space and non-ASCII bytes.
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_query_byte(unsigned char c) {
  // The query keeps visible ASCII except '#', so %xx escapes already there pass unchanged while
  // spaces and control bytes are encoded.
  return c >= 0x21 && c <= 0x7E && c != '#';
}

template <typename Keep>
void append_encoded(std::string& out, std::string_view text, Keep keep) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      // Uses upper-case hex digits, so a space becomes %20 and byte 0xE9 becomes %E9.
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
}

Response answer_from(AgentResponse agent, std::string_view origin) {
  std::string content_type = std::string(APPLICATION_JSON);
  // A content type holding bytes outside plain header text falls back to application/json rather
  // than being echoed.
  if (agent.content_type && is_plain_header_text(*agent.content_type)) content_type = std::move(*agent.content_type);
  // A body the client did not receive in full is sent as empty, while the agent's status is kept.
  if (!agent.body_complete) agent.body.clear();
  return Response{agent.status,
                  {{"content-type", std::move(content_type)},
                   {"access-control-allow-origin", std::string(origin)},
                   {"access-control-allow-headers", "x-tarnwick-key, content-type"}},
                  std::move(agent.body)};
}

}  // namespace

std::string agent_url(const asio::ip::address_v4& agent, std::string_view path, std::optional<std::string_view> query) {
  std::string url = "http://" + agent.to_string() + ":" + std::to_string(AGENT_HTTP_PORT) + "/";
  append_encoded(url, path, is_path_byte);
  if (query) {
    url += '?';
    append_encoded(url, *query, is_query_byte);
  }
  return url;
}

asio::awaitable<Response> proxy_agent_request(const BridgeState& state, AgentHttpClient& client, std::string_view ip,
                                              std::string_view path, std::optional<std::string_view> query,
                                              const RequestHead& head, const BodyReader& read_body) {
  const auto origin = request_origin(head);
  if (!is_origin_allowed(origin, state.allowed_origins)) co_return origin_refusal();
  const auto agent = parse_agent_target(ip);
  if (!agent) co_return target_refusal();

  AgentRequest request;
  request.method = std::string(head.method_string());
  request.url = agent_url(*agent, path, query);
  for (const auto name : FORWARDED_HEADERS) {
    if (const auto value = first_header(head, name)) request.headers.emplace_back(name, *value);
  }
  // A body over MAX_FORWARD_BODY, or one that cannot be read, gives a 400 before the agent is
  // contacted.
  auto body = co_await read_body(MAX_FORWARD_BODY);
  if (!body) co_return text_response(400, "body too large");
  request.body = std::move(*body);
  request.time_limit = AGENT_REQUEST_TIME_LIMIT;

  AgentResult result = co_await client.send(std::move(request));
  if (auto* failure = std::get_if<AgentError>(&result)) {
    co_return text_response(502, "agent unreachable: " + failure->description);
  }
  try {
    // origin passed is_origin_allowed, which rejects an absent value, so dereferencing it here is
    // defined.
    co_return answer_from(std::move(std::get<AgentResponse>(result)), *origin);
  } catch (const std::bad_alloc&) {
    co_return Response{500, {}, {}};
  }
}

}  // namespace tarnwick
