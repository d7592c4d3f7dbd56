#include "text.hpp"
#include <gtest/gtest.h>
TEST(Text, Smoke) { EXPECT_EQ(ircscript::internal::toLower("ABC"), "abc"); }
