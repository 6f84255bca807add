// Table rows for the text stages: an input and what a stage makes of it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelo::testing {

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

template <typename Fn, std::size_t N>
void expect_cases(Fn&& fn, const TextCase (&cases)[N]) {
  for (const TextCase& c : cases) {
    EXPECT_EQ(fn(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

}  // namespace kelo::testing
