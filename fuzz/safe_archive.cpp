// The vault's archive extraction with its safe policy and the vault's own limits: whatever the
// archive holds, nothing lands outside the folder and a refused member is an ArchiveError,
// never a crash.

#include "app/vault/credential_vault.hpp"
#include "app/vault/safe_archive.hpp"
#include "fuzz/fuzz_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// One folder per run, in memory where the system offers it (each input on a disk file system
// costs a file-system round trip that dwarfs the extraction); each input gets an empty "out"
// inside it. A sibling "outside" must stay empty whatever an input tries.
struct Workspace {
    fs::path root;
    Workspace() {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string name = (base / "veltrane-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        root = name;
        fs::create_directory(root / "out");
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
    try {
        brisklore::extract_tar_gz(std::span<const unsigned char>(data, size), out,
                                  {brisklore::CredentialVault::CREDENTIAL_FILES,
                                   brisklore::CredentialVault::MAX_CREDENTIAL_FILE_SIZE});
    } catch (const brisklore::ArchiveError&) {
        // A refused or damaged archive.
    }
    if (!fs::is_empty(workspace().root / "outside")) std::abort();
    if (!fs::is_empty(out)) {
        fs::remove_all(out);
        fs::create_directory(out);
    }
    for (const auto& entry : fs::directory_iterator(workspace().root)) {
        const auto name = entry.path().filename();
        if (name != "out" && name != "outside") std::abort();
    }
    return 0;
}
