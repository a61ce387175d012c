#pragma once
// An owned file descriptor: closed when its owner goes, unless released.

#include <unistd.h>

#include <string_view>
#include <utility>

#include "util/result.h"

namespace vt {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace vt

namespace vt::util {

// Writes all of `data` to `fd`, or the system's error text.
Result<void> write_all(int fd, std::string_view data);

}  // namespace vt::util
