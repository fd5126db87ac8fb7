#pragma once

#include <string>

#include "BrisekCore/Support/FileIO.h"

namespace brisek::test {

/// A small recorded reply of an online catalogue, from tests/fixtures/online.
inline std::string onlineFixture(const std::string& name) {
  return files::readBounded(std::string(BRISEK_TEST_FIXTURES) + "/online/" + name, 4'000'000);
}

}  // namespace brisek::test
