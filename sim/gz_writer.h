// A file written gzip-compressed as the bytes come: the text is cut into
// pieces of a fixed size, each compressed on its own (a gzip member) by a
// worker while the simulation runs on, and the members go to the file in
// order. Concatenated members are one gzip file for zcat, zless, zgrep,
// Python's gzip and GTKWave; the bytes depend only on the text (and on where
// flush() was called), never on the workers' timing.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>

namespace sim {

class GzWriter {
public:
    // Bytes of text per member, and members being compressed at once.
    static constexpr size_t kPiece = 1u << 20;
    static constexpr size_t kInFlight = 4;

    // Null with a message naming path on failure.
    static std::unique_ptr<GzWriter> open(const std::string &path, int level, std::string *error);
    ~GzWriter();
    GzWriter(const GzWriter &) = delete;
    GzWriter &operator=(const GzWriter &) = delete;

    void put(const char *data, size_t n) {
        if (piece_.size() + n > kPiece) spill();
        piece_.append(data, n);
    }
    void put(const std::string &s) { put(s.data(), s.size()); }
    void put(char c) {
        if (piece_.size() + 1 > kPiece) spill();
        piece_ += c;
    }
    // Everything so far in the file, as complete members.
    void flush();
    // Text bytes put so far.
    uint64_t text_bytes() const { return text_bytes_ + piece_.size(); }

private:
    GzWriter(FILE *f, int level);
    void spill();       // the current piece to a worker
    void write_oldest();

    FILE *file_;
    int level_;
    std::string piece_;
    uint64_t text_bytes_ = 0;
    bool wrote_ = false;
    std::deque<std::future<std::string>> in_flight_;
};

// One gzip member of the text at a zlib level.
std::string gzip_member(const std::string &text, int level);
// The text of a gzip file (every member; a plain file as it is); false when
// it cannot be read or is cut short.
bool read_gzip_file(const std::string &path, std::string *text);

}  // namespace sim
