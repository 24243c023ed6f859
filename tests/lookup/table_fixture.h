// A station on a fresh catalogue with a headless screen, for the tests of the tables, the
// selection lists and the views. Forms are stand-ins wired into ctx.proc by each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/data.h"
#include "screen/screen.h"
#include "support/temp_dir.h"

namespace melvora::testing {

namespace fs = std::filesystem;
using screen::Headless;

inline std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A record of one form call: the action code it was called with, the record buffer's key
// field then (for change and delete: the marked record) and the screen rows of the list.
struct FormCall {
  int action = 0;
  std::string value;
  std::int64_t pointer = 0;
  std::vector<std::string> screen;  // 25 rows of the console's grid at the call
};

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    con = std::make_unique<screen::Console>(keys);
    ctx = std::make_unique<data::Context>(dir.string(), *con);
    ctx->store.setDurable(false);
    for (store::File* f :
         {&ctx->AUDIO, &ctx->VIDEO, &ctx->MEDIA, &ctx->AUD_SEL, &ctx->VID_SEL, &ctx->USER}) {
      // Created for this station alone; shared afterwards, so that a second one may join.
      f->CREATE();
      ASSERT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR();
      f->CLOSE();
      f->SHARE();
      ASSERT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR();
    }
  }
  void TearDown() override {
    other.reset();
    otherCon.reset();
    ctx.reset();
    con.reset();
  }

  // A second station on the same files.
  data::Context& station2() {
    if (!other) {
      otherCon = std::make_unique<screen::Console>(otherKeys);
      other = std::make_unique<data::Context>(dir.string(), *otherCon);
      other->store.setDurable(false);
      for (store::File* f :
           {&other->AUDIO, &other->VIDEO, &other->MEDIA, &other->AUD_SEL, &other->VID_SEL}) {
        f->SHARE();
        EXPECT_EQ(other->store.ERRORCODE(), 0) << other->store.ERROR();
      }
    }
    return *other;
  }

  std::int64_t addAudio(const std::string& code, const std::string& artist = "",
                        const std::string& title = "", const std::string& media = "") {
    auto& A = ctx->AUD;
    A.FILE->CLEAR();
    A.AUDIO_CODE.set(code);
    A.ARTIST.set(artist);
    A.TITLE.set(title);
    A.MEDIA.set(media);
    A.FILE->ADD();
    EXPECT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR() << " adding " << code;
    return A.FILE->POINTER();
  }
  std::int64_t addMedia(const std::string& code, const std::string& name = "") {
    auto& M = ctx->MED;
    M.FILE->CLEAR();
    M.MEDIA_CODE.set(code);
    M.MEDIA_NAME.set(name);
    M.FILE->ADD();
    EXPECT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR() << " adding " << code;
    return M.FILE->POINTER();
  }
  template <class Sel>
  std::int64_t addSelection(Sel& S, const std::string& item, int number, const std::string& title) {
    S.FILE->CLEAR();
    S.ITEM_CODE.set(item);
    S.NUMBER.setNum(number);
    S.TITLE.set(title);
    S.FILE->ADD();
    EXPECT_EQ(ctx->store.ERRORCODE(), 0) << ctx->store.ERROR() << " adding " << item;
    return S.FILE->POINTER();
  }

  // Text of the console's grid now (screen positions).
  std::string gridText(int row, int col, int n) const {
    const auto& g = con->grid();
    std::string s;
    for (int c = col; c < col + n; ++c)
      s += static_cast<char>(
          g[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(c - 1)].ch);
    return s;
  }
  std::vector<std::string> gridRows() const {
    std::vector<std::string> rows;
    for (int r = 1; r <= screen::ROWS; ++r) rows.push_back(gridText(r, 1, screen::COLS));
    return rows;
  }

  // The rows as last presented.
  std::vector<std::string> shownRows() const {
    std::vector<std::string> rows;
    for (int r = 1; r <= screen::ROWS; ++r) rows.push_back(keys.row(r));
    return rows;
  }

  // A stand-in form that records the call and leaves without writing; `then` may act
  // (write through the store, set the action code) before it returns.
  data::Procedure recorder(store::Field value,
                           std::function<void(data::Context&, int call)> then = {}) {
    return [this, value, then](data::Context& c) {
      FormCall fc;
      fc.action = c.ACTION;
      fc.value = trimmed(value.get());
      fc.pointer = value.file->POINTER();
      fc.screen = gridRows();
      calls.push_back(fc);
      if (then) then(c, static_cast<int>(calls.size()));
    };
  }

  // Runs a procedure on the scripted keys; true if it returned, false if it asked for a key
  // beyond the script (the last presented screen is then in keys.shown).
  bool run(const data::Procedure& p, std::initializer_list<screen::Key> script) {
    keys.push(script);
    try {
      p(*ctx);
    } catch (const Headless::ScriptExhausted&) {
      return false;
    }
    return true;
  }

  TempDir scratch;
  const fs::path dir = scratch.path;
  Headless keys, otherKeys;
  std::unique_ptr<screen::Console> con, otherCon;
  std::unique_ptr<data::Context> ctx, other;
  std::vector<FormCall> calls;
};

// The trimmed texts of `rows` rows at a column of a recorded screen, from `row` on.
inline std::vector<std::string> columnOf(const std::vector<std::string>& screen, int row, int col,
                                         int width, int rows) {
  std::vector<std::string> out;
  for (int r = row; r < row + rows; ++r)
    out.push_back(trimmed(screen[static_cast<std::size_t>(r - 1)].substr(
        static_cast<std::size_t>(col - 1), static_cast<std::size_t>(width))));
  return out;
}

}  // namespace melvora::testing
