/*
 * Compresses bytes into one in-memory gzip stream with zlib. Writes go through feed, which appends
 * what deflate releases to out_, so only compressed output accumulates. Call finish last: it ends
 * the stream and moves out_ away.
 */
#include "sim/gzip.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

GzipWriter::GzipWriter(int level, int memoryLevel) {
  // 15 + 16: largest window, gzip wrapper instead of zlib's.
  if (deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, memoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("sim: deflateInit2");
}

GzipWriter::~GzipWriter() { deflateEnd(&stream_); }

void GzipWriter::write(std::string_view data) { feed(data, Z_NO_FLUSH); }

void GzipWriter::writeRepeated(char byte, std::size_t count) {
  // A count of 2.5 MiB becomes feeds of 1, 1 and 0.5 MiB from this one chunk.
  const std::string chunk(std::min(count, std::size_t{1} << 20), byte);
  while (count > 0) {
    const std::size_t now = std::min(count, chunk.size());
    feed(std::string_view(chunk).substr(0, now), Z_NO_FLUSH);
    count -= now;
  }
}

std::string GzipWriter::finish() {
  feed({}, Z_FINISH);
  return std::move(out_);
}

void GzipWriter::feed(std::string_view data, int flush) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  char buffer[1 << 16];
  int result = Z_OK;
  // A full buffer may mean more output is pending, so this repeats until deflate leaves room, when
  // all input is consumed.
  do {
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = sizeof buffer;
    result = deflate(&stream_, flush);
    // Z_BUF_ERROR passes: after output exactly fills the buffer, the extra round may find nothing
    // to do.
    if (result == Z_STREAM_ERROR) throw std::runtime_error("sim: deflate");
    out_.append(buffer, sizeof buffer - stream_.avail_out);
  } while (stream_.avail_out == 0);
  if (flush == Z_FINISH && result != Z_STREAM_END) throw std::runtime_error("sim: deflate");
}

std::string gzipCompress(std::string_view data, int level, int memoryLevel) {
  GzipWriter writer(level, memoryLevel);
  writer.write(data);
  return writer.finish();
}

}  // namespace sim
