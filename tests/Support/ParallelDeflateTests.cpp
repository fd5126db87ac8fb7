#include "BrisekCore/Support/ParallelDeflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrisekCore/Support/AtomicFile.h"
#include "BrisekCore/Support/FileIO.h"
#include "TempDir.h"

namespace brisek {
namespace {

// Inflates a raw DEFLATE stream with zlib, which must find exactly one stream, ended, with no
// bytes after it.
std::string inflateWithZlib(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  std::vector<unsigned char> piece(1 << 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(piece.data()), piece.size() - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_out != 0) break;
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  std::size_t left = stream.avail_in;
  inflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("the stream did not end");
  if (left != 0) throw std::runtime_error("bytes after the stream");
  return out;
}

// The same with libdeflate, the program's own inflater, given the exact size.
std::string inflateWithLibdeflate(const std::string& compressed, std::size_t size) {
  libdeflate_decompressor* handle = libdeflate_alloc_decompressor();
  std::string out(size, '\0');
  std::size_t produced = 0;
  libdeflate_result result = libdeflate_deflate_decompress(
      handle, compressed.data(), compressed.size(), out.data(), size, &produced);
  libdeflate_free_decompressor(handle);
  if (result != LIBDEFLATE_SUCCESS) throw std::runtime_error("libdeflate refused the stream");
  out.resize(produced);
  return out;
}

// Text shaped like snapshot JSON: repeated keys, paths sharing long prefixes, numbers.
std::string jsonLike(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    out += "{\"path\":\"Фильмы/Сериал " + std::to_string(random() % 50) + "/Сезон " +
           std::to_string(random() % 9) + "/Серия " + std::to_string(random() % 30) +
           ".mkv\",\"stats\":{\"bytes\":" + std::to_string(random()) + ",\"files\":1}},";
  }
  out.resize(size);
  return out;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Every cut between blocks must join into one stream that both inflaters read back whole:
// inputs of 0 bytes, of less than a block, exactly at block boundaries, one byte either side,
// text whose matches reach back across the cuts (through the dictionary), and bytes that do not
// compress; written at once and in odd pieces; with one worker and with several; with zlib and
// with igzip.
TEST(ParallelDeflate, BlocksJoinIntoOneStreamThatAnyInflaterReads) {
  constexpr std::size_t block = 40000;  // above the 32 KiB window, so cuts fall mid-window
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty", ""},
      {"one byte", "x"},
      {"under a block", jsonLike(block - 1, 1)},
      {"one block", jsonLike(block, 2)},
      {"a byte over", jsonLike(block + 1, 3)},
      {"many blocks", jsonLike(block * 9 + 123, 4)},
      {"exact blocks", jsonLike(block * 5, 5)},
      {"random", randomBytes(block * 3 + 7, 6)},
      {"repeated across cuts", std::string(block * 4, 'a') + jsonLike(block, 7)},
  };
  for (auto [level, workers] :
       {std::pair{6, 1u}, std::pair{6, 3u}, std::pair{1, 2u},
        std::pair{ParallelDeflate::fastest, 1u}, std::pair{ParallelDeflate::fastest, 3u}}) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{997}}) {
      for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name + ", level " + std::to_string(level) + ", " + std::to_string(workers) +
                     " workers, pieces of " + std::to_string(piece));
        std::string compressed;
        std::size_t sinkCalls = 0;
        ParallelDeflate deflater(
            [&](std::string_view bytes) {
              compressed.append(bytes);
              ++sinkCalls;
            },
            level, workers, block);
        if (piece == 0) {
          deflater.write(input);
        } else {
          for (std::size_t at = 0; at < input.size(); at += piece) {
            deflater.write(std::string_view(input).substr(at, piece));
          }
        }
        deflater.finish();
        EXPECT_EQ(inflateWithZlib(compressed), input);
        EXPECT_EQ(inflateWithLibdeflate(compressed, input.size()), input);
        EXPECT_EQ(sinkCalls, std::max<std::size_t>(1, (input.size() + block - 1) / block));
      }
    }
  }
}

