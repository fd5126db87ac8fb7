/*
 * Works on strings held as UTF-8: decoding and encoding, normalization, trimming, folding,
 * grapheme counting, transliteration and localized order. ASCII, and for NFC also a table of
 * harmless two-byte characters, is handled directly, while other text goes to ICU. Malformed bytes
 * decode to U+FFFD, and several ICU failures fall back to the input or a plainer result, but a
 * missing normalizer, break iterator or collator aborts. The lookup tables are built once and
 * shared, whereas break iterators, transliterators and collators are kept per thread. The
 * collation locale is shared under a mutex, and a generation counter tells threads when their
 * collator is out of date.
 */
#include "BrisekCore/Support/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/utext.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace brisek::text {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

const icu::Normalizer2& nfcNormalizer() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) std::abort();
    return n;
  }();
  return *instance;
}

const icu::Normalizer2& nfdNormalizer() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) std::abort();
    return n;
  }();
  return *instance;
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// ICU counts in int32_t, so the text has to be shorter than 2 GiB. Malformed sequences become
// U+FFFD in the result.
icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

/// Appends `s` without its non-spacing marks.
void appendWithoutMarks(std::string& out, const icu::UnicodeString& s) {
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    // A character beyond U+FFFF takes two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    appendUtf8(out, static_cast<char32_t>(c));
  }
}

// Folds case first, then decomposes and drops the marks: U+00C9 becomes U+00E9, then "e" plus
// U+0301, then "e". The result can be longer than one character (U+00DF gives "ss") or empty
// (U+0301 alone).
std::string foldCodePoint(char32_t c) {
  // FoldTable runs through the whole range below 0x10000, surrogates included. They have no UTF-8
  // form, so they get the replacement character.
  if (c >= 0xD800 && c <= 0xDFFF) {
    std::string out;
    appendUtf8(out, replacementCharacter);
    return out;
  }
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.foldCase(U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decomposed = nfdNormalizer().normalize(s, status);
  std::string out;
  // Without a decomposition the case-folded form is kept, marks and all.
  if (U_FAILURE(status)) return toUtf8(s);
  appendWithoutMarks(out, decomposed);
  return out;
}

/// The folded form of every character of the Basic Multilingual Plane, made once: folding runs
/// over millions of names, and a table look-up per character keeps it close to memcpy speed.
struct FoldTable {
  // Entry c is where the folded bytes of c begin and entry c + 1 is where they end, so no lengths
  // are stored.
  std::vector<std::uint32_t> offsets;  // 0x10001 entries into `bytes`
  std::string bytes;

  FoldTable() {
    offsets.resize(0x10001);
    bytes.reserve(0x10000 * 3);
    for (char32_t c = 0; c < 0x10000; ++c) {
      offsets[c] = static_cast<std::uint32_t>(bytes.size());
      if (c < 0x80) {
        bytes.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      } else {
        bytes += foldCodePoint(c);
      }
    }
    // The extra entry closes the range of U+FFFF, for which `lookup` reads offsets[0x10000].
    offsets[0x10000] = static_cast<std::uint32_t>(bytes.size());
  }

  // `c` must be below 0x10000. The view points into `bytes` and is empty for a character that
  // folds to nothing, such as U+0301.
  std::string_view lookup(char32_t c) const {
    return std::string_view(bytes.data() + offsets[c], offsets[c + 1] - offsets[c]);
  }
};

const FoldTable& foldTable() {
  static const FoldTable table;
  return table;
}

// ---- Collation ----------------------------------------------------------------------------------

std::mutex collationMutex;
std::string collationLocaleID;        // guarded by collationMutex
// Tells "not decided yet" from an empty id, which is a valid choice and means the root collation.
bool collationLocaleChosen = false;   // guarded by collationMutex
std::atomic<unsigned> collationGeneration{1};

// The collation locale named by the environment, in the precedence of setlocale(3). The C and
// POSIX locales (and no setting at all) give the root collation: ICU's own stand-in for them,
// "en_US_POSIX", is byte order with capitals first, not an order of names.
std::string localeFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the search goes on to the next one.
    if (value == nullptr || *value == '\0') continue;
    std::string id(value);
    // Cuts the encoding and modifier: "de_DE.UTF-8" becomes "de_DE". This comes before the test
    // for C so that "C.UTF-8" is recognized too.
    id = id.substr(0, id.find_first_of(".@"));
    if (id == "C" || id == "POSIX") return "";
    return id;
  }
  return "";
}

// Reads the environment on the first call only, unless `setCollationLocale` has already chosen.
// Returns a copy, so the caller can use it after the lock is released.
std::string currentCollationLocale() {
  std::lock_guard lock(collationMutex);
  if (!collationLocaleChosen) {
    collationLocaleID = localeFromEnvironment();
    collationLocaleChosen = true;
  }
  return collationLocaleID;
}

