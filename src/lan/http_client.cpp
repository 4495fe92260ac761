/*
 * Reads the header values the client uses, tells whether the environment names a proxy, and sends
 * agent requests one hop at a time. send parses the URL and runs each hop through the curl
 * transport when proxies are in use, otherwise through a direct exchange. Every hop shares one
 * deadline. A redirect is followed only toward another agent target, with its method, body and
 * headers adjusted before the next hop.
 */
#include "lan/http_client.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "lan/access_policy.hpp"
#include "lan/http_transport.hpp"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

std::string sending_error(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

}  // namespace

// Trailing CR and LF are stripped, and lines without a colon, such as a status line, are skipped.
// The first content-type or location seen wins; later repeats are ignored.
void note_header_line(std::string_view line, HeadValues& values) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const auto name = line.substr(0, colon);
  std::optional<std::string>* slot = nullptr;
  if (beast::iequals(name, "content-type")) {
    slot = &values.content_type;
  } else if (beast::iequals(name, "location")) {
    slot = &values.location;
  }
  if (slot && !*slot) *slot = std::string(trim_blanks(line.substr(colon + 1)));
}

// A variable set to an empty string counts as unset.
bool proxy_in_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

AgentHttpClient::AgentHttpClient(asio::any_io_executor executor, bool through_proxies)
    : executor_(std::move(executor)), through_proxies_(through_proxies) {}

AgentHttpClient::~AgentHttpClient() = default;

asio::awaitable<AgentResult> AgentHttpClient::send(AgentRequest request) {
  // With a 700 ms limit and a first hop taking 500 ms, the second hop gets the remaining 200 ms.
  const auto deadline = Clock::now() + request.time_limit;
  // Errors name the URL as the caller gave it, later hops as followed.
  std::string shown = std::move(request.url);
  auto url = parse_http_url(shown);
  if (!url) co_return AgentError{sending_error(shown)};
  // Made on the first send that needs it and kept for later ones; when loading fails, curl_ stays
  // empty and the next send tries again.
  if (through_proxies_ && !curl_) {
    curl_ = CurlTransport::create(executor_);
    if (!curl_) co_return AgentError{sending_error(shown)};
  }
  std::string method = std::move(request.method);
  std::string body = std::move(request.body);
  auto headers = std::move(request.headers);

  for (int hop = 0;; ++hop) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return AgentError{sending_error(shown)};
    const Exchange exchange{method, *url, headers, body, left, request.max_response_body};
    // Not a conditional expression: GCC 12 destroys the result of a co_await
    // inside one twice.
    ExchangeResult result;
    if (curl_) {
      result = co_await curl_->exchange(exchange);
    } else {
      result = co_await exchange_directly(exchange);
    }
    if (!result.head_done) co_return AgentError{sending_error(shown)};

    AgentResponse& response = result.response;
    // A cut-off body is dropped, but the status still reaches the caller.
    if (!response.body_complete) {
      response.body.clear();
      co_return std::move(response);
    }
    // The redirect answer itself is returned when it is the last allowed hop or has no Location.
    if (!is_redirect(response.status) || hop == MAX_REDIRECTS || !result.location) co_return std::move(response);
    // An agent may only send the bridge on to another agent target: a
    // redirect anywhere else is handed back as the answer.
    auto next = resolve_location(*url, *result.location);
    // The host is replaced by the parsed target's own text.
    const auto target = next ? parse_agent_target(next->host) : std::nullopt;
    if (!target) co_return std::move(response);
    next->host = target->to_string();

    const unsigned status = response.status;
    // 307 and 308 keep method and body; the rewritten cases become GET without a body, so
    // content-type goes too.
    if (((status == 301 || status == 302) && method == "POST") ||
        (status == 303 && method != "GET" && method != "HEAD")) {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const auto& h) { return beast::iequals(h.first, "content-type"); });
    }
    if (next->authority() != url->authority()) {
      // A key meant for one agent is not handed to another.
      std::erase_if(headers, [](const auto& h) { return beast::iequals(h.first, "x-tarnwick-key"); });
    }
    url = std::move(next);
    // Later errors name the followed URL.
    shown = url->text();
  }
}

}  // namespace tarnwick
