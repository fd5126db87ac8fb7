#pragma once

// What the fuzz targets share. Each target is one file defining `LLVMFuzzerTestOneInput` (and,
// where it needs a set-up, `LLVMFuzzerInitialize`). In the fuzzing tree libFuzzer drives it; in
// the test trees `Replay.cpp` runs it over the saved inputs in tests/fixtures/fuzz, so that an
// input that once crashed stays a failing test.
//
// A target lets an exception that its parser promises never to throw leave the call: that is a
// finding, as is an invariant that `require` checks. The refusals a parser documents are caught.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brisek::fuzz {

/// The input as text.
inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A folder of the process's own, made on first use below $TMPDIR (else /tmp) and removed when
/// the process ends normally.
const std::filesystem::path& scratchFolder();

/// Writes `contents` whole to the file `name` in the scratch folder, replacing it, and returns
/// its path.
std::filesystem::path writeScratch(std::string_view name, std::string_view contents);

/// Ends the process with a message on standard error when `condition` does not hold: a broken
/// invariant is a finding like a crash.
void require(bool condition, const char* what);

/// The same for two texts that must be equal; both are printed when they differ.
void requireEqual(std::string_view a, std::string_view b, const char* what);

}  // namespace brisek::fuzz
