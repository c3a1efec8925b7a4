// Shared pieces of the micro benchmark binary: the sizes it runs at, the
// data it reads, and the self-checks that must pass before anything is
// measured.
//
// Set up once on the main thread before the benchmarks run; read-only
// afterwards.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct MicroSizes {
  std::size_t jsonRows = 100000;
  std::size_t tableRecords = 100000;
};

MicroSizes& microSizes();

// A router answer listing `rows` LAN devices, shaped like the router's own
// (seventeen members per row, ip_addr and mac among them), compact JSON.
std::string lanListingBody(std::size_t rows);

// The reading rules on a small table of cases, through the same reader the
// benchmarks measure. Prints every failure; true when all hold.
bool jsonReadingRulesHold();

// Resident bytes grown per record when `records` records are stored in
// "ours" (the device table) or "sqlite"; run in a fresh process.
double residentBytesPerRecord(const std::string& which, std::size_t records);

// The device table's own count of bytes per record (records and trees).
double tableCountedBytesPerRecord(std::size_t records);

}  // namespace bench
