// Writes the seed archives of fuzz_extract into a folder: ordinary engine layouts and the
// hostile shapes the extraction tests use, as zip and as tar.gz.
#include <cstdio>
#include <string>
#include <vector>

#include "downloader/archive_fixtures.h"

// Takes exactly one argument, the folder to write into, and writes every seed list twice, once per
// archive format.
int main(int argc, char** argv) {
  using namespace kelvarion::downloader::fixtures;
  // Any other argument count prints the usage line and ends with status 2 before anything is
  // written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_extract_seeds FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Each inner list is one archive's entries in order: link chains through "l1 -> .", absolute and
  // ".." names, hard links to a file and to a path above the folder, a name reused after a hard
  // link, and 65,536 zero bytes.
  const std::vector<std::vector<Entry>> seeds = {
      {Dir("bin/"), File("bin/redis-server", "elf", 0755),
       Symlink("bin/redis-sentinel", "redis-server")},
      {Dir("postgresql-16.4/"), File("postgresql-16.4/bin/initdb", "i", 0755),
       File("__MACOSX/._initdb", "m")},
      {Symlink("bin", "rt/tmp/outside/bin"), Symlink("l1", "."),
       Symlink("l1/l1/l1/rt", "../../../../..")},
      {File("top/bin/x", "x"), Symlink("top/sub/esc", "../.."), Symlink("top/sub/ok", "../bin")},
      {File("/abs/evil", "x"), File("../../dotdot", "x"), Symlink("up", "../.."),
       File("up/x", "x")},
      {File("bin/a", "A"), Hardlink("bin/b", "bin/a"), Hardlink("bin/c", "../../out"),
       File("bin/b", "B")},
      {File("bin/zeros", std::string(1 << 16, '\0'))},
  };
  // The same index names both files, so seed3.tar.gz and seed3.zip hold the same entries.
  for (size_t i = 0; i < seeds.size(); ++i) {
    WriteTarGz(dir + "/seed" + std::to_string(i) + ".tar.gz", seeds[i]);
    WriteZip(dir + "/seed" + std::to_string(i) + ".zip", seeds[i]);
  }
  return 0;
}
