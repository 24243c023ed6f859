/*
 * Writes a table's records as CSV or JSON, and turns the key values of a record into text.
 * Everything here works on the file's record buffer: writeRows hands a callback to the store's
 * scan and formats the buffer at each call, while the key functions read whatever record the
 * caller has put there. The two key texts serve different ends: one is exact, for comparing
 * values, and the other is readable, for messages.
 */
#include "companions/rows.h"

#include <ostream>

#include "companions/csv.h"
#include "companions/json.h"
#include "store/maintenance.h"

namespace melvora::companions {

std::string writeRows(const Table& t, Format fmt, std::ostream& out,
                      const std::function<void(int disk, std::uint32_t page)>* bad) {
  store::File& f = *t.file;
  std::vector<std::string> cells;
  if (fmt == Format::Csv) {
    for (const auto& c : t.columns) cells.push_back(c.name);
    writeCsvRow(out, cells);
  } else {
    out << "[";
  }
  // the JSON names, each with its separator, written alike for every record
  std::vector<std::string> names;
  for (const auto& c : t.columns)
    names.push_back((names.empty() ? "" : ",") + jsonString(c.name) + ':');
  bool first = true;
  // A file that is not open gives no records and no error: CSV then has its heading row alone, and
  // JSON is "[]".
  if (f.isOpen()) {
    // record-number order, read in batches (see store::scan)
    bool written = true;
    auto row = [&](std::int64_t) {
      if (fmt == Format::Csv) {
        cells.clear();
        for (const auto& c : t.columns) cells.push_back(cell(t, c));
        writeCsvRow(out, cells);
      } else {
        // The separator goes before a record, so none trails after the last one.
        out << (first ? "\n{" : ",\n{");
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
          const Column& c = t.columns[i];
          out << names[i];
          if (c.kind == Col::Decimal || c.kind == Col::Long)
            out << cell(t, c);
          else
            out << jsonString(cell(t, c));
        }
        out << '}';
      }
      first = false;
      // A failed stream ends the scan at this record. It is tested before the scan's own code
      // below, so the output is named as the cause.
      written = static_cast<bool>(out);
      return written;
    };
    const int e = bad ? store::salvage(f, *bad, row) : store::scan(f, row);
    if (!written) return "cannot write the output";
    if (e) return codeFailure(f, e);
  }
  if (fmt == Format::Json) out << (first ? "]\n" : "\n]\n");
  // Buffered output may fail only when flushed, as on a full disk, so the stream is tested once
  // more afterwards.
  out.flush();
  if (!out) return "cannot write the output";
  return "";
}

namespace {
// Each component is followed by a separator byte, so "AB","C" and "A","BC" give different texts.
// *blank stays true only if every component is zero or blank. Text is folded to capitals where the
// key ignores case, so values equal to the key are equal here.
std::string keyText(const store::File& f, int k, bool* blank) {
  const auto& kd = f.decl().keys[static_cast<std::size_t>(k)];
  std::string v;
  *blank = true;
  for (int comp : kd.components) {
    const auto& fd = f.decl().fields[static_cast<std::size_t>(comp)];
    std::string part;
    if (fd.kind == store::Kind::Decimal || fd.kind == store::Kind::Long) {
      auto n = f.number(comp);
      if (n != 0) *blank = false;
      part = std::to_string(n);
    } else {
      part = rtrim(f.text(comp));
      if (!part.empty()) *blank = false;
      if (kd.caseInsensitive) part = upper(part);
    }
    v += part;
    v += '\x1f';
  }
  return v;
}
}  // namespace

std::vector<std::string> uniqueKeyValues(const store::File& f) {
  std::vector<std::string> r;
  for (std::size_t k = 0; k < f.decl().keys.size(); ++k) {
    bool blank = true;
    std::string v = keyText(f, static_cast<int>(k), &blank);
    // A non-unique key still takes its place in the list, so that entry k belongs to key k.
    r.push_back(f.decl().keys[k].unique && !blank ? v : "");
  }
  return r;
}

// Item code A1, number 3 and a blank media type in MAIN_KEY give MAIN_KEY "A1 3". Case is left as
// stored, unlike in keyText.
std::string describeKey(const store::File& f, int k) {
  const auto& kd = f.decl().keys[static_cast<std::size_t>(k)];
  std::string v;
  for (int comp : kd.components) {
    const auto& fd = f.decl().fields[static_cast<std::size_t>(comp)];
    std::string part;
    if (fd.kind == store::Kind::Decimal || fd.kind == store::Kind::Long)
      part = std::to_string(f.number(comp));
    else
      part = rtrim(f.text(comp));
    if (part.empty()) continue;  // the always-blank media type of a selection
    if (!v.empty()) v += " ";
    v += toUtf8(part);
  }
  return kd.name + " \"" + v + "\"";
}

}  // namespace melvora::companions
