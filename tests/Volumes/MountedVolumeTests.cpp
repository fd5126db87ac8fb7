/*
 * Checks how a mounted volume records its place, resolves relative paths and is found among the
 * machine's mounts. Tests on plain temporary folders need no mounting; the others mount a file
 * system through test::Mount and skip with its reason if that first mount is refused. Later mounts
 * in the same test are asserted, because mounting is then known to work. Each TempDir is declared
 * before the mounts made inside it, so the mounts are destroyed, and thereby detached, first. A
 * discovery result is a list taken at one moment, so it has to be read again after the mounts
 * change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"
#include "MountFixture.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

// Returns the value carried by a std::system_error, or 0 when the action ends normally. Other
// exceptions pass through and fail the test, so an expected ENOENT can't be met by a different
// kind of error.
int posixCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

// An empty result means that nothing was thrown. Exceptions other than BrisekError are not caught,
// which keeps a refusal with a code apart from a plain system error.
std::optional<BrisekError::Code> brisekCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const BrisekError& error) {
    return error.code();
  }
  return std::nullopt;
}

// The default identity is the same for each call, so two volumes made without naming one count as
// sharing an identity; SourceOfAPickedItem relies on that. The root must exist, since construction
// reads facts from it.
MountedVolume volumeAt(const fs::path& root, std::string identity = "id") {
  return MountedVolume(std::move(identity), "Test", true, 1000, root, "7");
}

// Returns every match instead of the first, so that callers can also notice a mount listed twice.
// Each call runs discovery afresh and so sees the mounts as they are now.
std::vector<MountedVolume> withRoot(const fs::path& root) {
  std::vector<MountedVolume> found;
  // Volume roots are canonical, so the wanted path must be too, or a temporary folder reached
  // through a link would never match. This throws if the path doesn't exist.
  fs::path real = fs::canonical(root);
  for (auto& volume : VolumeDiscovery::mounted()) {
    if (volume.root == real) found.push_back(volume);
  }
  return found;
}

/// The mount ID that /proc/self/mountinfo gives for a mount point.
std::string mountID(const fs::path& point) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, target;
    // The mount ID is the first field of a line and the mount point the fifth; the three between
    // are read only to reach it. The table writes a blank in a path as an octal escape, so this
    // plain comparison needs a mount point without blanks.
    fields >> id >> parent >> devno >> root >> target;
    if (target == fs::canonical(point).string()) return id;
  }
  return {};
}

TEST(MountedVolume, ConstructionReadsTheMountFacts) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "disk");
  // The volume is built through this link to prove that the stored root is the link's target.
  fs::create_directory_symlink(dir.path() / "disk", dir.path() / "alias");
  MountedVolume volume = volumeAt(dir.path() / "alias");
  EXPECT_EQ(volume.root, fs::canonical(dir.path() / "disk"));
  EXPECT_EQ(volume.device, FileInfo(volume.root).device());
  EXPECT_EQ(volume.fileSystemID, MountedVolume::fileSystemIDAt(volume.root));
  EXPECT_EQ(volume.mountInstance, "7");

  auto decoded = json::decodeText<MountedVolume>(json::encodeText(volume));
  EXPECT_EQ(decoded, volume);
  EXPECT_TRUE(json::encodeText(volume).starts_with(R"({"identity":"id","name":"Test",)"));

  // Changing one fact at a time shows what identifies a mount: another mount instance makes it a
  // different mount, while a new name and a lost capacity don't. Full equality does notice those
  // two.
  MountedVolume remounted = volume;
  remounted.mountInstance = "8";
  EXPECT_FALSE(remounted.isSameMount(volume));
  remounted = volume;
  remounted.name = "Renamed";
  remounted.capacity.reset();
  EXPECT_TRUE(remounted.isSameMount(volume));
  EXPECT_NE(remounted, volume);

  // Construction itself fails for a missing root, and with the system's own error, not a
  // BrisekError.
  EXPECT_EQ(posixCode([&] { volumeAt(dir.path() / "absent"); }), ENOENT);
}

TEST(MountedVolume, EventDevice) {
  struct Case {
    std::string fileSystemID;
    std::optional<std::int32_t> expected;
  };
  // The number is taken from the first non-empty piece between colons, so ":5" gives 5. It must
  // fit 32 signed bits: 2147483648 is one above the maximum and gives nothing. One leading plus is
  // accepted, but a second sign or a trailing letter rejects the whole piece.
  for (const Case& c :
       {Case{"-3:26", -3}, Case{"2049:0", 2049}, Case{":5", 5}, Case{"+7:0", 7},
        Case{"", std::nullopt}, Case{"abc:1", std::nullopt}, Case{"2147483648:0", std::nullopt},
        Case{"+-1:0", std::nullopt}, Case{"12x:0", std::nullopt}}) {
    MountedVolume volume;
    volume.fileSystemID = c.fileSystemID;
    EXPECT_EQ(volume.eventDevice(), c.expected) << c.fileSystemID;
  }
}

TEST(MountedVolume, ResolveNeverFollowsALinkOrLeavesTheVolume) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a/b");
  std::ofstream(dir.path() / "a/b/file.mkv") << "x";
  // Both link targets are relative and stay inside the volume, so the refusals below are due to
  // the links themselves and not to where they lead.
  fs::create_directory_symlink("a", dir.path() / "linked");
  fs::create_symlink("b/file.mkv", dir.path() / "a/clip.mkv");
  MountedVolume volume = volumeAt(dir.path());

  EXPECT_EQ(volume.resolve(""), volume.root);
  EXPECT_EQ(volume.resolve("a/b/file.mkv"), volume.root / "a/b/file.mkv");
  using Code = BrisekError::Code;
  // The first three go through a link, as a middle or as the last component. The rest are refused
  // for their form, although "a/../a" and "a/" would name an existing folder to the system.
  for (const char* invalid : {"linked/b", "linked", "a/clip.mkv", "a//b", "/a", "a/../a", "a/"}) {
    EXPECT_EQ(brisekCode([&] { volume.resolve(invalid); }), Code::invalidPath) << invalid;
  }
  // A well-formed path that can't be reached reports the system's error, so callers can tell a
  // missing file from a forbidden path.
  EXPECT_EQ(posixCode([&] { volume.resolve("a/missing"); }), ENOENT);
  EXPECT_EQ(posixCode([&] { volume.resolve("a/b/file.mkv/x"); }), ENOTDIR);

  // The disk went away with its mount point.
  MountedVolume gone = volumeAt(dir.path() / "a/b");
  // The volume was built while its folder existed. Resolving even the empty path must look at the
  // disk again, or it would return a root that is no longer there.
  fs::remove_all(dir.path() / "a");
  EXPECT_EQ(posixCode([&] { gone.resolve(""); }), ENOENT);
}

TEST(MountedVolume, AnotherFileSystemInsideOrAtTheRoot) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "disk/inner");
  // Built before anything is mounted, so it remembers the file system that holds the temporary
  // folder. The later mounts are compared with that record.
  MountedVolume volume = volumeAt(dir.path() / "disk");
  test::Mount inner;
  if (auto why = inner.mount({"-t", "tmpfs", "tmpfs"}, dir.path() / "disk/inner"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::ofstream(dir.path() / "disk/inner/x") << "x";
  // The file exists and no link is involved; only the change of file system on the way makes the
  // path invalid. The mount point itself is refused as well, since it already shows the inner file
  // system.
  EXPECT_EQ(brisekCode([&] { volume.resolve("inner/x"); }), BrisekError::Code::invalidPath);
  EXPECT_EQ(brisekCode([&] { volume.resolve("inner"); }), BrisekError::Code::invalidPath);
  EXPECT_FALSE(volume.contains(dir.path() / "disk/inner", FileInfo(dir.path() / "disk/inner")));
  EXPECT_TRUE(volume.contains(dir.path() / "disk", FileInfo(dir.path() / "disk")));

  // Another volume now stands at the mount point.
  test::Mount over;
  // This hides the first mount as well as the folder. Being declared last, it is detached first,
  // which uncovers the path that the inner mount needs for its own detaching.
  ASSERT_EQ(over.mount({"-t", "tmpfs", "tmpfs"}, dir.path() / "disk"), "");
  EXPECT_EQ(brisekCode([&] { volume.resolve(""); }), BrisekError::Code::disconnected);
}

TEST(VolumeDiscovery, OrderPutsInternalDisksFirstAndNumbersByValue) {
  auto make = [](std::string name, bool internal) {
    MountedVolume volume;
    volume.name = std::move(name);
    volume.internalDisk = internal;
    return volume;
  };
  // The root collation is the one of the C and POSIX locales. "Disk 1" and "Disk 01" are the
  // same name to the order and keep the order of discovery.
  for (const char* locale : {"en_US", ""}) {
    // Adds the locale to a failure message, as both rounds run the same checks.
    SCOPED_TRACE(locale);
    text::setCollationLocale(locale);
    // Within the internal disks, 9 comes before 10 by value, case doesn't separate "disk 9" from
    // its neighbours, and Cyrillic follows Latin. "Stick" is found first but ends last, because it
    // is external and sorts after "archive".
    std::vector<MountedVolume> volumes{
        make("Stick", false), make("Disk 10", true), make("archive", false), make("disk 9", true),
        make("Disk 1", true), make("Архив", true),   make("Disk 01", true)};
    VolumeDiscovery::order(volumes);
    std::vector<std::string> names;
    for (const auto& volume : volumes) names.push_back(volume.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Disk 1", "Disk 01", "disk 9", "Disk 10", "Архив",
                                               "archive", "Stick"}));
  }
}

// A match needs exactly one volume with the identity. "two" occurs twice and gives nothing, just
// like the absent "three", so a caller can't pick the wrong disk by taking the first. The
// comparison is exact, hence "ONE" doesn't find "one".
TEST(VolumeDiscovery, UniqueMatchRefusesASharedIdentity) {
  MountedVolume a, b, c;
  a.identity = "one";
  a.name = "A";
  b.identity = "two";
  c.identity = "two";
  std::vector<MountedVolume> volumes{a, b, c};
  ASSERT_TRUE(VolumeDiscovery::uniqueMatch("one", volumes));
  EXPECT_EQ(VolumeDiscovery::uniqueMatch("one", volumes)->name, "A");
  EXPECT_FALSE(VolumeDiscovery::uniqueMatch("ONE", volumes));
  EXPECT_FALSE(VolumeDiscovery::uniqueMatch("two", volumes));
  EXPECT_FALSE(VolumeDiscovery::uniqueMatch("three", volumes));
}

TEST(VolumeDiscovery, SourceOfAPickedItem) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "disk/Films");
  std::ofstream(dir.path() / "disk/Films/a.mkv") << "x";
  // This link lies outside the volume and leads into it. A picked link is followed to its target
  // before the volume is sought, unlike links inside a path given to resolve.
  fs::create_symlink(dir.path() / "disk/Films/a.mkv", dir.path() / "pointer");
  ::mkfifo((dir.path() / "disk/pipe").c_str(), 0600);
  std::vector<MountedVolume> volumes{volumeAt(dir.path() / "disk")};

  EXPECT_EQ(VolumeDiscovery::source(dir.path() / "disk/Films/a.mkv", volumes).second,
            "Films/a.mkv");
  EXPECT_EQ(VolumeDiscovery::source(dir.path() / "disk", volumes).second, "");
  EXPECT_EQ(VolumeDiscovery::source(dir.path() / "pointer", volumes).second, "Films/a.mkv");
  // The pipe lies on the volume, but it is neither a regular file nor a folder, so the item is
  // refused and not the volume.
  EXPECT_EQ(brisekCode([&] { VolumeDiscovery::source(dir.path() / "disk/pipe", volumes); }),
            BrisekError::Code::invalidPath);
  EXPECT_EQ(brisekCode([&] { VolumeDiscovery::source(dir.path() / "disk", {}); }),
            BrisekError::Code::unsupportedVolume);
  // Outside the volume's root, though on the same file system.
  EXPECT_EQ(brisekCode([&] { VolumeDiscovery::source(dir.path(), volumes); }),
            BrisekError::Code::unsupportedVolume);
  // The second entry has the same identity and root as the first. The path that worked above is
  // now refused, because its volume can't be told apart from the other.
  volumes.push_back(volumeAt(dir.path() / "disk"));
  EXPECT_EQ(brisekCode([&] { VolumeDiscovery::source(dir.path() / "disk", volumes); }),
            BrisekError::Code::unsupportedVolume);
}

TEST(VolumeDiscovery, ListsALoopMountedImageByItsUuid) {
  test::TempDir dir;
  test::Mount disk;
  // The UUID is passed in upper case while the expected identity is in lower case, so the check
  // also covers the change of case.
  if (auto why = disk.mountImage(
          {"mkfs.ext4", "-q", "-U", "3F1C2B4A-1111-4222-8333-444455556666", "-L", "Фильмы 2"},
          dir.path() / "disk.img", dir.path() / "mnt");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto listed = withRoot(disk.point());
  // An assertion, because front() on an empty list would be undefined.
  ASSERT_EQ(listed.size(), 1u);
  const MountedVolume& volume = listed.front();
  EXPECT_EQ(volume.identity, "3f1c2b4a-1111-4222-8333-444455556666");
  EXPECT_EQ(volume.name, "Фильмы 2");
  ASSERT_TRUE(volume.capacity);
  // The image has the fixture's default of 8 MiB. The file system's own structures take a part of
  // it, so the test accepts a range above 4 MiB and up to 8 MiB instead of an exact figure.
  EXPECT_GT(*volume.capacity, 4 << 20);
  EXPECT_LE(*volume.capacity, 8 << 20);
  EXPECT_EQ(volume.mountInstance, mountID(disk.point()));
  EXPECT_TRUE(VolumeDiscovery::uniqueMatch(volume.identity, VolumeDiscovery::mounted()));

  // A bind mount of a folder of the volume is not another volume; a tmpfs is no volume at all.
  fs::create_directories(disk.point() / "Films");
  // Written before the bind mount, so the same file can be reached by two paths below: accepted
  // through the disk, refused through the bound folder.
  std::ofstream(disk.point() / "Films/a.mkv") << "x";
  test::Mount bind, memory;
  ASSERT_EQ(bind.mount({"--bind", (disk.point() / "Films").string()}, dir.path() / "bound"), "");
  ASSERT_EQ(memory.mount({"-t", "tmpfs", "tmpfs"}, dir.path() / "memory"), "");
  EXPECT_TRUE(withRoot(dir.path() / "bound").empty());
  EXPECT_TRUE(withRoot(dir.path() / "memory").empty());
  auto all = VolumeDiscovery::mounted();
  EXPECT_EQ(VolumeDiscovery::source(disk.point() / "Films/a.mkv", all).second, "Films/a.mkv");
  EXPECT_EQ(brisekCode([&] { VolumeDiscovery::source(dir.path() / "bound/a.mkv", all); }),
            BrisekError::Code::unsupportedVolume);

  // A clone of the disk mounted beside it shares the identity: neither can be registered.
  fs::copy_file(dir.path() / "disk.img", dir.path() / "clone.img");
  test::Mount clone;
  ASSERT_EQ(clone.mount({"-o", "loop", (dir.path() / "clone.img").string()}, dir.path() / "clone"),
            "");
  // The earlier list doesn't know the clone. With both in the list the UUID occurs twice, and a
  // file on the original disk, accepted a moment ago, is now refused too.
  all = VolumeDiscovery::mounted();
  EXPECT_FALSE(VolumeDiscovery::uniqueMatch(volume.identity, all));
  EXPECT_EQ(brisekCode([&] { VolumeDiscovery::source(disk.point() / "Films/a.mkv", all); }),
            BrisekError::Code::unsupportedVolume);
}

TEST(VolumeDiscovery, BtrfsSubvolumesAreVolumesOfTheirOwn) {
  // The layout of a btrfs install: the top of the file system mounted somewhere (or not at all)
  // and its subvolumes mounted at their own places.
  test::TempDir dir;
  test::Mount top;
  const std::string fileSystemUUID = "5b1c2b4a-7777-4222-8333-444455556666";
  // The size is given because mkfs.btrfs won't make a file system in the default 8 MiB.
  if (auto why = top.mountImage({"mkfs.btrfs", "-q", "-U", fileSystemUUID, "-L", "Data"},
                                dir.path() / "btrfs.img", dir.path() / "top", 128);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Subvolumes are created through the mounted top, so this has to come before they can be mounted
  // by name with the subvol option.
  for (const char* subvolume : {"@", "@home"}) {
    ASSERT_EQ(
        test::runQuietly({"btrfs", "subvolume", "create", (top.point() / subvolume).string()}), 0);
  }
  fs::create_directories(top.point() / "@/Films");
  std::ofstream(top.point() / "@/Films/a.mkv") << "x";
  std::ofstream(top.point() / "@home/notes.txt") << "y";
  std::string image = (dir.path() / "btrfs.img").string();
  test::Mount system, home, bound;
  ASSERT_EQ(system.mount({"-o", "loop,subvol=@", image}, dir.path() / "system"), "");
  ASSERT_EQ(home.mount({"-o", "loop,subvol=@home", image}, dir.path() / "home"), "");
  ASSERT_EQ(bound.mount({"--bind", (system.point() / "Films").string()}, dir.path() / "bound"), "");

  auto all = VolumeDiscovery::mounted();
  // Returns a value, so it can't use ASSERT, which needs a function returning void. On an empty
  // list it records the failure and hands back an empty volume, so front() is never called on
  // nothing.
  auto onlyOne = [&](const fs::path& point) {
    auto listed = withRoot(point);
    EXPECT_EQ(listed.size(), 1u) << point;
    return listed.empty() ? MountedVolume() : listed.front();
  };
  MountedVolume whole = onlyOne(top.point());
  MountedVolume systemVolume = onlyOne(system.point());
  MountedVolume homeVolume = onlyOne(home.point());
  // The top keeps the file system's UUID; each subvolume has its own.
  EXPECT_EQ(whole.identity, fileSystemUUID);
  // A UUID as text has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(systemVolume.identity.size(), 36u);
  EXPECT_EQ(text::lowercased(systemVolume.identity), systemVolume.identity);
  EXPECT_NE(systemVolume.identity, homeVolume.identity);
  EXPECT_NE(systemVolume.identity, fileSystemUUID);
  EXPECT_EQ(onlyOne(system.point()).identity, systemVolume.identity);  // the same every time
  // The three share one file system, yet each identity must occur once in the list. If the
  // subvolumes took over the file system's UUID, none of them would have a unique match.
  for (const auto& volume : {whole, systemVolume, homeVolume}) {
    EXPECT_TRUE(VolumeDiscovery::uniqueMatch(volume.identity, all)) << volume.root;
  }
  // A folder of a subvolume bound elsewhere is no volume.
  EXPECT_TRUE(withRoot(bound.point()).empty());

  // Files on each subvolume resolve to their own volume.
  auto [filmVolume, filmPath] = VolumeDiscovery::source(system.point() / "Films/a.mkv", all);
  EXPECT_EQ(filmVolume.identity, systemVolume.identity);
  EXPECT_EQ(filmPath, "Films/a.mkv");
  // Resolving the path that source returned must lead back to the picked file. The mount point is
  // made canonical because the volume's root is.
  EXPECT_EQ(filmVolume.resolve(filmPath), fs::canonical(system.point()) / "Films/a.mkv");
  auto [notesVolume, notesPath] = VolumeDiscovery::source(home.point() / "notes.txt", all);
  EXPECT_EQ(notesVolume.identity, homeVolume.identity);
  EXPECT_EQ(notesPath, "notes.txt");
  EXPECT_EQ(FileInfo(notesVolume.resolve(notesPath)).size(), 1);
  // Another subvolume seen through the top is not the top's.
  EXPECT_EQ(brisekCode([&] { whole.resolve("@home/notes.txt"); }), BrisekError::Code::invalidPath);
}

TEST(VolumeDiscovery, FatIdentityInLowerCase) {
  test::TempDir dir;
  test::Mount fat;
  // The volume ID is given as eight hexadecimal digits; discovery reports it in lower case with a
  // hyphen after the fourth.
  if (auto why = fat.mountImage({"mkfs.vfat", "-i", "ABCD1234", "-n", "CARD"},
                                dir.path() / "fat.img", dir.path() / "fat");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto listed = withRoot(fat.point());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().identity, "abcd-1234");
  EXPECT_EQ(listed.front().name, "CARD");
}

TEST(VolumeDiscovery, SquashfsImageIsNotListed) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "content");
  std::ofstream(dir.path() / "content/file") << "x";
  test::Mount squash;
  if (auto why = squash.mountImage({"mksquashfs", (dir.path() / "content").string()},
                                   dir.path() / "image.sqfs", dir.path() / "squash");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The mount has succeeded by now, so an empty result means that discovery left the file system
  // out, not that nothing was mounted.
  EXPECT_TRUE(withRoot(squash.point()).empty());
}

}  // namespace
}  // namespace brisek
