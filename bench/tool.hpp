// Command-line plumbing of the load tool.
#pragma once
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

// "--key value" pairs, then "--" and the command of the system under test.
struct Args {
  std::map<std::string, std::string> values;
  std::vector<std::string> command;
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  long long num(const std::string& key, long long fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 10);
  }
};

int serve_udp_echo(const Args& args);
int serve_ws_echo(const Args& args);
int serve_http(const Args& args);
int serve_frame_relay(const Args& args);
int run_bridge(const Args& args);
int run_floor(const Args& args);
int run_http(const Args& args);
int run_relay(const Args& args);

}  // namespace bench
