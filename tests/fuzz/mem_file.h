// A file in memory that the readers under fuzz open by path: one per
// process, rewritten for each input, so no run touches the disk.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

class mem_file {
  public:
    explicit mem_file(const char *name) : fd_(memfd_create(name, 0)) {
        if (fd_ < 0)
            abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~mem_file() { close(fd_); }
    mem_file(const mem_file &) = delete;
    mem_file &operator=(const mem_file &) = delete;

    // Replaces the content; the path to open it by.
    const char *set(const void *data, size_t size) {
        if (ftruncate(fd_, 0) != 0 || (size && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)))
            abort();
        return path_.c_str();
    }

  private:
    int fd_;
    std::string path_;
};
