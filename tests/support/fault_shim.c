// Preloaded into a test process (tests/support/fault_injection.hpp): makes chosen file
// operations fail with a chosen error on chosen paths, as a full disk, a read-only file
// system or an immutable file would. With no rule set it only passes calls on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { max_rules = 16, max_fds = 4096 };

struct rule {
    char op[32];
    char prefix[PATH_MAX];
    int error;
};

static pthread_mutex_t rules_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct rule rules[max_rules];
static int rule_count;
// The error that writes to each descriptor fail with; 0 for none.
static _Atomic int write_error[max_fds];

// The error of the first rule for `op` whose prefix starts `path`; 0 for none.
static int rule_error(const char* op, const char* path) {
    if (path == NULL) return 0;
    int error = 0;
    pthread_mutex_lock(&rules_mutex);
    for (int i = 0; i < rule_count && error == 0; ++i) {
        if (strcmp(rules[i].op, op) == 0 && strncmp(path, rules[i].prefix, strlen(rules[i].prefix)) == 0) {
            error = rules[i].error;
        }
    }
    pthread_mutex_unlock(&rules_mutex);
    return error;
}

// The path as the rules see it: a relative one is taken from the folder it is relative to.
static const char* full_path(int dirfd, const char* path, char* buf, size_t size) {
    if (path == NULL || path[0] == '/') return path;
    char folder[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (getcwd(folder, sizeof folder) == NULL) return path;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = readlink(link, folder, sizeof folder - 1);
        if (n < 0) return path;
        folder[n] = '\0';
    }
    snprintf(buf, size, "%s/%s", folder, path);
    return buf;
}

int fault_shim_add(const char* op, const char* path_prefix, int error) {
    pthread_mutex_lock(&rules_mutex);
    const int ok = rule_count < max_rules;
    if (ok) {
        struct rule* r = &rules[rule_count++];
        snprintf(r->op, sizeof r->op, "%s", op);
        snprintf(r->prefix, sizeof r->prefix, "%s", path_prefix);
        r->error = error;
    }
    pthread_mutex_unlock(&rules_mutex);
    return ok ? 0 : -1;
}

void fault_shim_clear(void) {
    pthread_mutex_lock(&rules_mutex);
    rule_count = 0;
    pthread_mutex_unlock(&rules_mutex);
    for (int fd = 0; fd < max_fds; ++fd) atomic_store(&write_error[fd], 0);
}

// The next definition of a function, looked up once.
// Rules for a process started with the shim, one a line: "<op> <errno> <path prefix>".
__attribute__((constructor)) static void rules_from_environment(void) {
    const char* text = getenv("VELTRANE_FILE_FAULTS");
    while (text != NULL && *text != '\0') {
        const char* end = strchr(text, '\n');
        const size_t length = end != NULL ? (size_t)(end - text) : strlen(text);
        char line[PATH_MAX + 64];
        snprintf(line, sizeof line, "%.*s", (int)length, text);
        char op[32];
        int error = 0, path_at = 0;
        if (sscanf(line, "%31s %d %n", op, &error, &path_at) == 2 && path_at > 0) fault_shim_add(op, line + path_at, error);
        text = end != NULL ? end + 1 : NULL;
    }
}

// A rename onto a path under a "kill-after-rename" rule is done, then the process dies on the spot.
static void kill_after_rename(int to_dir, const char* to) {
    char buf[PATH_MAX * 2];
    if (rule_error("kill-after-rename", full_path(to_dir, to, buf, sizeof buf)) != 0) raise(SIGKILL);
}

#define REAL(name)                                                                 \
    ({                                                                             \
        static __typeof__(&name) real_##name;                                      \
        if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name); \
        real_##name;                                                               \
    })