// The calling thread's own collator, so comparisons take no lock while the locale stays the same.
// A later call on the same thread may replace the object after a locale change, so the reference
// must not be kept.
icu::Collator& threadCollator() {
  thread_local std::unique_ptr<icu::Collator> collator;
  thread_local unsigned generation = 0;
  // The generation is read before the locale. If the locale changes in between, the new locale is
  // stored under the old number and the next call merely rebuilds once more; in the other order,
  // an old locale could be stored under the new number and stay.
  unsigned current = collationGeneration.load(std::memory_order_acquire);
  if (!collator || generation != current) {
    UErrorCode status = U_ZERO_ERROR;
    std::string id = currentCollationLocale();
    collator.reset(icu::Collator::createInstance(icu::Locale(id.c_str()), status));
    // A locale that ICU cannot open falls back to the root collation.
    if (U_FAILURE(status) || !collator) {
      status = U_ZERO_ERROR;
      collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (!collator) std::abort();
    // Digit runs compare by value, so "file2" comes before "file10". Tertiary strength below still
    // tells accents and case apart.
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    collator->setStrength(icu::Collator::TERTIARY);
    generation = current;
  }
  return *collator;
}

}  // namespace

// ---- UTF-8 --------------------------------------------------------------------------------------

char32_t nextCodePoint(std::string_view text, std::size_t& index) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(index);
  if (lead < 0x80) {
    ++index;
    return lead;
  }
  int length;
  char32_t c;
  char32_t minimum;
  // C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF. They and
  // stray continuation bytes take the last branch, which consumes one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    ++index;
    return replacementCharacter;
  }
  std::size_t i = index + 1;
  // Each continuation byte adds six bits: E2 82 AC starts with 0x02, then gives 0x82, then 0x20AC.
  for (int k = 1; k < length; ++k, ++i) {
    if (i >= text.size() || (byte(i) & 0xC0) != 0x80) {
      // Stops at the offending byte without consuming it, so the next call decodes it afresh: E2
      // 41 gives U+FFFD, then "A". At least the lead is consumed, so loops over a text always
      // advance.
      index = i;
      return replacementCharacter;
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  index = i;
  // Well-shaped sequences can still be invalid: E0 80 80 is an overlong zero, ED A0 80 is the
  // surrogate U+D800 and F4 90 80 80 is 0x110000. All their bytes are consumed for a single
  // U+FFFD.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return replacementCharacter;
  return c;
}

// Does not check `c`: the caller must pass a value up to U+10FFFF that is not a surrogate. U+00E9,
// for example, becomes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = nextCodePoint(text, i);
    // The length alone does not settle it, since a malformed sequence such as ED A0 80 is three
    // bytes long as well.
    if (c == replacementCharacter) {
      // A genuine U+FFFD is the three bytes EF BF BD; anything else decoding to it was malformed.
      if (i - start != 3 || text.compare(start, 3, "\xEF\xBF\xBD") != 0) return false;
    }
  }
  return true;
}

// ---- Normalization and plain order ----------------------------------------------------------