// Texts made by jobs on the workers join the stream in the order the jobs were added, mixed
// with written bytes, whatever their sizes (pieces shorter than the window take the tail of
// several before them as their dictionary); a failing job ends the stream with its error.
TEST(ParallelDeflate, ProducedTextsFollowInTheirOrder) {
  for (auto [level, workers] :
       {std::pair{6, 1u}, std::pair{6, 4u}, std::pair{ParallelDeflate::fastest, 4u}}) {
    SCOPED_TRACE(std::to_string(level) + ", " + std::to_string(workers));
    std::string expected;
    std::string compressed;
    ParallelDeflate deflater([&](std::string_view bytes) { compressed.append(bytes); }, level,
                             workers, 50000);
    for (int i = 0; i < 40; ++i) {
      std::size_t size = i % 5 == 0 ? 10 : i % 3 == 0 ? 70000 : 9000;
      std::string text = jsonLike(size, static_cast<unsigned>(i));
      expected += text;
      if (i % 7 == 3) {
        deflater.write(text);
      } else {
        deflater.produce([text](std::string& out) { out += text; });
      }
    }
    deflater.write("tail");
    expected += "tail";
    deflater.finish();
    EXPECT_EQ(inflateWithZlib(compressed), expected);
    EXPECT_EQ(inflateWithLibdeflate(compressed, expected.size()), expected);
  }
  ParallelDeflate failing([](std::string_view) {}, ParallelDeflate::defaultLevel, 2);
  EXPECT_THROW(
      {
        failing.produce([](std::string& out) { out = "fine"; });
        failing.produce([](std::string&) { throw std::runtime_error("no text"); });
        for (int i = 0; i < 20; ++i) failing.produce([](std::string& out) { out = "more"; });
        failing.finish();
      },
      std::runtime_error);
}

// A second stream of nearly the same texts takes the blocks of the first for the texts that did
// not change and that follow an unchanged one (so that their dictionary is the same text): the
// block after a copied one is compressed without a dictionary, and the whole is one stream.
TEST(ParallelDeflate, BlocksOfAnEarlierStreamCanBeAddedCompressed) {
  auto run = [](const std::vector<std::string>& texts, const std::vector<std::string>* reuse,
                std::vector<std::string>& blocks,
                std::vector<ParallelDeflate::BlockReport>& reports) {
    std::string compressed;
    ParallelDeflate deflater([&](std::string_view bytes) { compressed.append(bytes); },
                             ParallelDeflate::fastest, 3);
    deflater.observeBlocks([&](const ParallelDeflate::BlockReport& report) {
      blocks.emplace_back();  // cut from the stream below
      reports.push_back(report);
    });
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (reuse && !(*reuse)[i].empty()) {
        deflater.produceCompressed([block = (*reuse)[i]](std::string& out) { out = block; });
      } else {
        deflater.produce([text = texts[i]](std::string& out) { out = text; });
      }
    }
    deflater.finish();
    // Cut the stream at the reported sizes.
    std::size_t at = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      blocks[i] = compressed.substr(at, reports[i].compressedBytes);
      at += reports[i].compressedBytes;
    }
    EXPECT_EQ(at, compressed.size());
    return compressed;
  };
  std::vector<std::string> texts;
  for (unsigned i = 0; i < 16; ++i) texts.push_back(jsonLike(40000 + i * 100, i));
  std::vector<std::string> blocks;
  std::vector<ParallelDeflate::BlockReport> reports;
  std::string first = run(texts, nullptr, blocks, reports);
  std::string original;
  for (const auto& text : texts) original += text;
  EXPECT_EQ(inflateWithZlib(first), original);
  ASSERT_EQ(reports.size(), texts.size() + 1);  // and the empty final block
  EXPECT_EQ(reports[0].dictionaryBytes, 0u);
  EXPECT_EQ(reports[1].dictionaryBytes, std::size_t{32} << 10);
  EXPECT_EQ(reports[1].textBytes, texts[1].size());

  std::vector<std::string> changed = texts;
  changed[0] = jsonLike(100, 99);
  changed[7] = jsonLike(50000, 98);
  std::vector<std::string> reuse(texts.size());
  for (std::size_t i = 2; i < texts.size(); ++i) {
    if (i != 7 && i != 8) reuse[i] = blocks[i];
  }
  std::vector<std::string> again;
  std::vector<ParallelDeflate::BlockReport> againReports;
  std::string compressed = run(changed, &reuse, again, againReports);
  std::string expected;
  for (const auto& text : changed) expected += text;
  EXPECT_EQ(inflateWithZlib(compressed), expected);
  EXPECT_EQ(inflateWithLibdeflate(compressed, expected.size()), expected);
  EXPECT_EQ(againReports[1].dictionaryBytes, 100u);  // all the text before it
  EXPECT_TRUE(againReports[2].added);
  EXPECT_EQ(againReports[2].textBytes, 0u);
  EXPECT_FALSE(againReports[7].added);
  EXPECT_EQ(againReports[7].dictionaryBytes, 0u);  // after a copied block
  EXPECT_EQ(againReports[8].dictionaryBytes, std::size_t{32} << 10);

  ParallelDeflate failing([](std::string_view) {}, ParallelDeflate::fastest, 2);
  EXPECT_THROW(
      {
        failing.produce([](std::string& out) { out = "fine"; });
        failing.produceCompressed([](std::string&) { throw std::runtime_error("unreadable"); });
        for (int i = 0; i < 20; ++i) failing.produce([](std::string& out) { out = "more"; });
        failing.finish();
      },
      std::runtime_error);
}

