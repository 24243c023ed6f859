// Journals forged as a station would write them, every check right, for the tests of what a
// replay or a reading station makes of frames no update wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "store/format.h"

namespace melvora::store::testing {

inline std::vector<std::uint8_t> bytesOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Appends to the journal at p one commit whose frames all check out, as a station would write
// it: one frame of `type` for page `page` of disk file `disk` with `payload`, the commit frame
// with its chain, and the header's tail and counter moved over them.
inline void appendCommit(const std::filesystem::path& p, std::uint32_t type, std::uint32_t disk,
                         std::uint32_t page, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> b = bytesOf(p);
  ondisk::JournalHeader h;
  ASSERT_TRUE(ondisk::JournalHeader::decode(b.data(), ondisk::kJournalHeaderBytes, h));
  std::vector<std::uint8_t> frames(2 * ondisk::kFrameHeadBytes + payload.size() + 8);
  ondisk::FrameHead{ondisk::kMagicFrame, type, h.gen, disk, page, std::uint32_t(payload.size()), 0}
      .encode(frames.data(), payload.data());
  std::copy(payload.begin(), payload.end(), frames.begin() + ondisk::kFrameHeadBytes);
  std::uint8_t* commit = &frames[ondisk::kFrameHeadBytes + payload.size()];
  ondisk::wr64(commit + ondisk::kFrameHeadBytes, ondisk::FrameHead::decode(frames.data()).chain(h.gen));
  ondisk::FrameHead{ondisk::kMagicFrame, ondisk::kFrameCommit, h.gen, 0, 1, 8, 0}.encode(
      commit, commit + ondisk::kFrameHeadBytes);
  if (b.size() < h.tail + frames.size()) b.resize(h.tail + frames.size());
  std::copy(frames.begin(), frames.end(), b.begin() + std::ptrdiff_t(h.tail));
  h.tail += frames.size();
  h.counter += 1;
  h.encode(b.data());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace melvora::store::testing
