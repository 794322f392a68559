/*
 * Reads local files and turns a name announced by the server into a local file name, using plain
 * POSIX calls. readWholeFile reads in 64 KiB pieces into a buffer sized up front when possible.
 * usableFileName relies on baseName to drop every directory part, so an accepted name never holds
 * a '/'.
 */
#include "client/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellar {

Result<Bytes> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
    Bytes data;
    struct stat st {};
    // Only a regular file's size makes a useful reservation; when fstat fails or the file is of
    // another kind, reading goes on without one.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int err = errno;
            ::close(fd);
            return Error("read " + path + ": " + std::strerror(err));
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return data;
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> usableFileName(std::string_view announced) {
    // These checks apply to the announced text as a whole, before stripping: "a/" still gives "a".
    if (announced.empty() || announced.find('\0') != std::string_view::npos) return std::nullopt;
    std::string name = baseName(announced);
    if (name == "/" || name == "." || name == "..") return std::nullopt;
    return name;
}

}  // namespace pellar