// The stream is the same bytes whatever the number of workers and the order in which their
// jobs end (the files of later saves copy its blocks): texts longer and shorter than the window,
// and jobs that end late, early or out of order.
TEST(ParallelDeflate, StreamDoesNotDependOnTheWorkers) {
  std::string expected;
  auto stream = [&expected](unsigned workers, bool late) {
    expected.clear();
    std::string compressed;
    ParallelDeflate deflater([&](std::string_view bytes) { compressed.append(bytes); },
                             ParallelDeflate::fastest, workers, 50000);
    for (int i = 0; i < 60; ++i) {
      std::size_t size = i % 4 == 1 ? 200 : i % 4 == 2 ? 20000 : 90000;
      std::string text = jsonLike(size, static_cast<unsigned>(i));
      auto delay = std::chrono::microseconds(late ? (i * 7919) % 3000 : 0);
      expected += text;
      deflater.produce([text, delay](std::string& out) {
        std::this_thread::sleep_for(delay);
        out += text;
      });
      if (i % 9 == 4) {
        std::string written = jsonLike(70000, static_cast<unsigned>(100 + i));
        expected += written;
        deflater.write(written);
      }
    }
    deflater.finish();
    return compressed;
  };
  std::string alone = stream(1, false);
  EXPECT_EQ(inflateWithLibdeflate(alone, expected.size()), expected);
  EXPECT_EQ(stream(8, false), alone);
  EXPECT_EQ(stream(8, true), alone);
  EXPECT_EQ(stream(3, true), alone);
}

// The dictionary keeps the cost of the cuts small: blocks compressed apart make a stream within
// a percent of one compressed whole at the same level.
TEST(ParallelDeflate, CutsCostLittle) {
  std::string input = jsonLike(8 << 20, 9);
  std::string parallel = ParallelDeflate::compress(input, 6, 4);
  uLongf wholeSize = compressBound(static_cast<uLong>(input.size()));
  std::string whole(wholeSize, '\0');
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(whole.data());
  stream.avail_out = static_cast<uInt>(whole.size());
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  whole.resize(whole.size() - stream.avail_out);
  deflateEnd(&stream);
  EXPECT_EQ(inflateWithZlib(parallel), input);
  EXPECT_LE(static_cast<double>(parallel.size()), static_cast<double>(whole.size()) * 1.01);
}

