#include "main/command_line.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {
TEST(CommandLine, Defaults) { EXPECT_EQ(std::get<Settings>(interpret_arguments({})), Settings{}); }
}  // namespace
}  // namespace tarnwick
