/*
 * Reads files and JSON within fixed bounds and replaces files so that a reader sees the old
 * content or the whole new one. Reading checks an open descriptor, fills a buffer up to the limit
 * and passes the text to a SAX handler that builds the value while counting. Writing goes through
 * `PendingFile`, which takes any number of `write()` calls and then one `commit()`; if it is
 * destroyed earlier, the target keeps its old content. Reading reports problems in its result,
 * while writing and copying throw.
 */
#include "util/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kesta::util {

namespace fs = std::filesystem;

std::string dump_json(const Json& value, int indent, bool ensure_ascii) {
    return value.dump(indent, ' ', ensure_ascii, Json::error_handler_t::replace);
}

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "is a pipe (FIFO)";
    if (S_ISCHR(mode)) return "is a character device";
    if (S_ISBLK(mode)) return "is a block device";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISDIR(mode)) return "is a folder";
    return "is not a regular file";
}

std::string too_large_text(unsigned long long size, std::size_t max_bytes) {
    return "holds " + std::to_string(size) + " bytes, more than " + std::to_string(max_bytes);
}

}  // namespace

FileRead read_regular_file(const fs::path& path, std::size_t max_bytes) {
    FileRead out;
    auto refuse = [&out](FileRead::Problem problem, std::string why) {
        out.problem = problem;
        out.why = std::move(why);
        return out;
    };
    // Non-blocking, so that opening a pipe does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // `ENOTDIR` means that a parent in the path is not a folder, so the file cannot exist and
    // counts as missing, not as unreadable.
    if (fd < 0)
        return refuse(errno == ENOENT || errno == ENOTDIR ? FileRead::Problem::missing
                                                          : FileRead::Problem::unreadable,
                      std::strerror(errno));
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked here is the one read below even
    // if the path is replaced in between.
    if (::fstat(fd, &st) != 0) return refuse(FileRead::Problem::unreadable, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(FileRead::Problem::not_regular, kind_of(st.st_mode));
    // An early refusal that saves the reading. The size can still change, so the count of bytes
    // really read is checked again after the loop.
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        return refuse(FileRead::Problem::too_large,
                      too_large_text(static_cast<unsigned long long>(st.st_size), max_bytes));
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    // Keeps at least 64 KiB of room until the bound is reached. With a large limit, a 100-byte
    // file starts with 100 bytes of buffer, grows to 65536, reads its 100 bytes, grows to 131072
    // and then reads 0, which ends the loop. With a limit of 10 the buffer stops at 11, so an
    // eleventh byte shows up as too large.
    for (;;) {
        // One byte past the bound tells a file that grew while it was read.
        if (content.size() - filled < 64 * 1024)
            content.resize(
                std::min(max_bytes + 1, std::max(content.size() * 2, filled + 64 * 1024)));
        // Reached only with the buffer at `max_bytes` + 1 and full, since below that the resize
        // has just made room.
        if (filled == content.size()) break;
        const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(FileRead::Problem::unreadable, std::strerror(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > max_bytes)
        return refuse(FileRead::Problem::too_large, too_large_text(filled, max_bytes));
    // Cuts off the zero bytes that the growth added past the data.
    content.resize(filled);
    out.content = std::move(content);
    return out;
}

std::optional<std::string> read_text_file(const fs::path& path, std::size_t max_bytes) {
    return read_regular_file(path, max_bytes).content;
}

namespace {

// Builds the value through the library's own DOM builder and counts levels
// and members on the way.
class BoundedSax {
  public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // The `false` turns off exceptions in the DOM builder, so errors come back as return values.
    // Both arguments are kept by reference or written through, so they must outlive the handler.
    BoundedSax(Json& root, const JsonLimits& limits) : dom_(root, false), limits_(limits) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) {
        return dom_.number_float(v, s);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        // The limit is tested before the builder sees the level, so a refused object is never
        // created. Returning `false` makes the parser stop at once.
        if (!enter()) return false;
        members_.push_back(0);
        return dom_.start_object(n);
    }
    bool key(std::string& k) {
        // Counts keys as they are read, so a repeated key counts again. With a limit of 2 the
        // third key is refused before it is inserted.
        if (++members_.back() > limits_.max_members) {
            too_wide = true;
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        members_.pop_back();
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        // Arrays have no keys, so this count stays 0. It keeps one entry per open level, so that
        // `end_array()` removes its own and the enclosing object's count is on top again.
        members_.push_back(0);
        return dom_.start_array(n);
    }
    bool end_array() {
        members_.pop_back();
        --depth_;
        return dom_.end_array();
    }
    // Only the position is kept; the parser's own message is dropped, because
    // `parse_json_bounded()` words the error itself.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        error_position = position;
        return false;
    }

    bool too_deep = false;
    bool too_wide = false;
    std::optional<std::size_t> error_position;

  private:
    bool enter() {
        // With a `max_depth` of 64 the 64th level passes and the 65th is refused. A refused level
        // is not counted back down, as the parse ends there.
        if (++depth_ > limits_.max_depth) {
            too_deep = true;
            return false;
        }
        return true;
    }

    Dom dom_;
    const JsonLimits& limits_;
    std::size_t depth_ = 0;
    std::vector<std::size_t> members_;
};

}  // namespace

JsonParse parse_json_bounded(std::string_view text, const JsonLimits& limits) {
    JsonParse out;
    Json root;
    BoundedSax sax(root, limits);
    // The final `true` asks for strict parsing: anything but white space after the value is an
    // error. On failure `root` may be half built, and it is dropped with this call.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
    if (ok && !root.is_discarded()) {
        out.value = std::move(root);
        return out;
    }
    out.too_deep = sax.too_deep;
    out.too_wide = sax.too_wide;
    // A stop at a limit does not pass through `parse_error()`, so there is no byte position to
    // report; the limits are therefore looked at first.
    if (sax.too_deep)
        out.error = "nested deeper than " + std::to_string(limits.max_depth) + " levels";
    else if (sax.too_wide)
        out.error = "an object with more than " + std::to_string(limits.max_members) + " members";
    else
        out.error = "not valid JSON" + (sax.error_position
                                            ? " at byte " + std::to_string(*sax.error_position)
                                            : std::string{});
    return out;
}

std::optional<Json> read_json_file(const fs::path& path, std::size_t max_bytes) {
    auto text = read_text_file(path, max_bytes);
    if (!text) return std::nullopt;
    return parse_json_bounded(*text, FILE_JSON_LIMITS).value;
}

namespace {

// The errno travels with the text, so a caller can tell a full disk apart.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

constexpr std::string_view TEMP_MARK = ".kesta-tmp";

// Gives names such as ".kesta-tmp4711_83920": the process id, then a random number below
// 1000000007. `atomic_write_temp_owner()` reads this form back, so the two must change together.
// Each thread has its own generator, so no lock is needed.
std::string temp_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::string(TEMP_MARK) + std::to_string(getpid()) + "_" +
           std::to_string(rng() % 1000000007ULL);
}

void write_all(int fd, const char* p, std::size_t left, const fs::path& name) {
    // `write` may take fewer bytes than offered, so the loop moves on by what was accepted and
    // tries again after a signal.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", name, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The new content of one file until it replaces the old. Where the file
// system offers it the file has no name until the moment of the rename, so a
// process killed while writing leaves nothing behind.
class PendingFile {
  public:
    PendingFile(const fs::path& target, unsigned mode) : target_(target) {
        fs::path dir = target.parent_path();
        if (!dir.empty()) {
            std::error_code ec;
            // An error here is not reported by itself; if the folder is really absent, opening the
            // file below fails and throws.
            fs::create_directories(dir, ec);
        }
        // A bare name such as "a.json" has an empty parent, which cannot be opened, so the current
        // folder stands in.
        dir_ = dir.empty() ? fs::path(".") : dir;
#ifdef O_TMPFILE
        fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#endif
        // Also taken where `O_TMPFILE` does not exist or the file system refuses it, since `fd_`
        // is then still negative.
        if (fd_ < 0)
            open_named(mode);
        else
            ::fchmod(fd_, mode);
    }
    ~PendingFile() {
        // After a complete `commit()` both tests are false. After an exception this closes the
        // descriptor and removes the temporary name, if there is one.
        if (fd_ >= 0) ::close(fd_);
        if (!named_.empty()) ::unlink(named_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    void write(std::string_view data) {
        write_all(fd_, data.data(), data.size(), target_);
    }

    void commit() {
        // The data must be on disk before the rename; otherwise a crash could leave the target's
        // name on a file whose content never arrived.
        if (::fsync(fd_) != 0) fail("cannot sync", target_, errno);
        if (named_.empty()) give_name();
        ::close(fd_);
        // Marks the descriptor as closed, so that the destructor does not close the number a
        // second time when the rename fails.
        fd_ = -1;
        if (::rename(named_.c_str(), target_.c_str()) != 0) fail("cannot replace", target_, errno);
        // The temporary name is gone after the rename, so the destructor must not try to unlink
        // it.
        named_.clear();
        // Make the rename itself durable.
        int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A failure from here on is not reported, because the target already holds the new
        // content.
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }

  private:
    void open_named(unsigned mode) {
        named_ = target_;
        named_ += temp_suffix();
        fd_ = ::open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ < 0) {
            // Saved first, as the path copy below may change `errno`.
            int err = errno;
            fs::path failed = named_;
            // This call created nothing under that name. With `O_EXCL` the cause may be that
            // someone else's file has it, and a destructor that runs later must not unlink that
            // one.
            named_.clear();
            fail("cannot create", failed, err);
        }
    }

    // Links the unnamed file under a temporary name beside the target; without
    // /proc, copies it into a named one.
    void give_name() {
        fs::path name = target_;
        name += temp_suffix();
        // The `/proc` entry is a link to the open file, and following it gives the unnamed file a
        // name. `linkat` does not replace an existing file, so the target is reached by way of a
        // temporary name and the rename in `commit()`.
        std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            named_ = name;
            return;
        }
        int unnamed = fd_;
        fd_ = -1;
        struct stat st {};
        ::fstat(unnamed, &st);
        try {
            open_named(st.st_mode & 07777);
            char buffer[64 * 1024];
            for (off_t at = 0;;) {
                ssize_t n = ::pread(unnamed, buffer, sizeof buffer, at);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) fail("cannot read back", target_, errno);
                if (n == 0) break;
                write_all(fd_, buffer, static_cast<std::size_t>(n), named_);
                at += n;
            }
            if (::fsync(fd_) != 0) fail("cannot sync", named_, errno);
        } catch (...) {
            ::close(unnamed);
            throw;
        }
        ::close(unnamed);
    }

    fs::path target_;
    fs::path dir_;
    fs::path named_;
    int fd_ = -1;
};

}  // namespace

std::optional<long> atomic_write_temp_owner(std::string_view file_name) {
    auto number = [](std::string_view t) -> std::optional<long> {
        // Digits only, since `from_chars` would also accept a minus sign. A number too large for
        // `long` is refused below.
        if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        long value = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
        return value;
    };
    // Earlier versions marked their temporary files ".tmp<pid>_<n>".
    for (std::string_view mark : {TEMP_MARK, std::string_view(".tmp")}) {
        // Searches from the end, so a mark inside the target's own name does no harm.
        // "a.json.kesta-tmp4711_83" leaves "4711_83" and gives 4711. A name that starts with the
        // mark has no target before it and is passed over, and so is one without an underscore or
        // with a part that is not a number.
        auto at = file_name.rfind(mark);
        if (at == std::string_view::npos || at == 0) continue;
        std::string_view rest = file_name.substr(at + mark.size());
        auto underscore = rest.find('_');
        if (underscore == std::string_view::npos) continue;
        auto pid = number(rest.substr(0, underscore));
        if (pid && number(rest.substr(underscore + 1))) return pid;
    }
    return std::nullopt;
}

fs::path atomic_write_temp_path(const fs::path& target) {
    fs::path tmp = target;
    tmp += temp_suffix();
    return tmp;
}

void write_text_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
    // If writing throws, the destructor discards the new content and the file at `path` stays as
    // it was.
    PendingFile file(path, mode);
    file.write(content);
    file.commit();
}

void copy_file_atomic(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0) fail("cannot open", from, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) fail("cannot read", from, errno);
    // No call has failed here, so there is no `errno` to pass on and a plain `runtime_error` is
    // thrown.
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("cannot copy " + from.string() + ": " + kind_of(st.st_mode));
    // Created only after the source has passed its checks, so a refused source makes no folders or
    // files. The copy gets mode 0644, not the mode of the source.
    PendingFile file(to, 0644);
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", from, errno);
        if (n == 0) break;
        file.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    file.commit();
}

void write_json_file(const fs::path& path, const Json& value, bool ensure_ascii) {
    write_text_file_atomic(path, dump_json(value, 4, ensure_ascii));
}

}  // namespace kesta::util
