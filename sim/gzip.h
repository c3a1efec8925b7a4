// gzip (RFC 1952) streams made with zlib, for the fake peers and the tests
// that send compressed answers: whole from one text, or written piece by
// piece so that a large one (a gzip bomb) is never held uncompressed.
//
// A GzipWriter belongs to one thread; gzipCompress is thread-safe.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

class GzipWriter {
 public:
  // `level`: zlib's 0 to 9 or Z_DEFAULT_COMPRESSION; `memoryLevel`: 1 to 9.
  explicit GzipWriter(int level = Z_DEFAULT_COMPRESSION, int memoryLevel = 8);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view data);
  // `count` copies of `byte`, a megabyte at a time.
  void writeRepeated(char byte, std::size_t count);
  // Ends the stream and returns all of it; the writer is done.
  std::string finish();

 private:
  void feed(std::string_view data, int flush);

  z_stream stream_{};
  std::string out_;
};

// The gzip of `data`.
std::string gzipCompress(std::string_view data, int level = Z_DEFAULT_COMPRESSION,
                         int memoryLevel = 8);

}  // namespace sim
