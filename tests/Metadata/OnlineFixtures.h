#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/FileIO.h"

namespace brisek::test {

/// A small recorded reply of an online catalogue, from tests/fixtures/online.
inline std::string onlineFixture(const std::string& name) {
  return files::readBounded(std::string(BRISEK_TEST_FIXTURES) + "/online/" + name, 4'000'000);
}

/// The MetadataError a call throws; a test failure when it throws none.
inline MetadataError errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const MetadataError& error) {
    return error;
  }
  ADD_FAILURE() << "no MetadataError";
  return MetadataError::artwork();
}

}  // namespace brisek::test
