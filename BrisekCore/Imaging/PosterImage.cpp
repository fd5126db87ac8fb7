#include "BrisekCore/Imaging/PosterImage.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/LibraryMessages.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {
namespace {

// libvips is loaded when the first image is looked at, not at program start: with the loaders
// it links (SVG, PDF, OpenEXR, HDF5, FITS, MATLAB and the like) it maps some sixty shared
// objects, about 7 MB resident, which every run of a program that never makes a poster (a scan)
// would pay. The library is the one whose headers we were built against (the same ABI version);
// its functions are reached through this table.
#define BRISEK_VIPS_FUNCTIONS(X)                                                                \
  X(vips_version) X(vips_init) X(vips_error_clear) X(vips_block_untrusted_set)                    \
  X(vips_cache_set_max) X(vips_cache_set_max_mem) X(vips_cache_set_max_files)                     \
  X(vips_foreign_find_load_buffer) X(vips_image_new_from_buffer) X(vips_image_get_width)          \
  X(vips_image_get_height) X(vips_image_get_typeof) X(vips_image_get_int)                         \
  X(vips_thumbnail_buffer) X(vips_image_hasalpha) X(vips_array_double_new) X(vips_flatten)        \
  X(vips_area_unref) X(vips_image_guess_interpretation) X(vips_colourspace) X(vips_extract_band)  \
  X(vips_cast) X(vips_jpegsave_buffer)

struct Vips {
#define BRISEK_VIPS_POINTER(name) decltype(&::name) name = nullptr;
  BRISEK_VIPS_FUNCTIONS(BRISEK_VIPS_POINTER)
#undef BRISEK_VIPS_POINTER
};

// The loaded and started library, null until `startVips` has run and when libvips cannot be
// loaded or started (then no image can be read). Its error state (a lock it makes when it starts)
// must not be touched before, and a file refused before any image was looked at never loads it.
std::atomic<const Vips*> libvips{nullptr};

// libvips is loaded and started once per process, and stays loaded. Loaders that its makers do
// not consider safe for hostile input (ImageMagick, MATLAB, FITS and the like) are blocked, and
// the operation cache is off: a cached load from a buffer is keyed by the buffer's address,
// which a later call may reuse for other bytes.
const Vips* startVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    static Vips functions;
    LibraryMessages::route();
    const int abi = VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE;
    void* library = ::dlopen(("libvips.so." + std::to_string(abi)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    bool complete = true;
#define BRISEK_VIPS_LOOKUP(name)                                                 \
  functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  complete = complete && functions.name != nullptr;
    BRISEK_VIPS_FUNCTIONS(BRISEK_VIPS_LOOKUP)
#undef BRISEK_VIPS_LOOKUP
    // What VIPS_INIT checks: the loaded library has the ABI of the headers.
    if (!complete || functions.vips_version(3) - functions.vips_version(5) != abi) return;
    if (functions.vips_init("brisek") != 0) {
      functions.vips_error_clear();
      return;
    }
    functions.vips_block_untrusted_set(TRUE);
    functions.vips_cache_set_max(0);
    functions.vips_cache_set_max_mem(0);
    functions.vips_cache_set_max_files(0);
    libvips.store(&functions);
  });
  return libvips.load();
}

// Owns one reference of a GObject of libvips.
struct ImageRef {
  VipsImage* image = nullptr;
  ImageRef() = default;
  explicit ImageRef(VipsImage* i) : image(i) {}
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (image != nullptr) g_object_unref(image);
  }
  // Replaces the image with the result of one operation that reads it.
  template <typename Operation>
  bool apply(Operation operation) {
    VipsImage* out = nullptr;
    if (operation(image, &out) != 0 || out == nullptr) {
      if (out != nullptr) g_object_unref(out);
      return false;
    }
    g_object_unref(image);
    image = out;
    return true;
  }
};

[[noreturn]] void refuse() {
  if (const Vips* started = libvips.load()) started->vips_error_clear();
  throw BrisekError::invalidPoster();
}

