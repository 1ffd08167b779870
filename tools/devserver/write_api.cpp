/*
 * Answers the requests an enrolled client makes: for its password, schedule and commands, and
 * about its jobs, estimates, mounts and departure. writeServerCall splits the path, checks the
 * method and hands over to a Call made for that one request. Call's methods read and change the
 * shared State under store_.mu; those that need a repository go through prepare, which lets go of
 * the lock while restic runs. clientId must name a client in the store, because client() throws
 * for an unknown one.
 */
#include <absl/strings/str_split.h>
#include <absl/strings/strip.h>

#include <vector>

#include "api.h"
#include "util/log.h"

namespace ivra::devserver {
namespace {

// Bodies are kept as received; one that is not JSON is kept as its text.
json::Sorted asRecord(const std::string& body) {
  auto v = json::decodeFirst(body);
  if (!v.ok()) return json::Sorted{{"unparsed", body}};
  return json::Sorted::parse(v->dump());
}

// Turns both bad JSON and JSON of another type into an error, which the callers answer with 400,
// so that str can then search the value as an object.
Result<json::Value> object(const std::string& body) {
  auto v = json::decodeFirst(body);
  if (!v.ok()) return std::move(v).error();
  if (!v->is_object()) return Error("request body is not a JSON object");
  return v;
}

std::string str(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool validKind(const std::string& k) {
  return k == "day" || k == "week" || k == "month" || k == "continuous";
}

// store_.mu is not recursive. takeStorage and prepare lock it themselves and must be called
// without it, while client and findJob expect it to be held.
class Call {
 public:
  Call(Store& store, Repos& repos, const std::string& clientId)
      : store_(store), repos_(repos), clientId_(clientId) {}

  Reply password() {
    std::lock_guard lock(store_.mu);
    return Reply{200, client().repoPassword, "text/plain; charset=utf-8"};
  }

  Reply schedule() {
    std::lock_guard lock(store_.mu);
    const Client& c = client();
    return Reply::json(200, {{"repoNs", c.id},
                             {"schedule", c.schedule},
                             {"timezone", c.timezone},
                             {"backupPaths", c.backupPaths}});
  }

  // Each command goes out in as many listings as it was queued for, normally one.
  Reply commands() {
    std::lock_guard lock(store_.mu);
    json::Sorted list = json::Sorted::array();
    for (auto& cmd : store_.state.commands) {
      if (cmd.clientId != clientId_ || cmd.deliveriesLeft <= 0) continue;
      // Counted when the listing is built, not when the client confirms it. A command queued for 2
      // appears in the client's next two listings and then no more.
      --cmd.deliveriesLeft;
      ++cmd.delivered;
      list.push_back({{"id", cmd.id}, {"command", cmd.command}, {"params", cmd.params}});
    }
    return Reply::json(200, {{"commands", list}});
  }

  Reply commandResult(const std::string& id, const std::string& body) {
    std::lock_guard lock(store_.mu);
    for (auto& cmd : store_.state.commands) {
      // A command of another client gets the same 404 as one that does not exist. Repeated reports
      // are added to the list, not replaced.
      if (cmd.id == id && cmd.clientId == clientId_) {
        cmd.results.push_back(CommandResult{nowText(), asRecord(body)});
        return Reply::json(200, json::Sorted::object());
      }
    }
    return Reply::error(404, "unknown command");
  }

  Reply startJob(const std::string& body) {
    auto req = object(body);
    if (!req.ok()) return Reply::error(400, req.error().message());
    std::string kind = str(*req, "kind");
    if (!validKind(kind)) return Reply::error(400, "unknown kind");
    // Has to come before the lock below, because takeStorage locks the same mutex and may wait for
    // restic.
    auto grant = takeStorage(str(*req, "storageId"));
    if (grant.reply) return *grant.reply;
    std::lock_guard lock(store_.mu);
    Job job;
    job.id = "job-" + randomHex(6);
    job.clientId = clientId_;
    job.kind = kind;
    job.storageId = grant.storageId;
    job.repoPath = repoPathFor(grant.storageId);
    job.startedAt = nowText();
    store_.state.jobs[job.id] = job;
    // Job ids are random, so the map's order says nothing about time; this list keeps the order of
    // starting.
    store_.state.jobOrder.push_back(job.id);
    log::printf("client {}: job {} ({}) started on storage {}", clientId_, job.id, kind,
                grant.storageId);
    return Reply::json(200, {{"jobId", job.id}, {"repoPath", job.repoPath}, {"waiting", false}});
  }

  // Unknown or ended jobs get 404, which the agent takes as an abort.
  Reply keepalive(const std::string& id) {
    std::lock_guard lock(store_.mu);
    Job* job = findJob(id);
    if (job == nullptr || job->ends > 0) return Reply::error(404, "unknown job");
    ++job->keepalives;
    job->lastKeepaliveAt = nowText();
    return Reply::json(200, {{"abort", job->abort}});
  }

  Reply endJob(const std::string& id, const std::string& body) {
    std::lock_guard lock(store_.mu);
    Job* job = findJob(id);
    if (job == nullptr) return Reply::error(404, "unknown job");
    // The first report is kept. Repeats are counted and answered 200 as well, so a client that
    // missed the answer can send it again without changing the stored report.
    if (++job->ends == 1) {
      job->end = asRecord(body);
      job->endedAt = nowText();
      std::string status =
          job->end.is_object() && job->end.contains("status") && job->end["status"].is_string()
              ? job->end["status"].get<std::string>()
              : "?";
      log::printf("client {}: job {} ended {}", clientId_, id, status);
    }
    return Reply::json(200, json::Sorted::object());
  }

  Reply estimate(const std::string& body) {
    auto req = object(body);
    if (!req.ok()) return Reply::error(400, req.error().message());
    std::string kind = str(*req, "kind");
    if (!validKind(kind)) return Reply::error(400, "unknown kind");
    // A refusal of an estimate is always a waiting answer: the agent reads its body whatever
    // the status.
    auto grant = takeStorage(str(*req, "storageId"), /*refuseAsWaiting=*/true);
    std::lock_guard lock(store_.mu);
    // Recorded for granted and refused storages alike; a body turned down with 400 above leaves no
    // event.
    store_.state.addEvent("estimate", clientId_, asRecord(body));
    if (grant.reply) return *grant.reply;
    return Reply::json(200, {{"repoPath", repoPathFor(grant.storageId)},
                             {"storageId", grant.storageId},
                             {"waiting", false}});
  }

  Reply mount(const std::string& body) {
    auto req = object(body);
    if (!req.ok()) return Reply::error(400, req.error().message());
    // Unlike a job start, a mount has no default storage: a missing id is looked up as the empty
    // text and ends in 403.
    std::string id = str(*req, "storageId");
    {
      std::lock_guard lock(store_.mu);
      // Comes before the storage checks, so refused mounts are recorded too.
      store_.state.addEvent("mount", clientId_, asRecord(body));
      auto it = store_.state.storages.find(id);
      if (it == store_.state.storages.end() || it->second.forbidden) {
        return Reply::error(403, "forbidden storage");
      }
      if (it->second.waiting) return Reply::json(200, {{"waiting", true}});
    }
    // The block above has ended and released the lock, which prepare takes again.
    if (auto s = prepare(id); !s.ok()) return Reply::error(500, "cannot prepare repository");
    return Reply::json(200, {{"waiting", false}});
  }

  Reply record(const char* kind, const std::string& body) {
    std::lock_guard lock(store_.mu);
    store_.state.addEvent(kind, clientId_, asRecord(body));
    return Reply::json(200, json::Sorted::object());
  }

  // After leaving, the client's certificate is no longer accepted.
  Reply leave(const std::string& body) {
    std::lock_guard lock(store_.mu);
    store_.state.addEvent("leave", clientId_, asRecord(body));
    client().left = true;
    // save expects the lock, which is still held here. A failure is logged and does not change the
    // answer; the flag is already set in memory.
    if (auto s = store_.save(); !s.ok()) log::printf("save state: {}", s.error().message());
    log::printf("client {} left", clientId_);
    return Reply::json(200, json::Sorted::object());
  }

 private:
  struct Grant {
    std::string storageId;
    std::optional<Reply> reply;  // set when the storage is not granted
  };

  // Picks the storage (the default one when none is named), refuses it when it is not
  // available, and otherwise makes sure the client's repository on it exists.
  Grant takeStorage(std::string id, bool refuseAsWaiting = false) {
    {
      std::lock_guard lock(store_.mu);
      // From here on the id may differ from the one passed in, so callers go on with
      // grant.storageId.
      if (id.empty()) id = store_.state.defaultStorage;
      auto it = store_.state.storages.find(id);
      auto waiting = [&](const std::string& reason) {
        return Grant{id, Reply::json(200, {{"waiting", true}, {"reason", reason}})};
      };
      if (it == store_.state.storages.end()) return waiting("unknown storage " + id);
      // Tested before waiting, so a storage with both flags set gives 403 for a job start, and for
      // an estimate a waiting answer with this reason.
      if (it->second.forbidden) {
        if (refuseAsWaiting) return waiting("storage " + id + " is not available to this client");
        return Grant{id, Reply::error(403, "forbidden storage")};
      }
      if (it->second.waiting) return waiting(it->second.reason);
    }
    if (auto s = prepare(id); !s.ok()) {
      return Grant{id, Reply::error(500, "cannot prepare repository")};
    }
    return Grant{id, std::nullopt};
  }

  Status prepare(const std::string& storageId) {
    std::string password;
    {
      std::lock_guard lock(store_.mu);
      // Copied so that ensure can run without the lock: an init may take up to 120 seconds, and
      // other requests would have to wait for it.
      password = client().repoPassword;
    }
    // Client "c1" and storage "st1" give "/c1/st1/main". The details of a failure go to the log,
    // while the callers send the client a fixed text.
    auto s = repos_.ensure("/" + clientId_ + repoPathFor(storageId), password);
    if (!s.ok()) log::printf("client {}: {}", clientId_, s.error().message());
    return s;
  }

  Client& client() { return store_.state.clients.at(clientId_); }

  // Gives null for another client's job too, so one client cannot keep alive or end the job of
  // another.
  Job* findJob(const std::string& id) {
    auto it = store_.state.jobs.find(id);
    if (it == store_.state.jobs.end() || it->second.clientId != clientId_) return nullptr;
    return &it->second;
  }

  Store& store_;
  Repos& repos_;
  std::string clientId_;
};

}  // namespace

Reply writeServerCall(Store& store, Repos& repos, const std::string& clientId,
                      const std::string& method, const std::string& op, const std::string& body) {
  Call call(store, repos, clientId);
  // "/commands/c7/result" becomes three segments: "commands", "c7" and "result". A trailing slash
  // adds an empty one, so "/jobs/" has two and ends in 404.
  std::vector<std::string> seg = absl::StrSplit(absl::StripPrefix(op, "/"), '/');
  bool get = method == "GET" || method == "HEAD";
  bool post = method == "POST";
  // f runs only when the method fits, so a wrong method changes nothing. A known path then answers
  // 405, an unknown one 404.
  auto only = [&](bool allowed, auto&& f) -> Reply {
    return allowed ? f() : Reply::error(405, "method not allowed");
  };
  if (seg.size() == 1) {
    const std::string& s = seg[0];
    if (s == "password") return only(get, [&] { return call.password(); });
    if (s == "schedule") return only(get, [&] { return call.schedule(); });
    if (s == "commands") return only(get, [&] { return call.commands(); });
    if (s == "jobs") return only(post, [&] { return call.startJob(body); });
    if (s == "estimate") return only(post, [&] { return call.estimate(body); });
    if (s == "mount") return only(post, [&] { return call.mount(body); });
    if (s == "release") return only(post, [&] { return call.record("release", body); });
    if (s == "leave") return only(post, [&] { return call.leave(body); });
  }
  if (seg.size() == 3 && seg[0] == "commands" && seg[2] == "result") {
    return only(post, [&] { return call.commandResult(seg[1], body); });
  }
  if (seg.size() == 3 && seg[0] == "jobs" && seg[2] == "keepalive") {
    return only(post, [&] { return call.keepalive(seg[1]); });
  }
  if (seg.size() == 3 && seg[0] == "jobs" && seg[2] == "end") {
    return only(post, [&] { return call.endJob(seg[1], body); });
  }
  return Reply::error(404, "not found");
}

}  // namespace ivra::devserver
