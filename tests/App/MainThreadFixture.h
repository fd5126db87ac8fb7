#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "BrisekApp/Controller/MainContext.h"
#include "BrisekApp/Controller/Task.h"

namespace brisek::test {

/// Makes the test's thread the main thread and pumps the main context for it.
class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainContext::adoptCurrentThread();
    mainThread_ = std::this_thread::get_id();
  }
  void TearDown() override { MainContext::drain(); }

  /// Pumps until `done` holds; fails the test after 10 seconds.
  void pumpUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(MainContext::runUntil(done)) << "timed out waiting on the main context";
  }
  template <class T>
  T await(const Task<T>& task) {
    pumpUntil([&] { return task.isDone(); });
    if (!task.isDone()) throw std::runtime_error("the task did not finish");
    return task.result();
  }
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

  std::thread::id mainThread_;
};

}  // namespace brisek::test