// A regular file read through an open descriptor, within the byte cap.
std::optional<std::string> readRegularFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  try {
    return files::readBounded(fd, PosterImage::maxFileBytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// True when the name's last extension is not empty and what stands before it, lower-cased, is
// "cover". A leading dot starts no extension (".cover" has none).
bool isCoverName(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  return text::lowercased(std::string_view(name).substr(0, dot)) == "cover";
}

}  // namespace

std::optional<PosterImage::Source> PosterImage::Source::fromBytes(std::string bytes) {
  const Vips* vips = startVips();
  if (bytes.empty() || vips == nullptr) return std::nullopt;
  const char* loader = vips->vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    vips->vips_error_clear();
    return std::nullopt;
  }
  std::string_view name = loader;
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  // Reads the header only: pixels are decoded lazily, and this image is never asked for them.
  ImageRef header(vips->vips_image_new_from_buffer(shared->data(), shared->size(), "", "access",
                                                   VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (header.image == nullptr) {
    vips->vips_error_clear();
    return std::nullopt;
  }
  int width = vips->vips_image_get_width(header.image);
  int height = vips->vips_image_get_height(header.image);
  if (width <= 0 || height <= 0) return std::nullopt;
  // JPEG shrinks by its DCT and WebP by its scaler while they decode; PNG and TIFF are read
  // line by line. A progressive JPEG or an interlaced PNG needs its whole image at once, and so
  // does every other loader.
  int interlaced = 0;
  if (vips->vips_image_get_typeof(header.image, "interlaced") != 0 &&
      vips->vips_image_get_int(header.image, "interlaced", &interlaced) != 0) {
    vips->vips_error_clear();
    interlaced = 1;
  }
  bool shrinksOnLoad =
      interlaced == 0 &&
      (name == "VipsForeignLoadJpegBuffer" || name == "VipsForeignLoadWebpBuffer" ||
       name == "VipsForeignLoadPngBuffer" || name == "VipsForeignLoadTiffBuffer");
  return Source(std::move(shared), width, height, shrinksOnLoad);
}

std::optional<PosterImage::Source> PosterImage::Source::fromFile(
    const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  auto bytes = readRegularFile(fd.get());
  if (!bytes) return std::nullopt;
  return fromBytes(std::move(*bytes));
}

std::string PosterImage::prepare(const std::filesystem::path& file) {
  auto source = Source::fromFile(file);
  if (!source) refuse();
  return prepare(*source);
}

std::string PosterImage::prepareBytes(std::string bytes) {
  auto source = Source::fromBytes(std::move(bytes));
  if (!source) refuse();
  return prepare(*source);
}

std::string PosterImage::prepare(const Source& source) {
  const Vips* vips = startVips();
  if (vips == nullptr) refuse();
  // The header's size is checked before any pixel is decoded.
  if (static_cast<std::int64_t>(source.width()) * source.height() > source.pixelLimit()) refuse();

  const std::string& bytes = source.bytes();
  // The thumbnail operation asks the loader for a reduced decode (JPEG DCT scaling, WebP and
  // HEIF scaling, TIFF and PNG by streaming), applies the orientation tag and never enlarges.
  // Only the first page or frame is loaded. Truncated data is an error, not a
  // grey image (the loader takes that option through its option string).
  ImageRef image;
  if (vips->vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &image.image,
                                  maxSide, "height", maxSide, "size", VIPS_SIZE_DOWN,
                                  "option_string", "fail_on=truncated", nullptr) != 0 ||
      image.image == nullptr) {
    refuse();
  }
  // Transparency is flattened onto white, since JPEG has no alpha.
  if (vips->vips_image_hasalpha(image.image)) {
    double white[] = {255.0, 255.0, 255.0};
    VipsArrayDouble* background = vips->vips_array_double_new(white, 3);
    bool flattened = image.apply([&](VipsImage* in, VipsImage** out) {
      return vips->vips_flatten(in, out, "background", background, nullptr);
    });
    vips->vips_area_unref(VIPS_AREA(background));
    if (!flattened) refuse();
  }
  // CMYK, 16-bit, greyscale and other colour spaces end as 8-bit sRGB.
  if (vips->vips_image_guess_interpretation(image.image) != VIPS_INTERPRETATION_sRGB ||
      image.image->Bands != 3) {
    if (!image.apply([vips](VipsImage* in, VipsImage** out) {
          return vips->vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
        })) {
      refuse();
    }
  }
  if (image.image->Bands > 3) {
    if (!image.apply([vips](VipsImage* in, VipsImage** out) {
          return vips->vips_extract_band(in, out, 0, "n", 3, nullptr);
        })) {
      refuse();
    }
  }
  if (image.image->BandFmt != VIPS_FORMAT_UCHAR) {
    if (!image.apply([vips](VipsImage* in, VipsImage** out) {
          return vips->vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
        })) {
      refuse();
    }
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips->vips_jpegsave_buffer(image.image, &buffer, &length, "Q", quality, "strip", TRUE,
                                 nullptr) != 0 ||
      buffer == nullptr || length == 0) {
    g_free(buffer);
    refuse();
  }
  std::string result(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return result;
}

std::optional<std::string> PosterImage::folderCover(const MountedVolume& volume,
                                                    std::string_view path) {
  std::filesystem::path folder;
  try {
    folder = volume.resolve(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd) return std::nullopt;
  std::vector<std::string> candidates;
  {
    int listFd = ::dup(folderFd.get());
    if (listFd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      ::close(listFd);
      return std::nullopt;
    }
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != ".." && isCoverName(name)) candidates.push_back(std::move(name));
      errno = 0;
    }
    bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(candidates.size());
  for (auto& name : candidates) keyed.emplace_back(text::lowercased(name), std::move(name));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    int order = text::comparePlain(a.first, b.first);
    if (order != 0) return order < 0;
    return text::comparePlain(a.second, b.second) < 0;
  });

  for (const auto& [lower, name] : keyed) {
    std::string relative = path.empty() ? name : std::string(path) + "/" + name;
    try {
      (void)volume.resolve(relative);
    } catch (const std::exception&) {
      continue;
    }
    // Opened beside the folder without following a link, then checked again through the
    // descriptor: a regular file on the volume's device.
    UniqueFd fd(::openat(folderFd.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_dev) != volume.device) {
      continue;
    }
    auto bytes = readRegularFile(fd.get());
    if (!bytes) continue;
    auto source = Source::fromBytes(std::move(*bytes));
    if (!source) continue;
    try {
      return prepare(*source);
    } catch (const BrisekError&) {
      continue;
    }
  }
  return std::nullopt;
}

}  // namespace brisek
