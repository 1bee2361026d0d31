// Archives from the network: unpacking (zip, or tar.gz for gzip data) into a fresh folder
// never crashes, never changes anything beside that folder, and leaves no link that leads
// out of it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "downloader/internal.h"

namespace fs = std::filesystem;

namespace {

// One folder per process: the archive, a canary and the unpack folder side by side.
struct Box {
  fs::path dir;
  Box() {
    std::string tmpl = (fs::temp_directory_path() / "kelvarion-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::ofstream(dir / "canary") << "canary";
  }
  ~Box() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Box box;
  const fs::path archive = box.dir / "archive";
  const fs::path out = box.dir / "out";
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  fs::create_directory(out);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  (void)kelvarion::downloader::unpackArchive(archive.string(), out.string(), !gzip, nullptr);

  size_t beside = 0;
  for (const auto& e : fs::directory_iterator(box.dir)) {
    const std::string name = e.path().filename().string();
    check(name == "archive" || name == "out" || name == "canary");
    ++beside;
  }
  check(beside == 3 && fs::file_size(box.dir / "canary") == 6 &&
        !fs::is_symlink(box.dir / "canary"));
  const fs::path real = fs::canonical(out);
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    const fs::path to =
        fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path()), ec);
    const fs::path rel = to.lexically_relative(real);
    check(!ec && !rel.empty() && *rel.begin() != "..");
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  check(!ec);
  return 0;
}
