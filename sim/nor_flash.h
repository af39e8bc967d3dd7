// The board's 16 MiB SPI NOR flash, kept in an image file between runs.
//
// The file is mapped shared, so every landed byte is in the file even when
// the simulator is killed. The chip's semantics (programming only clears
// bits, erase by 4 KiB sectors, the power-cut fault hook) are the board's
// NorMemory, here over the mapped file.
#pragma once

#include <memory>
#include <string>

#include "nor_memory.h"

namespace sim {

class NorFlash : public simhw::NorMemory {
public:
    enum class OpenError { kNone, kBadFile, kInternal };
    // Opens the image, creating a blank one (all 0xFF) when the file does not
    // exist. A file of another size is refused, never resized; so is an image
    // another simulator has open. Null with a message naming the file.
    static std::unique_ptr<NorFlash> open(const std::string &path, std::string *error,
                                          OpenError *kind = nullptr);
    ~NorFlash() override;
    NorFlash(const NorFlash &) = delete;
    NorFlash &operator=(const NorFlash &) = delete;

    const std::string &path() const { return path_; }

private:
    NorFlash(std::string path, int fd, uint8_t *mem);
    std::string path_;
    int fd_;
    uint8_t *mapped_;
};

// The flash image the program opened (null when none); the program puts it
// behind the board's SPI NOR chip.
NorFlash *flash();
void set_flash(NorFlash *flash);

}  // namespace sim
