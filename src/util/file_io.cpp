/*
 * Reads and writes whole files through direct POSIX calls and turns their failures into
 * Error::system exceptions. Descriptors belong to a small owner class, so an exception thrown
 * midway still closes them. Both writers loop until the text is used up, since one write may take
 * only part of it; the durable one adds a temporary file, two syncs and a rename.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "util/error.h"

namespace quorl {

namespace {

// The caller passes errno by value, so the number is fixed before the formatting below can change
// it.
[[noreturn]] void throw_os_error(int err) {
    throw Error::system(fmt::format("{} (os error {})", std::strerror(err), err));
}

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, which the destructor skips.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

std::string read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_os_error(errno);
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any byte was read, so the same read is tried again.
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void write_file(const std::string& path, std::string_view text, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) throw_os_error(errno);
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // close can report a delayed write error, which the destructor would drop. Ownership is
    // released first, so a throw here does not close the descriptor a second time.
    if (::close(fd.release()) != 0) throw_os_error(errno);
}

void replace_file_durably(const std::string& path, std::string_view text, mode_t mode) {
    // The temporary file sits beside the target because rename cannot cross filesystems.
    const std::string temporary = path + ".new";
    {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (fd.get() < 0) throw_os_error(errno);
        while (!text.empty()) {
            ssize_t n = ::write(fd.get(), text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno);
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        // The bytes reach the disk before the name points at them: a power cut leaves the old
        // file or the new one, never an empty one.
        if (::fsync(fd.get()) != 0) throw_os_error(errno);
        if (::close(fd.release()) != 0) throw_os_error(errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw Error::system(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    // The new name is an entry in the parent directory, which needs its own sync. "a" gives ".",
    // "/a" gives "/" and "/etc/a" gives "/etc".
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw_os_error(errno);
    if (::fsync(dir.get()) != 0) throw_os_error(errno);
}

void create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw Error::system(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

bool path_exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent in the path is not a directory, so nothing can exist below it.
    // Errors such as EACCES leave the question open and are thrown.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_os_error(errno);
}

}  // namespace quorl
