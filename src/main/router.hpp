// The route table and the HTTP/1.1 connection that dispatches through it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/bridge_state.hpp"

namespace tarnwick {

class AgentHttpClient;

// What every connection task is given.
struct ServiceContext {
  std::shared_ptr<BridgeState> state;
  std::shared_ptr<AgentHttpClient> agent_client;
};

enum class Route { Health, Bridge, Agents, AgentRequest, AgentPreflight, AgentWs };

struct RouteMatch {
  enum class Kind { NotFound, MethodNotAllowed, Found } kind = Kind::NotFound;
  Route route = Route::Health;
  // The route's methods, for the "allow" header of a 405.
  std::string_view allow;
  // Path parameters as they stand in the request target, still encoded.
  std::string_view ip;
  std::string_view path;
};

// Matches the path of a request target (without its query) and the method.
// HEAD is routed like GET.
RouteMatch match_route(std::string_view method, std::string_view path);

// Serves HTTP/1.1 on one accepted connection until it closes or is upgraded.
asio::awaitable<void> serve_connection(tcp::socket socket, ServiceContext context);

}  // namespace tarnwick
