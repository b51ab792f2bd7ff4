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

DfuError too_large(std::string size) {
    return DfuError::invalid_firmware(fmt::format("File is too large: {} bytes, the limit is {}", size, MAX_IMAGE_SIZE));
}

}  // namespace

Result<std::vector<uint8_t>, DfuError> load_image(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return Err{DfuError::file_not_found(path + ": " + system_error_text(errno))};

    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Err{DfuError::file_read_failed(system_error_text(errno))};
    const bool regular = S_ISREG(info.st_mode);
    const uint64_t declared = regular ? static_cast<uint64_t>(info.st_size) : 0;
    if (declared > MAX_IMAGE_SIZE) return Err{too_large(std::to_string(declared))};

    // A regular file is read up to the size it had when opened; anything else
    // up to one byte past the limit, which tells an oversized stream.
    const uint64_t limit = regular ? declared : MAX_IMAGE_SIZE + 1;
    std::vector<uint8_t> image;
    if (regular) image.reserve(declared);
    while (image.size() < limit) {
        const size_t start = image.size();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK, limit - start));
        image.resize(start + want);
        const ssize_t got = ::read(file.get(), image.data() + start, want);
        if (got < 0) {
            // A directory opens fine on Linux; its first read fails with EISDIR.
            const int error = errno;
            image.resize(start);
            if (error == EINTR) continue;
            return Err{DfuError::file_read_failed(system_error_text(error))};
        }
        image.resize(start + static_cast<size_t>(got));
        if (got == 0) break;
    }
    if (image.size() > MAX_IMAGE_SIZE) return Err{too_large(fmt::format("more than {}", MAX_IMAGE_SIZE))};
    if (image.empty()) return Err{DfuError::invalid_firmware("File is empty")};
    return image;
}

}  // namespace vorna::dfu
