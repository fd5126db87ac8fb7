/*
 * Exercises the poster code end to end: libvips encodes black test pictures in memory, PosterImage
 * turns them into poster bytes, and the result is loaded again to check its size, bands, loader,
 * average and orientation. Bad input to prepareBytes must end in a BrisekError with the code
 * invalidPoster, while folderCover reports that it found nothing by returning an empty optional.
 * The folder tests work on a fresh temporary directory wrapped in a MountedVolume. The picture
 * builder touches PosterImage before its first libvips call, so tests should get their pictures
 * through it.
 */
#include "BrisekCore/Imaging/PosterImage.h"

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "BrisekCore/Support/BrisekError.h"
#include "tests/TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

// Owns a libvips image made by a test.
struct Image {
  // Holds one reference, dropped in the destructor. It may be null, since a failed load is wrapped
  // too.
  VipsImage* image = nullptr;
  explicit Image(VipsImage* i) : image(i) {}
  // A copy would drop the same reference twice.
  Image(const Image&) = delete;
  ~Image() {
    if (image != nullptr) g_object_unref(image);
  }
};

// A black image of the given size and bands (cheap to make even at 24 megapixels).
VipsImage* gradient(int width, int height, int bands) {
  // Asking for a source first makes sure libvips has been started by the code under test.
  (void)PosterImage::Source::fromBytes("x");
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
  VipsImage* cast = nullptr;
  EXPECT_EQ(vips_cast(black, &cast, VIPS_FORMAT_UCHAR, nullptr), 0);
  // The cast result keeps its own reference to its input, so this one can go now. The caller owns
  // the image returned.
  g_object_unref(black);
  return cast;
}

// The suffix, such as ".jpg", selects the libvips saver. The saver allocates the buffer with GLib,
// so the bytes are copied into the string before g_free releases it.
std::string encode(VipsImage* image, const char* suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr), 0)
      << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::string makeImage(int width, int height, const char* suffix, int bands = 3) {
  Image image(gradient(width, height, bands));
  return encode(image.image, suffix);
}

// The defaults describe bytes that failed to load: zero size and no bands. Orientation 1 means
// upright, and also stands for a missing tag.
struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  double average = 0;
  int orientation = 1;
  std::string loader;
};

Decoded decode(const std::string& bytes) {
  Decoded result;
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  result.loader = loader != nullptr ? loader : "";
  // The image reads from the caller's bytes without copying them, so it must not outlive them;
  // here it is released when the function returns.
  Image image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (image.image == nullptr) return result;
  result.width = vips_image_get_width(image.image);
  result.height = vips_image_get_height(image.image);
  result.bands = vips_image_get_bands(image.image);
  // Loading may read little more than the header. Averaging needs every pixel, so it forces a full
  // decode and exposes damaged image data.
  EXPECT_EQ(vips_avg(image.image, &result.average, nullptr), 0);
  // Reading an absent field is an error in libvips, so its presence is tested first.
  if (vips_image_get_typeof(image.image, "orientation") != 0) {
    vips_image_get_int(image.image, "orientation", &result.orientation);
  }
  return result;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Requires the exact error code. An exception of another type is not caught here and fails the
// calling test.
void expectInvalid(const std::string& bytes) {
  try {
    PosterImage::prepareBytes(bytes);
    ADD_FAILURE() << "prepared " << bytes.size() << " bytes";
  } catch (const BrisekError& error) {
    EXPECT_EQ(error.code(), BrisekError::Code::invalidPoster);
  }
}

// A valid PNG whose header declares `width` × `height` but which carries one tiny data chunk.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
  // Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, while
  // the CRC covers type and data together.
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    auto be = [&out](std::uint32_t v) {
      // Writes the highest byte first, as PNG requires: 100000 becomes 00 01 86 A0.
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    be(static_cast<std::uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    be(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return out;
  };
  std::string header;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(v >> shift));
  }
  // The length is given because the literal contains zero bytes, which would otherwise end the
  // string early.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  unsigned char raw[] = {0, 0, 0, 0};
  unsigned char packed[64];
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  uLongf packedSize = sizeof packed;
  compress(packed, &packedSize, raw, sizeof raw);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
         chunk("IDAT", std::string(reinterpret_cast<char*>(packed), packedSize)) +
         chunk("IEND", "");
}

