#pragma once
// A temporary folder removed with everything in it at the end of a test, and a scoped HOME.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrane::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "veltrane-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        _path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Points HOME at a fresh temporary folder for the life of the object.
class TempHome {
public:
    TempHome() {
        if (const char* old = std::getenv("HOME")) _old = old;
        ::setenv("HOME", _dir.path().c_str(), 1);
    }
    ~TempHome() {
        if (_old) {
            ::setenv("HOME", _old->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    const std::filesystem::path& path() const { return _dir.path(); }
    std::filesystem::path credentials() const { return _dir.path() / ".veltrane"; }

private:
    TempDir _dir;
    std::optional<std::string> _old;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace veltrane::testing
