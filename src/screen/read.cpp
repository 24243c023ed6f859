// The field-reading loop: which field is read, how Esc and the back keys move between
// fields without returning, stops, Select all, alerted keys and the help key.
#include <algorithm>

#include "screen/internal.h"

namespace melvora::screen {

namespace {
// Runs the read loop: takes the field due next, hands it to the reader for its type and follows
// the Result. BackTo with a target of at least 1 moves to that field without returning to the
// procedure; otherwise the read ends and next is set to the field after. The readers get their
// keys from nextKey, which handles alerts and help, and their Esc destination from backTarget.
bool blank(const std::string& s) {
  return s.find_first_not_of(' ') == std::string::npos;
}
}  // namespace

bool Screen::Impl::nextKey(const Item& it, Key& k) {
  for (;;) {
    k = ci.take();
    ci.last = k;
    // Alerts are tested first, so an alerted F1 ends the read instead of opening help. False tells
    // the reader to hand the read back.
    if (alerts.count(k)) return false;
    if (k == K_F1 || k == K_SHIFT_F1) {
      std::string topic = !blank(it.help) ? it.help : !blank(d.help) ? d.help : ci.defaultTopic;
      // With no topic on the field, the screen or the console, F1 goes to the reader as an
      // ordinary key.
      if (!blank(topic)) {
        const bool edited = it.type == Item::Type::Entry || it.type == Item::Type::Memo;
        con.showHelp(topic, edited ? Console::EDITING_TOPIC : "");
        continue;
      }
    }
    return true;
  }
}

int Screen::Impl::backTarget(const Item& it, int n) const {
  const int count = static_cast<int>(fields.size());
  if (it.escTo > 0) return std::min(it.escTo, count);
  // From field 1 this is 0, which readField takes as the end of the read.
  return n - 1;
}

int Screen::readField() {
  Impl& m = *impl_;
  const int count = fieldCount();
  if (count == 0) {
    m.current = 0;
    return 0;
  }
  int n = std::clamp(m.next, 1, count);
  for (;;) {
    Item& it = m.field(n);
    m.current = n;
    if (it.type == Item::Type::Stop) {
      // A stop ends Select all and reports no key; otherwise the last key stays as it was.
      if (m.selAll) {
        m.selAll = false;
        m.last = K_NONE;
      }
      break;
    }
    Impl::Result r;
    switch (it.type) {
      case Item::Type::Entry:
        r = m.readEntry(it, n);
        break;
      case Item::Type::Memo:
        r = m.readMemo(it, n);
        break;
      case Item::Type::Pause:
        r = m.readPause(it, n);
        break;
      case Item::Type::Menu:
        r = m.readMenu(it, n);
        break;
      case Item::Type::List:
        r = m.readList(it, n);
        break;
      default:
        break;
    }
    m.last = r.key;
    if (r.how == Impl::Outcome::Return || r.target < 1) break;
    n = r.target;
  }
  // Wraps round: with 5 fields, a read ending at field 5 sets next to 1.
  m.next = n % count + 1;
  m.ci.last = m.last;
  return n;
}

void Screen::selectField(int n) {
  Impl& m = *impl_;
  // Selecting the current field again cancels Select all, so that field can wait for keys;
  // selectRelative(0) does the same.
  if (m.selAll && n == m.current) m.selAll = false;
  // The inner max keeps the clamp's range valid on a screen with no fields.
  m.next = std::clamp(n, 1, std::max(1, fieldCount()));
}

void Screen::selectRelative(int delta) {
  selectField(impl_->current + delta);
}
void Screen::selectAll() {
  impl_->selAll = true;
}
bool Screen::selectingAll() const {
  return impl_->selAll;
}
void Screen::alertKey(Key k) {
  impl_->alerts.insert(k);
}
void Screen::clearAlerts() {
  impl_->alerts.clear();
}
Key Screen::lastKey() const {
  return impl_->last;
}
int Screen::currentField() const {
  return impl_->current;
}
int Screen::menuChoice() const {
  return impl_->choice;
}
int Screen::menuHighlight() const {
  return impl_->highlight;
}
int Screen::nextField() const {
  return impl_->next;
}

}  // namespace melvora::screen