TEST(PosterImage, ScalesTheLongerSideDownAndNeverUp) {
  struct Case {
    int width, height;
    const char* suffix;
    int expectedWidth, expectedHeight;
  };
  // The longer side is limited to 800: 6000x4000 gives 4000 * 800 / 6000 = 533, and 300x1200 gives
  // 300 * 800 / 1200 = 200. 600x400 already fits and keeps its size.
  for (const Case& c : {Case{6000, 4000, ".jpg", 800, 533}, Case{4000, 3000, ".jpg", 800, 600},
                        Case{600, 400, ".png", 600, 400}, Case{300, 1200, ".webp", 200, 800}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + c.suffix);
    Decoded poster = decode(PosterImage::prepareBytes(makeImage(c.width, c.height, c.suffix)));
    EXPECT_EQ(poster.loader, "VipsForeignLoadJpegBuffer");
    EXPECT_EQ(poster.width, c.expectedWidth);
    EXPECT_NEAR(poster.height, c.expectedHeight, 1);
    EXPECT_EQ(poster.bands, 3);
  }
}

TEST(PosterImage, AppliesTheOrientationTag) {
  Image plain(gradient(1200, 600, 3));
  VipsImage* copy = nullptr;
  ASSERT_EQ(vips_copy(plain.image, &copy, nullptr), 0);
  Image tagged(copy);
  // Orientation 6 asks for a quarter turn, so 1200x600 is shown as 600x1200 and shrinks to
  // 400x800. The poster must then carry no further turn, or viewers would rotate it twice.
  vips_image_set_int(tagged.image, "orientation", 6);
  std::string jpeg = encode(tagged.image, ".jpg");
  // Confirms that the tag survived encoding; otherwise the test would prove nothing.
  ASSERT_EQ(decode(jpeg).orientation, 6);

  Decoded poster = decode(PosterImage::prepareBytes(jpeg));
  EXPECT_EQ(poster.width, 400);
  EXPECT_EQ(poster.height, 800);
  EXPECT_EQ(poster.orientation, 1);
}

TEST(PosterImage, FlattensTransparencyOntoWhite) {
  Image opaque(gradient(64, 64, 3));
  VipsImage* alpha = nullptr;
  ASSERT_EQ(vips_black(&alpha, 64, 64, nullptr), 0);
  Image zero(alpha);
  VipsImage* rgba = nullptr;
  ASSERT_EQ(vips_bandjoin2(opaque.image, zero.image, &rgba, nullptr), 0);
  Image transparent(rgba);
  VipsImage* cast = nullptr;
  ASSERT_EQ(vips_cast(transparent.image, &cast, VIPS_FORMAT_UCHAR, nullptr), 0);
  Image png(cast);
  Decoded poster = decode(PosterImage::prepareBytes(encode(png.image, ".png")));
  EXPECT_EQ(poster.bands, 3);
  // The colour bands are black and the alpha is zero. Dropping the alpha would average about 0,
  // whereas white averages 255; the margin leaves room for JPEG loss.
  EXPECT_GT(poster.average, 250.0);
}

TEST(PosterImage, ConvertsCmykToRgb) {
  Image four(gradient(200, 100, 4));
  VipsImage* cmyk = nullptr;
  // Relabels the four bands as CMYK without changing pixel values, so the JPEG saver writes a
  // four-band file.
  ASSERT_EQ(vips_copy(four.image, &cmyk, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr), 0);
  Image source(cmyk);
  std::string jpeg = encode(source.image, ".jpg");
  ASSERT_EQ(decode(jpeg).bands, 4);
  Decoded poster = decode(PosterImage::prepareBytes(jpeg));
  EXPECT_EQ(poster.bands, 3);
  EXPECT_EQ(poster.width, 200);
}

TEST(PosterImage, TakesOnlyTheFirstPageOrFrame) {
  Image page(gradient(120, 90, 3));
  VipsImage* pages[] = {page.image, page.image, page.image};
  VipsImage* stacked = nullptr;
  ASSERT_EQ(vips_arrayjoin(pages, &stacked, 3, "across", 1, nullptr), 0);
  Image strip(stacked);
  // Marks the 120x270 strip as three pages of 90 rows for the savers. A poster made from the whole
  // strip would be 270 high.
  vips_image_set_int(strip.image, "page-height", 90);
  for (const char* suffix : {".tif", ".gif"}) {
    SCOPED_TRACE(suffix);
    std::string multi = encode(strip.image, suffix);
    Decoded poster = decode(PosterImage::prepareBytes(multi));
    EXPECT_EQ(poster.width, 120);
    EXPECT_EQ(poster.height, 90);
  }
}

