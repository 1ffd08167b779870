// The run ledger: for each scheduled kind ("month", "week", "day") the date, in the schedule's
// zone, of its last successful job, so a kind runs at most once per calendar day.
#pragma once

#include <map>
#include <string>

#include "util/result.h"

namespace ivra::agent {

struct Ledger {
  // kind -> IsoDate ("YYYY-MM-DD"). Keys other than the three kinds are kept and written back.
  std::map<std::string, std::string> dates;

  // Replaces ledger.json as a whole (0600). A failure leaves the old file (or none) in place.
  Status save() const;
};

// The state folder joined with "ledger.json".
std::string ledgerPath();

// A fresh ledger read from ledgerPath(); a missing, unreadable or malformed file gives an empty
// one, and a member whose value is not a string is taken with the empty text.
Ledger loadLedger();

// The same on explicit paths and texts, for the parts that need no data directory.
Ledger decodeLedger(const std::string& text);
std::string encodeLedger(const Ledger& l);

}  // namespace ivra::agent
