#include "agent/ledger.h"

#include "config/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "util/json.h"

namespace ivra::agent {

std::string ledgerPath() { return platform::joinPath({config::StateDir(), "ledger.json"}); }

Ledger decodeLedger(const std::string& text) {
  Ledger l;
  auto v = json::decodeWhole(text);
  if (!v || !v->is_object()) return l;
  // decodeWhole already let the later of two equal names win.
  for (const auto& [name, value] : v->items()) {
    l.dates[name] = value.is_string() ? value.get<std::string>() : std::string();
  }
  return l;
}

std::string encodeLedger(const Ledger& l) {
  // A map-built object: members in ascending byte order of their names.
  json::Sorted m = json::Sorted::object();
  for (const auto& [kind, date] : l.dates) m[kind] = date;
  return json::encode(m);
}

Ledger loadLedger() {
  auto text = platform::readFile(ledgerPath(), config::kMaxFileBytes);
  if (!text) return Ledger{};
  return decodeLedger(*text);
}

Status Ledger::save() const {
  // Replaced atomically, so a crash mid-write can neither lose the day's entries nor leave a
  // torn file that would read as empty and make the day's kinds run twice.
  return platform::replaceFile(ledgerPath(), encodeLedger(*this), 0600);
}

}  // namespace ivra::agent
