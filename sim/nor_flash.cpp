/*
 * Backs the simulated flash chip with an image file: a blank image is made when none exists, then
 * opened, checked, locked and mapped shared, so that the memory handed to NorMemory is the file
 * itself. The object owns both the descriptor and the mapping from open() to its destructor. One
 * process-wide pointer, which does not own the object, tells the rest of the program which flash
 * is in use.
 */
#include "nor_flash.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {
namespace {

NorFlash *g_flash = nullptr;

std::string sys_error() { return strerror(errno); }

// Writes a blank image next to path and moves it into place, so a run that is
// killed while creating it never leaves a half-blank image behind.
bool create_blank(const std::string &path, std::string *error) {
    // The temporary name sits in the same directory, because rename() cannot move a file across
    // file systems.
    std::string tmp = path + ".new-XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create flash image " + path + ": " + sys_error();
        return false;
    }
    static const std::vector<uint8_t> kBlank(1u << 20, 0xff);
    bool ok = true;
    for (uint32_t done = 0; ok && done < NorFlash::kSize;) {
        ssize_t w = write(fd, kBlank.data(), kBlank.size());
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += static_cast<uint32_t>(w);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // unfinished image.
    ok = ok && fsync(fd) == 0;
    if (!ok) *error = "cannot write flash image " + path + ": " + sys_error();
    close(fd);
    if (ok && rename(name.data(), path.c_str()) != 0) {
        *error = "cannot create flash image " + path + ": " + sys_error();
        ok = false;
    }
    if (!ok) unlink(name.data());
    return ok;
}

}  // namespace

std::unique_ptr<NorFlash> NorFlash::open(const std::string &path, std::string *error, OpenError *kind) {
    OpenError dummy;
    if (!kind) kind = &dummy;
    *kind = OpenError::kBadFile;
    // Only a missing file is created; other access failures fall through to ::open(), which
    // reports them.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT && !create_blank(path, error)) return nullptr;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open flash image " + path + ": " + sys_error();
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "flash image " + path + " is not a regular file";
        close(fd);
        return nullptr;
    }
    if (st.st_size != static_cast<off_t>(kSize)) {
        *error = "flash image " + path + " has " + std::to_string(st.st_size) + " bytes; the chip holds " +
                 std::to_string(kSize) + " (the file is left as it is)";
        close(fd);
        return nullptr;
    }
    // The lock belongs to the descriptor, so fd_ must stay open as long as the mapping is used.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = "flash image " + path + " is in use by another simulator";
        close(fd);
        return nullptr;
    }
    void *mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
        *error = "cannot map flash image " + path + ": " + sys_error();
        *kind = OpenError::kInternal;
        close(fd);
        return nullptr;
    }
    *kind = OpenError::kNone;
    return std::unique_ptr<NorFlash>(new NorFlash(path, fd, static_cast<uint8_t *>(mem)));
}

NorFlash::NorFlash(std::string path, int fd, uint8_t *mem)
    : NorMemory(mem), path_(std::move(path)), fd_(fd), mapped_(mem) {}

NorFlash::~NorFlash() {
    // A different flash registered since then stays registered.
    if (g_flash == this) g_flash = nullptr;
    msync(mapped_, kSize, MS_SYNC);
    // Unmapping before the close keeps the lock until no write can reach the file.
    munmap(mapped_, kSize);
    close(fd_);
}

NorFlash *flash() { return g_flash; }
void set_flash(NorFlash *f) { g_flash = f; }

}  // namespace sim
