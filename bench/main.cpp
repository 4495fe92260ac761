// tarnwick-load: the load tool of the benchmarks (see run.sh).
#include <cstdio>
#include <cstring>
#include <string>

#include "tool.hpp"

int main(int argc, char** argv) {
  // Without a mode it prints usage and exits with 2, the same status as every argument error.
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: tarnwick-load MODE [--key value]... [-- command of the system under test]\n"
                 "modes: serve-udp-echo serve-ws-echo serve-http serve-frame-relay bridge floor http relay\n");
    return 2;
  }
  bench::Args args;
  // Options start after the mode at argv[2]; a bare -- ends them, and everything after it is the
  // command.
  int i = 2;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    // Each option must start with -- and have a value after it, so a trailing key without one is
    // an error.
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "bad argument %s\n", argv[i]);
      return 2;
    }
    // The key is stored without its dashes, and a repeated key keeps the last value.
    args.values[argv[i] + 2] = argv[i + 1];
    ++i;
  }
  for (; i < argc; ++i) args.command.emplace_back(argv[i]);
  const std::string mode = argv[1];
  // Each mode returns its own exit status; an unknown mode exits with 2.
  if (mode == "serve-udp-echo") return bench::serve_udp_echo(args);
  if (mode == "serve-ws-echo") return bench::serve_ws_echo(args);
  if (mode == "serve-http") return bench::serve_http(args);
  if (mode == "serve-frame-relay") return bench::serve_frame_relay(args);
  if (mode == "bridge") return bench::run_bridge(args);
  if (mode == "floor") return bench::run_floor(args);
  if (mode == "http") return bench::run_http(args);
  if (mode == "relay") return bench::run_relay(args);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