TEST(PosterImage, RefusesWhatIsNoImage) {
  std::string jpeg = makeImage(640, 480, ".jpg");
  expectInvalid("");
  expectInvalid("Это просто текст, а не картинка.\n");
  // Half a JPEG still starts with a valid signature, so recognising the format is not enough to
  // accept it.
  expectInvalid(jpeg.substr(0, jpeg.size() / 2));
  expectInvalid(std::string(4096, '\xff'));
}

TEST(PosterImage, RefusesAHugeDeclaredSizeBeforeDecoding) {
  std::string png = pngDeclaring(100000, 100000);
  ASSERT_LT(png.size(), 200u);
  auto source = PosterImage::Source::fromBytes(png);
  // Opening the source succeeds and reports the declared width, so the refusal comes from
  // prepareBytes. The picture would hold 10 billion pixels, about 30 GB as 8-bit RGB.
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->width(), 100000);
  expectInvalid(png);
}

TEST(PosterImage, PreparesFilesAndRefusesMissingOnesAndFolders) {
  test::TempDir dir;
  writeFile(dir.path() / "a.png", makeImage(1000, 500, ".png"));
  EXPECT_EQ(decode(PosterImage::prepare(dir.path() / "a.png")).width, 800);
  writeFile(dir.path() / "empty.jpg", "");
  // The name "." resolves to the temporary directory itself, which covers the folder case.
  for (const char* name : {"missing.jpg", "empty.jpg", "."}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(PosterImage::prepare(dir.path() / name), BrisekError);
  }
}

class FolderCover : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "Films" / "One");
    volume.emplace("test-volume", "Test", true, 1000, dir.path(), "1");
  }
  fs::path folder(const std::string& relative = "Films/One") { return dir.path() / relative; }

  test::TempDir dir;
  // Optional because the volume is built in SetUp, once the folders under its root exist.
  std::optional<MountedVolume> volume;
};

TEST_F(FolderCover, PicksCandidatesInLowerCasedOrder) {
  writeFile(folder() / "cover.png", makeImage(100, 300, ".png"));
  writeFile(folder() / "Cover.JPG", makeImage(300, 100, ".jpg"));
  // The bare name sorts ahead of "cover.jpg", so it would win if a missing extension were
  // accepted. The decoys are 50 wide, which tells them apart from the real candidates at 300 and
  // 100.
  writeFile(folder() / "cover", makeImage(50, 50, ".jpg"));
  writeFile(folder() / "cover.tar.gz", makeImage(50, 50, ".jpg"));
  writeFile(folder() / "my cover.jpg", makeImage(50, 50, ".jpg"));
  auto cover = PosterImage::folderCover(*volume, "Films/One");
  ASSERT_TRUE(cover.has_value());
  EXPECT_EQ(decode(*cover).width, 300);

  // A damaged first candidate lets the next one win; cover.jpeg sorts before cover.jpg.
  writeFile(folder() / "cover.jpeg", "not an image");
  // With both JPEG names now unreadable, the search has to go on to cover.png, which is 100 wide.
  writeFile(folder() / "Cover.JPG", "damaged");
  cover = PosterImage::folderCover(*volume, "Films/One");
  ASSERT_TRUE(cover.has_value());
  EXPECT_EQ(decode(*cover).width, 100);
}

TEST_F(FolderCover, SkipsFoldersAndLinksAndLooksAtTheRoot) {
  fs::create_directory(folder() / "cover.jpg");
  writeFile(dir.path() / "real.jpg", makeImage(40, 30, ".jpg"));
  // The link points to a loadable picture, so the empty result shows that being a link is enough
  // to exclude it.
  fs::create_symlink(dir.path() / "real.jpg", folder() / "cover.png");
  EXPECT_FALSE(PosterImage::folderCover(*volume, "Films/One").has_value());

  writeFile(dir.path() / "COVER.webp", makeImage(40, 30, ".webp"));
  // An empty relative path means the volume's root. The upper-case name also has to match.
  auto cover = PosterImage::folderCover(*volume, "");
  ASSERT_TRUE(cover.has_value());
  EXPECT_EQ(decode(*cover).width, 40);
}

TEST_F(FolderCover, GivesNothingForFoldersItCannotReach) {
  writeFile(folder() / "cover.jpg", makeImage(40, 30, ".jpg"));
  // The link leads to a folder with a usable cover, so following it would return a picture. The
  // other paths are a missing folder, one outside the volume's root, and a file in place of a
  // folder.
  fs::create_directory_symlink(folder(), dir.path() / "Link");
  for (const char* path : {"Films/Missing", "Link", "../x", "Films/One/cover.jpg"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(PosterImage::folderCover(*volume, path).has_value());
  }
}

}  // namespace
}  // namespace brisek
