/*
 * Compresses text into a gzip file on several threads and reads such files back. The writer
 * gathers text in piece_; spill() hands it to a background task that makes a complete gzip member,
 * and write_oldest() writes the members in the order they were queued. Members placed one after
 * another form a valid gzip file that reads as one text.
 */
#include "gz_writer.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace sim {

std::string gzip_member(const std::string &text, int level) {
    z_stream z{};
    // 15 + 16: a gzip header and trailer around the deflate stream. The
    // header carries no name and no time, so the bytes repeat.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // Room for the worst case lets a single deflate call finish; if it does not, the result is
    // empty.
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&z, Z_FINISH);
    out.resize(r == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

bool read_gzip_file(const std::string &path, std::string *text) {
    text->clear();
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    int err = 0;
    gzerror(f, &err);
    // gzread gives 0 at the end and -1 on an error. After a failure *text keeps what was read so
    // far.
    bool ok = n == 0 && err == Z_OK;
    gzclose(f);
    return ok;
}

std::unique_ptr<GzWriter> GzWriter::open(const std::string &path, int level, std::string *error) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<GzWriter>(new GzWriter(f, level));
}

GzWriter::GzWriter(FILE *f, int level) : file_(f), level_(level) { piece_.reserve(kPiece); }

GzWriter::~GzWriter() {
    flush();
    // A file of no text is still a gzip file: one empty member.
    if (!wrote_) {
        std::string member = gzip_member(std::string(), level_);
        fwrite(member.data(), 1, member.size(), file_);
    }
    fclose(file_);
}

void GzWriter::spill() {
    if (piece_.empty()) return;
    // Waiting for the oldest task bounds both the threads and the text held in memory.
    if (in_flight_.size() >= kInFlight) write_oldest();
    text_bytes_ += piece_.size();
    int level = level_;
    // The task owns its text and a copy of the level, so it does not touch the writer.
    in_flight_.push_back(std::async(std::launch::async,
                                    [level, text = std::move(piece_)] { return gzip_member(text, level); }));
    piece_ = std::string();
    piece_.reserve(kPiece);
}

void GzWriter::write_oldest() {
    // Blocks until this member is ready, even if later ones are done, which keeps the order.
    std::string member = in_flight_.front().get();
    in_flight_.pop_front();
    fwrite(member.data(), 1, member.size(), file_);
    wrote_ = true;
}

void GzWriter::flush() {
    // Closes the current piece at whatever length it has, so frequent flushes make short members
    // that compress less well.
    spill();
    while (!in_flight_.empty()) write_oldest();
    fflush(file_);
}

}  // namespace sim
