// Reading and writing a table's records as rows, for export and import.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "companions/common.h"

namespace melvora::companions {

enum class Format { Csv, Json };

// Writes every record of the table (record-number order, so records that a key does not hold
// are there too). Returns "" or the reason it stopped. With `bad`, the records of a damaged
// file that can be read are written, and bad(disk, page) names each page that cannot be.
std::string writeRows(const Table& t, Format fmt, std::ostream& out,
                      const std::function<void(int disk, std::uint32_t page)>* bad = nullptr);

// The unique keys' values of the record buffer, each as one text ("" for a value that is blank
// and so not entered in the key), in the order of the file's keys; non-unique keys give "".
std::vector<std::string> uniqueKeyValues(const store::File& f);
// A key's value for a message: "AUDIO_KEY \"A1\"".
std::string describeKey(const store::File& f, int key);

}  // namespace melvora::companions
