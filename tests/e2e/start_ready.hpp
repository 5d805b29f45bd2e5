#pragma once
// Starts the program and waits for its page's ready report; a failure is a test failure, and the
// caller gets nothing to drive.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/harness.hpp"

namespace trovana::e2e {

inline std::unique_ptr<Program> start_ready(Options options = {}) {
  auto p = Program::start(std::move(options));
  EXPECT_TRUE(p) << p.error();
  if (!p) return nullptr;
  auto ready = (*p)->wait_ready();
  EXPECT_TRUE(ready) << ready.error();
  return ready ? std::move(*p) : nullptr;
}

}  // namespace trovana::e2e