// A sink that fails ends the stream with its error; nothing is left running.
TEST(ParallelDeflate, FailingSinkPassesItsErrorOn) {
  std::string input = jsonLike(5 << 20, 10);
  int calls = 0;
  ParallelDeflate deflater(
      [&](std::string_view) {
        if (++calls == 2) throw std::runtime_error("disk full");
      },
      ParallelDeflate::defaultLevel, 2, 1 << 20);
  EXPECT_THROW(
      {
        deflater.write(input);
        deflater.finish();
      },
      std::runtime_error);
}

// An atomic file is in place whole after `commit`, and leaves nothing behind when it is given
// up or its rename fails.
TEST(AtomicFile, CommittedWholeOrNotAtAll) {
  test::TempDir dir;
  auto target = dir.path() / "out.bin";
  files::writeAtomically(target, "old");
  {
    files::AtomicFile file(target);
    file.write("new ");
    file.write("content");
    EXPECT_EQ(files::readBounded(target, 100), "old");
    file.commit();
  }
  EXPECT_EQ(files::readBounded(target, 100), "new content");
  {
    files::AtomicFile file(target);
    file.write("abandoned");
  }
  EXPECT_EQ(files::readBounded(target, 100), "new content");
  {
    // A folder in the target's place: the rename fails, the temporary file goes.
    auto folder = dir.path() / "folder";
    std::filesystem::create_directories(folder / "inside");
    files::AtomicFile file(folder);
    file.write("x");
    EXPECT_THROW(file.commit(), std::system_error);
  }
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(item.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "out.bin"}));
  EXPECT_THROW(files::AtomicFile(dir.path() / "missing" / "file"), std::system_error);
}

// A large file's bytes past the first megabytes go to the disk in aligned chunks on a thread of
// the file's own: whatever its size and however it is handed over, the file holds exactly the
// bytes written, in order, and a file given up after that point leaves nothing behind.
TEST(AtomicFile, LargeFileWrittenAroundThePageCacheIsExact) {
  test::TempDir dir;
  constexpr std::size_t from = files::AtomicFile::directFromBytes;
  constexpr std::size_t chunk = files::AtomicFile::directChunkBytes;
  std::mt19937 random(7);
  std::string bytes(from + 12 * chunk + 4097, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  struct Case {
    std::size_t size;
    std::size_t piece;  // 0: one write
  };
  const Case cases[] = {
      {from - 1, 4096},         // all through the page cache
      {from, 0},                // up to the switch exactly
      {from + 1, 0},            // one byte past it, left for the end
      {from + 2 * chunk, 70001},  // whole chunks, nothing left over
      {from + 3 * chunk + 4095, 1 << 20},      // an aligned part and a tail in the last chunk
      {from + 12 * chunk + 4097, chunk + 7},  // more chunks than are kept in memory, synced
  };
  for (const auto& [size, piece] : cases) {
    SCOPED_TRACE(size);
    auto target = dir.path() / "large.bin";
    std::string_view content(bytes.data(), size);
    {
      files::AtomicFile file(target);
      std::string_view left = content;
      while (!left.empty()) {
        std::size_t take = piece == 0 ? left.size() : std::min(piece, left.size());
        file.write(left.substr(0, take));
        left.remove_prefix(take);
      }
      file.commit();
    }
    EXPECT_TRUE(files::readBounded(target, bytes.size()) == content);
  }
  {
    files::AtomicFile file(dir.path() / "abandoned.bin");
    file.write(std::string_view(bytes.data(), from + 3 * chunk + 5));
  }
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(item.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"large.bin"});
}

}  // namespace
}  // namespace brisek
