#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"
#include "common/http_message.hpp"
#include "lan/http_client.hpp"

namespace tarnwick {

inline constexpr std::uint16_t AGENT_HTTP_PORT = 8080;
// Time limit of one probe, redirects included.
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{700};
// A pairing answer is a small object: a longer body is not an agent's.
inline constexpr std::size_t MAX_PROBE_BODY = 1024 * 1024;
// Deeper JSON is refused before it is parsed, so that no answer can exhaust
// the stack of the recursive parser.
inline constexpr std::size_t MAX_PROBE_JSON_DEPTH = 128;

// GET /agents
asio::awaitable<Response> list_agents(const BridgeState& state, AgentHttpClient& client, const RequestHead& head);

// The address of the interface that traffic to the internet would leave by;
// nothing is sent to find it.
std::optional<asio::ip::address_v4> local_ipv4();

// The agent record of the body of a pairing answer: the object with "ip" set
// to `address`, or none when the body is not a JSON object with "device_id".
std::optional<nlohmann::json> agent_record(std::string_view body, const asio::ip::address_v4& address);

}  // namespace tarnwick
