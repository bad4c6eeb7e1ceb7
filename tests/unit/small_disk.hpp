#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// A small tmpfs mounted on `dir` (created when missing), for the faults of a
// full disk: fill() takes all its room, free() gives it back. Mounting needs
// root; where the test may not mount, mounted() is false and it skips.
class SmallDisk {
  public:
    explicit SmallDisk(std::filesystem::path dir, std::size_t kib = 256) : dir_(std::move(dir)) {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        const std::string options = "size=" + std::to_string(kib) + "k";
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_; }

    // A filler file takes every byte the file system still has.
    void fill() {
        const std::vector<char> block(4096, 'x');
        std::FILE* f = std::fopen(filler().c_str(), "wb");
        if (!f) return;
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
    }
    void free() {
        std::error_code ec;
        std::filesystem::remove(filler(), ec);
    }

    static constexpr const char* SKIPPED = "cannot mount a tmpfs here (it needs root)";

  private:
    std::filesystem::path filler() const { return dir_ / ".filler"; }

    std::filesystem::path dir_;
    bool mounted_ = false;
};
