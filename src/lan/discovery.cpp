#include "lan/discovery.hpp"

#include <array>

#include "lan/access_policy.hpp"

namespace tarnwick {

namespace {

constexpr int HOSTS_PER_NETWORK = 254;

// The nesting depth of JSON text: brackets inside strings do not count.
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

asio::awaitable<std::optional<nlohmann::json>> probe_agent(AgentHttpClient& client, asio::ip::address_v4 address) {
  AgentRequest request;
  request.url = "http://" + address.to_string() + ":" + std::to_string(AGENT_HTTP_PORT) + "/api/pairing/info";
  request.time_limit = PROBE_TIME_LIMIT;
  request.max_response_body = MAX_PROBE_BODY;
  const AgentResult result = co_await client.send(std::move(request));
  const auto* response = std::get_if<AgentResponse>(&result);
  if (!response || response->status < 200 || response->status > 299 || !response->body_complete) {
    co_return std::nullopt;
  }
  co_return agent_record(response->body, address);
}

// What the handler and the probes it started share: the probes outlive the
// handler when its connection goes away.
struct Scan {
  explicit Scan(const asio::any_io_executor& executor) : all_done(executor, asio::steady_timer::time_point::max()) {}
  std::array<std::optional<nlohmann::json>, HOSTS_PER_NETWORK> records;
  int running = HOSTS_PER_NETWORK;
  asio::steady_timer all_done;
};

}  // namespace

std::optional<nlohmann::json> agent_record(std::string_view body, const asio::ip::address_v4& address) {
  if (json_depth(body) > MAX_PROBE_JSON_DEPTH) return std::nullopt;
  // Strict: only blanks may follow the value, and the text must be UTF-8.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object() || !value.contains("device_id")) return std::nullopt;
  value["ip"] = address.to_string();
  return value;
}

std::optional<asio::ip::address_v4> local_ipv4() {
  asio::io_context io;
  udp::socket socket(io);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  // A UDP connect only picks the route: no datagram leaves.
  const udp::endpoint public_peer(asio::ip::make_address_v4("8.8.8.8"), 80);
  do {
    socket.connect(public_peer, ec);
  } while (ec == asio::error::interrupted);
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  return local.address().to_v4();
}

namespace {

// The list is for pages of allowed origins, which are served from another
// origin than the bridge: without this header their browser would hide it.
Response agents_answer(const nlohmann::json& body, std::string_view origin) {
  Response response = json_response(body.dump());
  response.headers.emplace_back("access-control-allow-origin", std::string(origin));
  return response;
}

}  // namespace

asio::awaitable<Response> list_agents(const BridgeState& state, AgentHttpClient& client, const RequestHead& head) {
  const auto origin = request_origin(head);
  if (!is_origin_allowed(origin, state.allowed_origins)) co_return origin_refusal();
  const auto local = local_ipv4();
  if (!local) {
    co_return agents_answer(nlohmann::json{{"agents", nlohmann::json::array()}, {"error", "no local ipv4"}}, *origin);
  }

  const auto executor = co_await asio::this_coro::executor;
  auto scan = std::make_shared<Scan>(executor);
  auto network = local->to_bytes();
  // Every probe is under way before any answer is looked at: the scan takes
  // one probe's time limit, not 254 of them.
  for (int n = 1; n <= HOSTS_PER_NETWORK; ++n) {
    network[3] = static_cast<unsigned char>(n);
    asio::co_spawn(executor, probe_agent(client, asio::ip::address_v4(network)),
                   [scan, n](const std::exception_ptr& failure, std::optional<nlohmann::json> record) {
                     if (!failure) scan->records[n - 1] = std::move(record);
                     if (--scan->running == 0) scan->all_done.cancel();
                   });
  }
  if (scan->running > 0) co_await scan->all_done.async_wait(use_tuple);

  nlohmann::json agents = nlohmann::json::array();
  for (auto& record : scan->records) {
    if (record) agents.push_back(std::move(*record));
  }
  co_return agents_answer(nlohmann::json{{"agents", std::move(agents)}}, *origin);
}

}  // namespace tarnwick
