#include "dfu/image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorna::dfu {
namespace {

constexpr size_t READ_CHUNK = 1 << 20;

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

DfuError too_large(uint64_t size) {
    return DfuError::invalid_firmware(
        fmt::format("File is too large: {} bytes, the limit is {}", size, MAX_IMAGE_SIZE));
}

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

Result<std::vector<uint8_t>, DfuError> load_image(const std::string& path) {
    // Opened without blocking: a FIFO with no writer would otherwise hold the
    // caller in open() until one appears.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return Err{DfuError::file_not_found(path + ": " + system_error_text(errno))};

    struct stat info{};
    if (::fstat(file.get(), &info) != 0) return Err{DfuError::file_read_failed(system_error_text(errno))};
    if (S_ISDIR(info.st_mode)) return Err{DfuError::file_read_failed(system_error_text(EISDIR))};
    // Pipes and devices have no size to check and may never end (/dev/zero).
    if (!S_ISREG(info.st_mode))
        return Err{DfuError::file_read_failed(fmt::format("{}: not a regular file ({})", path, kind_of(info.st_mode)))};
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (size > MAX_IMAGE_SIZE) return Err{too_large(size)};
    if (size == 0) return Err{DfuError::invalid_firmware("File is empty")};

    // Read up to the size checked above; a file that grows meanwhile is cut
    // there, one that shrinks ends early.
    std::vector<uint8_t> image(static_cast<size_t>(size));
    size_t filled = 0;
    while (filled < image.size()) {
        const size_t want = std::min(READ_CHUNK, image.size() - filled);
        const ssize_t got = ::read(file.get(), image.data() + filled, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Err{DfuError::file_read_failed(system_error_text(errno))};
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    image.resize(filled);
    if (image.empty()) return Err{DfuError::invalid_firmware("File is empty")};
    return image;
}

}  // namespace vorna::dfu
