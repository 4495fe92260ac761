/*
 * Passes the arguments after the program name to run_process and returns its exit status.
 */
#include <string>
#include <vector>

#include "main/service.hpp"

int main(int argc, char** argv) {
  return tarnwick::run_process(std::vector<std::string>(argv + 1, argv + argc));
}
