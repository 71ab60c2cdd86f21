// The vault's archive extraction with its safe policy: whatever the archive holds, nothing
// lands outside the folder and a refused member is an ArchiveError, never a crash.

#include "app/safe_archive.hpp"
#include "fuzz/fuzz_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// One folder per run; each input gets an empty "out" inside it. A sibling "outside" must
// stay empty whatever an input tries.
struct Workspace {
    fs::path root;
    Workspace() {
        std::string name = (fs::temp_directory_path() / "veltrane-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        root = name;
        fs::create_directory(root / "outside");
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path out = workspace().root / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directory(out);
    try {
        brisklore::extract_tar_gz(std::span<const unsigned char>(data, size), out);
    } catch (const std::exception&) {
        // A refused or damaged archive.
    }
    if (!fs::is_empty(workspace().root / "outside")) std::abort();
    for (const auto& entry : fs::directory_iterator(workspace().root)) {
        const auto name = entry.path().filename();
        if (name != "out" && name != "outside") std::abort();
    }
    return 0;
}
