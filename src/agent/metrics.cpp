// The metrics file, in the Prometheus text format that the textfile collectors of node_exporter
// and windows_exporter read. The names and labels are stable: alert rules and dashboards match
// them, so they are never renamed or reused with another meaning (README, "Monitoring").
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "agent/status_record.h"

namespace ivra::agent {
namespace {

// A label value: backslash, double quote and line feed escaped, as the format asks.
std::string labelValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Seconds since 1970; 0 for "never", the value an age alert treats as long ago.
std::int64_t seconds(const std::optional<absl::Time>& t) { return t ? absl::ToUnixSeconds(*t) : 0; }

class Writer {
 public:
  void family(const char* name, const char* help) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
  }
  template <typename V>
  void sample(const char* name, const std::string& labels, V value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += fmt::format(" {}\n", value);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The process, its contact with the write-server, and when the file was written.
void writeAgent(Writer& w, const StatusRecord& r) {
  w.family("ivra_agent_info", "The agent's version and client id; always 1.");
  w.sample(
      "ivra_agent_info",
      fmt::format("version=\"{}\",client_id=\"{}\"", labelValue(r.version), labelValue(r.clientID)),
      1);
  w.family("ivra_agent_up", "1 while the agent runs, 0 once it has stopped.");
  w.sample("ivra_agent_up", "", r.stopped ? 0 : 1);
  w.family("ivra_agent_starting",
           "1 while the agent gets ready (finds or fetches restic) and no backup can run yet.");
  w.sample("ivra_agent_starting", "", r.starting && !r.stopped ? 1 : 0);
  w.family("ivra_agent_server_reachable",
           "1 when the last call to the write-server succeeded, else 0.");
  w.sample("ivra_agent_server_reachable", "", r.reachable() ? 1 : 0);
  // Written with every write of the file: a value that stops moving tells of an agent that was
  // killed or hangs, which the other samples, frozen at their last values, cannot.
  w.family("ivra_agent_last_update_timestamp_seconds",
           "When the agent last wrote this file (0: never).");
  w.sample("ivra_agent_last_update_timestamp_seconds", "", seconds(r.updated));
  w.family("ivra_agent_last_contact_timestamp_seconds",
           "When a call to the write-server last succeeded (0: never).");
  w.sample("ivra_agent_last_contact_timestamp_seconds", "", seconds(r.lastContact));
}

using Slots = std::vector<std::pair<std::string, const SlotRecord*>>;

Slots shownSlots(const StatusRecord& r) {
  // A slot appears once it has run or its kind is enabled, so that a kind that never succeeds
  // shows up with a last success of 0 rather than not at all.
  Slots slots;
  static const SlotRecord kNone;
  for (const char* slot : kSlots) {
    auto it = r.slots.find(slot);
    bool enabled = std::find(r.enabled.begin(), r.enabled.end(), slot) != r.enabled.end();
    if (it != r.slots.end()) {
      slots.emplace_back(slot, &it->second);
    } else if (enabled) {
      slots.emplace_back(slot, &kNone);
    }
  }
  return slots;
}

// Each shown slot's last run and last success.
void writeSlots(Writer& w, const Slots& slots) {
  struct Family {
    const char* name;
    const char* help;
    std::function<std::string(const SlotRecord&)> value;
  };
  const Family families[] = {
      {"ivra_agent_backup_last_run_timestamp_seconds", "When the last backup of the kind started.",
       [](const SlotRecord& s) {
         return std::to_string(seconds(s.last ? s.last->start : std::nullopt));
       }},
      {"ivra_agent_backup_last_success_timestamp_seconds",
       "When the last successful backup of the kind ended (0: never).",
       [](const SlotRecord& s) { return std::to_string(seconds(s.lastSuccess)); }},
      {"ivra_agent_backup_last_run_success",
       "1 when the last backup of the kind succeeded; 0 when it failed, was skipped or waited.",
       [](const SlotRecord& s) {
         return std::string(s.last && s.last->result == "ok" ? "1" : "0");
       }},
      {"ivra_agent_backup_last_duration_seconds", "How long the last backup of the kind took.",
       [](const SlotRecord& s) {
         if (!s.last || !s.last->start || !s.last->end) return std::string("0");
         return fmt::format("{:.3f}", absl::ToDoubleSeconds(*s.last->end - *s.last->start));
       }},
      {"ivra_agent_backup_unreadable_files",
       "Files restic could not read in the last backup of the kind.",
       [](const SlotRecord& s) { return std::to_string(s.last ? s.last->unreadableFiles : 0); }},
  };
  for (const Family& f : families) {
    if (slots.empty()) break;
    w.family(f.name, f.help);
    for (const auto& [slot, rec] : slots) {
      w.sample(f.name, fmt::format("kind=\"{}\"", labelValue(slot)), f.value(*rec));
    }
  }
}

void writeRunningJob(Writer& w, const StatusRecord& r, const Slots& slots) {
  // The job running now: 1 for its slot, 0 for the others shown above, so that an alert on a
  // job that runs too long has a series to watch; its progress only while it runs.
  if (!slots.empty() || r.current) {
    w.family("ivra_agent_job_running",
             "1 while a backup of the kind runs (a restore: kind restore), else 0.");
    bool shown = false;
    for (const auto& [slot, rec] : slots) {
      const bool running = r.current && r.current->slot == slot;
      shown = shown || running;
      w.sample("ivra_agent_job_running", fmt::format("kind=\"{}\"", labelValue(slot)),
               running ? 1 : 0);
    }
    if (r.current && !shown) {
      w.sample("ivra_agent_job_running", fmt::format("kind=\"{}\"", labelValue(r.current->slot)),
               1);
    }
  }
  if (r.current && r.current->progress) {
    const restic::Progress& p = *r.current->progress;
    const std::string label = fmt::format("kind=\"{}\"", labelValue(r.current->slot));
    w.family("ivra_agent_job_progress_ratio",
             "How far the running backup or restore has come, from 0 to 1, as restic reckons it.");
    w.sample("ivra_agent_job_progress_ratio", label, fmt::format("{:.4f}", p.percentDone));
    w.family("ivra_agent_job_bytes_done",
             "Bytes the running backup has read, or the running restore written, so far.");
    w.sample("ivra_agent_job_bytes_done", label, p.bytesDone);
    if (p.secondsRemaining) {
      w.family("ivra_agent_job_seconds_remaining",
               "restic's estimate of the seconds the running job still takes.");
      w.sample("ivra_agent_job_seconds_remaining", label, *p.secondsRemaining);
    }
  }
}

void writeDeferred(Writer& w, const StatusRecord& r) {
  bool anyDeferred = false;
  for (const auto& [slot, rec] : r.slots) {
    if (!rec.deferred) continue;
    if (!anyDeferred) {
      w.family(
          "ivra_agent_backup_deferred",
          "1 while a due backup of the kind is deferred by the local policy, with the reason.");
    }
    anyDeferred = true;
    w.sample("ivra_agent_backup_deferred",
             fmt::format("kind=\"{}\",reason=\"{}\"", labelValue(slot),
                         labelValue(rec.deferred->reason)),
             1);
  }
}

// The certificates' expiry and the next due time.
void writeDates(Writer& w, const StatusRecord& r) {
  if (r.certificateExpires) {
    w.family("ivra_agent_client_certificate_expiry_timestamp_seconds",
             "When the client certificate expires.");
    w.sample("ivra_agent_client_certificate_expiry_timestamp_seconds", "",
             seconds(r.certificateExpires));
  }
  if (r.caExpires) {
    w.family("ivra_agent_ca_certificate_expiry_timestamp_seconds",
             "When the first certificate of the write-server's CA expires.");
    w.sample("ivra_agent_ca_certificate_expiry_timestamp_seconds", "", seconds(r.caExpires));
  }
  w.family("ivra_agent_next_due_timestamp_seconds",
           "When the next scheduled backup becomes due (0: nothing scheduled).");
  w.sample("ivra_agent_next_due_timestamp_seconds", "", seconds(r.nextDue));
}

void writeHooks(Writer& w, const StatusRecord& r) {
  if (!r.hooks.empty()) {
    w.family("ivra_agent_hook_last_success",
             "1 when the hook's last run for the kind succeeded, 0 when it failed or was refused.");
    for (const auto& [slot, byHook] : r.hooks) {
      for (const auto& [hook, h] : byHook) {
        w.sample("ivra_agent_hook_last_success",
                 fmt::format("hook=\"{}\",kind=\"{}\"", labelValue(hook), labelValue(slot)),
                 h.error.empty() ? 1 : 0);
      }
    }
  }
}

}  // namespace

std::string metricsText(const StatusRecord& r) {
  Writer w;
  writeAgent(w, r);
  const Slots slots = shownSlots(r);
  writeSlots(w, slots);
  writeRunningJob(w, r, slots);
  writeDeferred(w, r);
  writeDates(w, r);
  writeHooks(w, r);
  return w.take();
}

}  // namespace ivra::agent
