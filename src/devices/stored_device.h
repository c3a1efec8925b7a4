// For tests only: the stored form of a device record, the compact JSON of its
// fields in the record's order, and reading such a text back. The agent keeps
// a record as its fields (devices/packed_record.h) and never writes or reads
// this text; the tests compare records and round-trip them through it.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "devices/device.h"

namespace nas {

// {"Auth":false,"Online":false,"Name":"...","IP":"...","Mac":"...","Password":"...","ExpiredAt":"..."}
std::string toStoredJson(const Device& device);

// Reads a stored text back: members match fields by name, exactly or else
// regardless of letter case; other members are ignored.
Device fromStoredJson(std::string_view json);

}  // namespace nas
