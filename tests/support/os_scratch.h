// A scratch directory for the platform-layer tests, made and removed through the layer
// itself, so that the tests build and run unchanged on every platform.
#pragma once

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "os/dir.h"
#include "os/path.h"

namespace tarrow::os {

class OsScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = joinPath(tempDir(), "os_test_" + std::to_string(rd()) + std::to_string(rd()));
    Error e = makeDir(dir_, 0755);
    ASSERT_FALSE(e) << e.message();
  }
  void TearDown() override {
    Error e = removeAll(dir_);
    EXPECT_FALSE(e) << e.message();
  }
  std::string path(const std::string& name) const { return joinPath(dir_, name); }

  std::string dir_;
};

}  // namespace tarrow::os
