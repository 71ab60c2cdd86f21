/*
 * Makes this test process carry the fault shim and lets tests drive it. Before main, a constructor
 * checks for the shim's functions by symbol lookup; when they are absent it sets LD_PRELOAD and
 * starts this program again through /proc/self/exe, and once inside that second run it puts
 * LD_PRELOAD back as it was. FileFault adds a rule through the shim's add function and clears
 * every rule when destroyed.
 */
#include "tests/support/fault_injection.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veltrane::testing {
namespace {

std::string sanitizer_runtime();

// Set before the restart so the second run knows it is one; the saved variable holds the
// LD_PRELOAD list from before.
constexpr const char* again_variable = "VELTRANE_FAULT_SHIM_AGAIN";
constexpr const char* saved_preload_variable = "VELTRANE_FAULT_SHIM_SAVED_PRELOAD";

using AddRule = int (*)(const char*, const char*, int);
using ClearRules = void (*)();

// Null whenever the shim is not in the process, so this lookup doubles as the loaded check.
AddRule add_rule() { return reinterpret_cast<AddRule>(::dlsym(RTLD_DEFAULT, "fault_shim_add")); }
ClearRules clear_rules() { return reinterpret_cast<ClearRules>(::dlsym(RTLD_DEFAULT, "fault_shim_clear")); }

// The sanitizers' runtime, when this process has one: it must stay first among the
// preloaded libraries.
std::string sanitizer_runtime() {
    std::string found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const char* name = info->dlpi_name;
            // Returning 1 stops dl_iterate_phdr at the first object whose name contains
            // libasan.so.
            if (name != nullptr && std::strstr(name, "libasan.so") != nullptr) {
                *static_cast<std::string*>(out) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

// Starts this program again with the shim preloaded, once. The children that the tests
// start get the preload list as it was.
__attribute__((constructor)) void preload_fault_shim(int, char** argv, char**) {
    if (add_rule() != nullptr) {
        if (std::getenv(again_variable) != nullptr) {
            // An empty saved value means there was no list before, so LD_PRELOAD is removed rather
            // than set to "".
            if (const char* saved = std::getenv(saved_preload_variable); saved != nullptr && *saved != '\0') {
                ::setenv("LD_PRELOAD", saved, 1);
            } else {
                ::unsetenv("LD_PRELOAD");
            }
            ::unsetenv(saved_preload_variable);
        }
        return;
    }
    if (std::getenv(again_variable) != nullptr) return;  // preloading did not take: tests skip
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = fault_shim_preload();
    // With the runtime at /a/libasan.so and an old list libx.so, this gives
    // "/a/libasan.so:<shim>:libx.so".
    if (old != nullptr && *old != '\0') preload += std::string(":") + old;
    ::setenv(saved_preload_variable, old != nullptr ? old : "", 1);
    ::setenv(again_variable, "1", 1);
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    ::setenv(again_variable, "exec failed", 1);  // goes on without the shim
}

}  // namespace

std::string fault_shim_preload() {
    const std::string runtime = sanitizer_runtime();
    return (runtime.empty() ? "" : runtime + ":") + VELTRANE_FAULT_SHIM_PATH;
}

std::string kill_after_rename(const std::filesystem::path& path) { return "kill-after-rename 9 " + path.string(); }

bool fault_shim_loaded() { return add_rule() != nullptr; }

std::string fault_shim_missing_reason() {
    if (fault_shim_loaded()) return {};
    if (::access(VELTRANE_FAULT_SHIM_PATH, R_OK) != 0) return std::string(VELTRANE_FAULT_SHIM_PATH) + " is missing";
    const char* again = std::getenv(again_variable);
    if (again != nullptr && std::strcmp(again, "exec failed") == 0) return "the program could not start itself again";
    return "the dynamic loader did not preload " + std::string(VELTRANE_FAULT_SHIM_PATH);
}

FileFault::FileFault(FileOp op, const std::filesystem::path& path, int error) {
    const AddRule add = add_rule();
    if (add == nullptr) throw std::logic_error("the fault shim is not loaded");
    // Every value other than create, write and rename maps to "unlink".
    const char* name = op == FileOp::create ? "create" : op == FileOp::write ? "write" : op == FileOp::rename ? "rename" : "unlink";
    // A nonzero result means the shim's 16 rule slots are taken.
    if (add(name, path.c_str(), error) != 0) throw std::logic_error("too many file faults at once");
}

FileFault::~FileFault() {
    // Clears every rule and every descriptor's write error, including those added by other
    // FileFault objects still alive.
    if (const ClearRules clear = clear_rules()) clear();
}

}  // namespace veltrane::testing