namespace {

// Code points of two UTF-8 bytes (U+0080 to U+07FF: Latin, Greek, Cyrillic and more) that NFC
// leaves alone wherever they stand: quick check "yes" and combining class 0. A text of ASCII and
// such code points is composed, which saves ICU's check for most names; the table is made once
// from ICU's own properties.
const std::vector<bool>& inertTwoByteCodePoints() {
  static const std::vector<bool> table = [] {
    std::vector<bool> inert(0x800, false);
    for (UChar32 c = 0x80; c < 0x800; ++c) {
      // Both properties are needed: a mark can pass the quick check and still have to be reordered
      // among its neighbours, which a nonzero combining class reveals.
      inert[static_cast<std::size_t>(c)] =
          u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES &&
          u_getCombiningClass(c) == 0;
    }
    return inert;
  }();
  return table;
}

// True when every code point is ASCII or an inert one of two bytes; false when unsure.
bool isPlainlyNfc(std::string_view text) {
  const std::vector<bool>& inert = inertTwoByteCodePoints();
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Leads of longer sequences, stray continuation bytes and a truncated end all leave the
    // decision to ICU.
    if ((lead & 0xE0) != 0xC0 || i + 1 >= text.size()) return false;
    auto trail = static_cast<unsigned char>(text[i + 1]);
    if ((trail & 0xC0) != 0x80) return false;
    unsigned codePoint = ((lead & 0x1Fu) << 6) | (trail & 0x3Fu);
    // Overlong forms led by C0 or C1 give values below 0x80 and are turned away. Two bytes give at
    // most 0x7FF, so the index stays within the table.
    if (codePoint < 0x80 || !inert[codePoint]) return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool isNfc(std::string_view text) {
  if (isPlainlyNfc(text)) return true;
  UErrorCode status = U_ZERO_ERROR;
  bool result = nfcNormalizer().isNormalizedUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  // A failed check counts as "not NFC", so callers go on to normalize.
  return U_SUCCESS(status) && result;
}

namespace {

/// `text` through `normalizer`; `text` itself when the normalizer fails.
std::string normalized(const icu::Normalizer2& normalizer, std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  normalizer.normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                           sink, nullptr, status);
  // Whatever already reached the sink is dropped, so the caller never gets half a text.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string nfc(std::string_view text) {
  if (isNfc(text)) return std::string(text);
  return normalized(nfcNormalizer(), text);
}

// Same purpose as `nfc`, but well-formed text beyond the quick table goes straight to the
// normalizer without asking ICU first whether it is composed already.
std::string nfcInOnePass(std::string_view text) {
  if (isPlainlyNfc(text)) return std::string(text);
  // Ill-formed text takes the checked way, which leaves it as it is.
  if (!isValidUtf8(text)) return nfc(text);
  return normalized(nfcNormalizer(), text);
}

std::string nfd(std::string_view text) {
  // The NFC shortcut table would be wrong here: U+00E9 is composed, yet NFD splits it. Only ASCII
  // is sure to stay as it is.
  if (isAscii(text)) return std::string(text);
  return normalized(nfdNormalizer(), text);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two different ASCII texts are both their own NFC form, so they cannot be equal. One ASCII side
  // is not enough: U+212A normalizes to "K".
  if (isAscii(a) && isAscii(b)) return false;
  return nfc(a) == nfc(b);
}

// Canonically equal texts get equal hashes, in agreement with `canonicallyEqual`. The two branches
// may mix because the standard gives a string and a view of the same characters the same hash.
std::size_t canonicalHash(std::string_view text) {
  if (isNfc(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string>{}(nfc(text));
}

// Compares the composed forms byte by byte, which for UTF-8 is the order of code points. Only the
// sign of the result has meaning.
int comparePlain(std::string_view a, std::string_view b) {
  if (isNfc(a) && isNfc(b)) return a.compare(b);
  return nfc(a).compare(nfc(b));
}

// ---- Trimming -------------------------------------------------------------------------------

bool isTrimmable(char32_t c) {
  // These are control characters apart from the space, so the category test below would miss them.
  if (c == '\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == ' ') return true;
  if (c < 0x80) return false;
  int8_t type = u_charType(static_cast<UChar32>(c));
  // Includes the no-break space U+00A0 but not the zero width space U+200B, which is a format
  // character.
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The result is a view into the same bytes, empty when everything is trimmable.
std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!isTrimmable(nextCodePoint(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    // The character has to end exactly at `end`. In "a", space, 80, the step back lands on the
    // space, whose decoding stops one byte short, so the malformed tail is kept.
    if (!isTrimmable(nextCodePoint(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// ---- Folding --------------------------------------------------------------------------------

void appendFolded(std::string& out, std::string_view text) {
  const FoldTable* table = nullptr;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
      ++i;
      continue;
    }
    char32_t c = nextCodePoint(text, i);
    if (c < 0x10000) {
      // The table is fetched at the first character that needs it, so ASCII text never causes it
      // to be built.
      if (table == nullptr) table = &foldTable();
      out.append(table->lookup(c));
    } else {
      out += foldCodePoint(c);
    }
  }
}

// Composed and decomposed spellings fold alike: U+00E9 and "e" plus U+0301 both give "e".
std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendFolded(out, text);
  return out;
}

std::string removingDiacritics(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decomposed = nfdNormalizer().normalize(fromUtf8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string stripped;
  appendWithoutMarks(stripped, decomposed);
  // Composes again because the decomposition also splits characters without marks, such as Hangul
  // syllables into their jamo.
  return nfc(stripped);
}

std::string lowercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  icu::UnicodeString s = fromUtf8(text);
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even
  // under a Turkish setting, as in the ASCII branch.
  s.toLower(icu::Locale::getRoot());
  return toUtf8(s);
}

// ---- Grapheme clusters ----------------------------------------------------------------------

namespace {

// One iterator per thread, since it holds the current text and position.
icu::BreakIterator& threadCharacterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) std::abort();
    return it;
  }();
  return *iterator;
}

/// Calls `visit(boundary)` for each cluster end, in order, until it returns false.
template <class Visit>
void forEachClusterEnd(std::string_view text, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return;
  icu::BreakIterator& it = threadCharacterIterator();
  it.setText(ut, status);
  if (U_SUCCESS(status)) {
    // Moves to offset 0, which is not a cluster end and is not reported. The boundaries from
    // `next` are byte offsets, because the UText is opened over UTF-8.
    it.first();
    for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next()) {
      if (!visit(static_cast<std::size_t>(b))) break;
    }
  }
  // The iterator keeps a shallow clone of the UText; it is given new text before every use.
  utext_close(ut);
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  if (isAscii(text)) {
    // In ASCII only CR LF forms a cluster of more than one character.
    std::size_t pairs = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') ++pairs;
    }
    // "a", CR, LF, "b" is four bytes with one pair, which makes three clusters.
    return text.size() - pairs;
  }
  std::size_t count = 0;
  forEachClusterEnd(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string_view graphemePrefix(std::string_view text, std::size_t count) {
  // `seen` is raised before it is compared, so a count of zero would never match below and the
  // whole text would come back.
  if (count == 0) return text.substr(0, 0);
  // Stands when the text has fewer than `count` clusters, or when ICU cannot walk it: the whole
  // text is returned.
  std::size_t end = text.size();
  std::size_t seen = 0;
  forEachClusterEnd(text, [&](std::size_t boundary) {
    if (++seen == count) {
      end = boundary;
      return false;
    }
    return true;
  });
  return text.substr(0, end);
}

// ---- Transliteration ------------------------------------------------------------------------

std::string toLatin(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  thread_local std::unique_ptr<icu::Transliterator> transliterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance("Any-Latin", UTRANS_FORWARD, status));
    // The null pointer is kept for the thread, so a failed creation is not tried again and the
    // text comes back unchanged.
    if (U_FAILURE(status)) t.reset();
    return t;
  }();
  if (!transliterator) return std::string(text);
  icu::UnicodeString s = fromUtf8(text);
  transliterator->transliterate(s);
  return toUtf8(s);
}

// ---- Localized order ------------------------------------------------------------------------

void setCollationLocale(std::string_view localeID) {
  std::lock_guard lock(collationMutex);
  collationLocaleID = std::string(localeID);
  collationLocaleChosen = true;
  // Raised after the locale is stored and still under the lock, so a thread that sees the new
  // number also reads the new locale. Other threads switch at their next use of the collator.
  collationGeneration.fetch_add(1, std::memory_order_acq_rel);
}

int compareLocalized(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult result = threadCollator().compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) {
    int plain = comparePlain(a, b);
    // Reduces the byte comparison to -1, 0 or 1, the values that the normal path returns.
    return plain < 0 ? -1 : (plain > 0 ? 1 : 0);
  }
  return result == UCOL_EQUAL ? 0 : (result == UCOL_LESS ? -1 : 1);
}

// Keys compared byte by byte order texts as the collator does, provided they were made under the
// same collation locale.
std::string localizedSortKey(std::string_view text) {
  icu::UnicodeString s = fromUtf8(text);
  icu::Collator& collator = threadCollator();
  uint8_t buffer[256];
  // Returns the full length needed, terminating zero included, even when the buffer is too small.
  // A key of 300 bytes thus reports 300 here and is made again below at that size.
  int32_t length = collator.getSortKey(s, buffer, sizeof buffer);
  if (length <= static_cast<int32_t>(sizeof buffer)) {
    return std::string(reinterpret_cast<const char*>(buffer), length > 0 ? length - 1 : 0);
  }
  std::string key(static_cast<std::size_t>(length), '\0');
  collator.getSortKey(s, reinterpret_cast<uint8_t*>(key.data()), length);
  key.pop_back();  // the terminating zero byte
  return key;
}

void appendLocalizedSortKey(std::string& out, std::string_view text) {
  // Short names (nearly all) go through buffers on the stack; the rest through `localizedSortKey`.
  UChar units[256];
  int32_t unitCount = 0;
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 never has fewer bytes than UTF-16 has units, so 256 bytes fit the array. A completely
  // filled array has no terminator, which is fine because `unitCount` is passed along.
  if (text.size() <= std::size(units)) {
    u_strFromUTF8WithSub(units, static_cast<int32_t>(std::size(units)), &unitCount, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  } else {
    // Sends long text to the fallback below through the same test as a failed conversion.
    status = U_BUFFER_OVERFLOW_ERROR;
  }
  if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
  if (U_FAILURE(status)) {
    out.append(localizedSortKey(text));
    return;
  }
  uint8_t buffer[512];
  int32_t length = threadCollator().getSortKey(units, unitCount, buffer, sizeof buffer);
  if (length <= 0 || length > static_cast<int32_t>(sizeof buffer)) {
    out.append(localizedSortKey(text));
    return;
  }
  // Leaves out the terminating zero, so the bytes appended match those of `localizedSortKey`.
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length - 1));
}

}  // namespace brisek::text