// An open that would create a file under a "create" rule fails; one under a "write" rule
// gives a descriptor whose writes fail.
static int opened(int dirfd, const char* path, int flags, int fd_or_error) {
    if (fd_or_error < 0 || fd_or_error >= max_fds) return fd_or_error;
    char buf[PATH_MAX * 2];
    const int error = rule_error("write", full_path(dirfd, path, buf, sizeof buf));
    if (error != 0 && (flags & (O_WRONLY | O_RDWR)) != 0) atomic_store(&write_error[fd_or_error], error);
    return fd_or_error;
}

// Opening a file that is there already creates nothing.
static int refuse_create(int dirfd, const char* path, int flags) {
    if ((flags & O_CREAT) == 0) return 0;
    char buf[PATH_MAX * 2];
    const char* full = full_path(dirfd, path, buf, sizeof buf);
    const int error = rule_error("create", full);
    if (error == 0) return 0;
    struct stat st;
    return (flags & O_EXCL) == 0 && stat(full, &st) == 0 ? 0 : error;
}

static int shim_openat(int dirfd, const char* path, int flags, mode_t mode) {
    const int error = refuse_create(dirfd, path, flags);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return opened(dirfd, path, flags, REAL(openat)(dirfd, path, flags, mode));
}

// The mode argument of a variadic open, there only with a flag that creates.
#define MODE_ARGUMENT(flags)                         \
    ({                                               \
        mode_t mode_ = 0;                            \
        if ((flags) & (O_CREAT | O_TMPFILE)) {       \
            va_list ap_;                             \
            va_start(ap_, flags);                    \
            mode_ = va_arg(ap_, mode_t);             \
            va_end(ap_);                             \
        }                                            \
        mode_;                                       \
    })

int open(const char* path, int flags, ...) { return shim_openat(AT_FDCWD, path, flags, MODE_ARGUMENT(flags)); }
int open64(const char* path, int flags, ...) { return shim_openat(AT_FDCWD, path, flags, MODE_ARGUMENT(flags)); }
int openat(int dirfd, const char* path, int flags, ...) { return shim_openat(dirfd, path, flags, MODE_ARGUMENT(flags)); }

int close(int fd) {
    if (fd >= 0 && fd < max_fds) atomic_store(&write_error[fd], 0);
    return REAL(close)(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
    if (fd >= 0 && fd < max_fds) {
        const int error = atomic_load(&write_error[fd]);
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return REAL(write)(fd, data, size);
}

// The error a rename from or onto a path under a "rename" rule fails with; 0 for none.
static int refuse_rename(int from_dir, const char* from, int to_dir, const char* to) {
    char a[PATH_MAX * 2], b[PATH_MAX * 2];
    const int error = rule_error("rename", full_path(from_dir, from, a, sizeof a));
    return error != 0 ? error : rule_error("rename", full_path(to_dir, to, b, sizeof b));
}

#define RENAME(from_dir, from, to_dir, to, call)                     \
    do {                                                             \
        const int error_ = refuse_rename(from_dir, from, to_dir, to); \
        if (error_ != 0) {                                           \
            errno = error_;                                          \
            return -1;                                               \
        }                                                            \
        const int result_ = call;                                    \
        if (result_ == 0) kill_after_rename(to_dir, to);             \
        return result_;                                              \
    } while (0)

int rename(const char* from, const char* to) { RENAME(AT_FDCWD, from, AT_FDCWD, to, REAL(rename)(from, to)); }
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    RENAME(from_dir, from, to_dir, to, REAL(renameat)(from_dir, from, to_dir, to));
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    RENAME(from_dir, from, to_dir, to, REAL(renameat2)(from_dir, from, to_dir, to, flags));
}

int unlink(const char* path) {
    char buf[PATH_MAX * 2];
    const int error = rule_error("unlink", full_path(AT_FDCWD, path, buf, sizeof buf));
    if (error != 0) {
        errno = error;
        return -1;
    }
    return REAL(unlink)(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    char buf[PATH_MAX * 2];
    const int error = rule_error("unlink", full_path(dirfd, path, buf, sizeof buf));
    if (error != 0) {
        errno = error;
        return -1;
    }
    return REAL(unlinkat)(dirfd, path, flags);
}
