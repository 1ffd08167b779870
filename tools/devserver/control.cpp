/*
 * Serves a JSON interface, guarded by a token, for looking into and changing the dev server's
 * shared state. Control sets up an httplib server whose first handler checks the token; a route
 * table then leads to one Calls method per operation. Each of these methods holds the store's lock
 * while it touches the state, and the JSON helpers that take a State rely on that lock. Changes to
 * schedules and storages are saved through the store, while queued commands, abort flags and
 * faults are only put into the state in memory. bind creates the server, so it has to come before
 * run.
 */
#include "control.h"

#include "api.h"
#include "loopback.h"
#include "util/log.h"

namespace ivra::devserver {
namespace {

using httplib::Request;
using httplib::Response;

void reply(Response& res, int status, const json::Sorted& body) {
  res.status = status;
  res.set_content(json::encode(body), "application/json");
}

// Returns void, so a handler can answer and leave in one statement: return fail(...).
void fail(Response& res, int status, const std::string& message) {
  reply(res, status, {{"error", message}});
}

// The request body as an object; an empty body counts as {}.
std::optional<json::Sorted> bodyObject(const Request& req, Response& res) {
  // A body of nothing but blanks and line ends counts as empty too.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::Sorted::object();
  auto v = json::decodeWhole(req.body);
  if (!v.ok() || !v->is_object()) {
    // The answer is already written when nullopt comes back, so the caller only has to return.
    fail(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  // decodeWhole yields another JSON type than the one the handlers and the store work with, so the
  // value is converted by way of its text.
  return json::Sorted::parse(v->dump());
}

// Text that is not a number gives 0, the same as no parameter, and so lists everything.
std::uint64_t since(const Request& req) {
  if (!req.has_param("since")) return 0;
  return std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
}

json::Sorted jobsJson(const State& st, const std::string& clientId) {
  json::Sorted list = json::Sorted::array();
  // jobOrder gives the order of the list and the map gives the jobs. at() throws for an id without
  // a job, so the two must be changed together.
  for (const auto& id : st.jobOrder) {
    const Job& j = st.jobs.at(id);
    if (clientId.empty() || j.clientId == clientId) list.push_back(toJson(j));
  }
  return list;
}

json::Sorted commandsJson(const State& st, const std::string& clientId) {
  json::Sorted list = json::Sorted::array();
  for (const auto& c : st.commands) {
    // An empty clientId selects the commands of all clients.
    if (clientId.empty() || c.clientId == clientId) list.push_back(toJson(c));
  }
  return list;
}

json::Sorted clientJson(const State& st, const Client& c, const std::string& base) {
  json::Sorted m = toJson(c, true);
  // These members are worked out for each answer and not kept in the client. For client c1 the
  // write URL is the base plus /c1, and the repository URL is rest: plus the base plus /c1/.
  m["writeBaseUrl"] = base + "/" + c.id;
  m["repoUrl"] = "rest:" + base + "/" + c.id + "/";
  json::Sorted repos = json::Sorted::array();
  // Every known storage is listed for every client; no assignment is looked up.
  for (const auto& [id, s] : st.storages) {
    repos.push_back({{"storageId", id}, {"repoName", kRepoName}, {"repoPath", repoPathFor(id)}});
  }
  m["repositories"] = repos;
  return m;
}

// The control port's operations, one method each; made afresh for every request.
class Calls {
 public:
  Calls(Store& store, const std::string& frontBase) : store_(store), frontBase_(frontBase) {}

  void state(const Request&, Response& res) {
    // One lock spans the whole snapshot, so the lists in it agree with one another.
    std::lock_guard lock(store_.mu);
    State& st = store_.state;
    json::Sorted clients = json::Sorted::array();
    for (const auto& [id, c] : st.clients) clients.push_back(toJson(c, true));
    json::Sorted storages = json::Sorted::array();
    for (const auto& [id, x] : st.storages) storages.push_back(toJson(x));
    json::Sorted events = json::Sorted::array();
    for (const auto& e : st.events) events.push_back(toJson(e));
    json::Sorted faults = json::Sorted::array();
    for (const auto& f : st.faults) faults.push_back(toJson(f));
    reply(res, 200,
          {{"clients", clients},
           {"lastClientId", st.lastClientId},
           {"storages", storages},
           {"defaultStorage", st.defaultStorage},
           {"commands", commandsJson(st, "")},
           {"jobs", jobsJson(st, "")},
           {"events", events},
           {"faults", faults}});
  }

  void clients(const Request&, Response& res) {
    std::lock_guard lock(store_.mu);
    json::Sorted list = json::Sorted::array();
    for (const auto& [id, c] : store_.state.clients) {
      list.push_back(clientJson(store_.state, c, frontBase_));
    }
    reply(res, 200, {{"clients", list}});
  }

  void client(const Request& req, Response& res) {
    std::lock_guard lock(store_.mu);
    // Group 1 is the path segment caught by the route's pattern; group 0 would be the whole path.
    // The pointer leads into the shared state, so it may be used only while the lock is held.
    Client* c = store_.state.findClient(req.matches[1]);
    if (c == nullptr) return fail(res, 404, "unknown client");
    reply(res, 200, clientJson(store_.state, *c, frontBase_));
  }

  // Members present replace the client's values: schedule (any JSON, null for none),
  // timezone (text), backupPaths (list of texts).
  void setSchedule(const Request& req, Response& res) {
    // The body is read before the lock is taken, so a malformed one never holds up other requests.
    auto body = bodyObject(req, res);
    if (!body) return;
    std::lock_guard lock(store_.mu);
    Client* c = store_.state.findClient(req.matches[1]);
    if (c == nullptr) return fail(res, 404, "unknown client");
    // The edits go to a copy that replaces the client only once all members have passed. A good
    // schedule sent with a timezone of 5 gets a 400 and changes nothing.
    Client updated = *c;
    if (body->contains("schedule")) updated.schedule = (*body)["schedule"];
    if (body->contains("timezone")) {
      if (!(*body)["timezone"].is_string()) return fail(res, 400, "timezone must be a text");
      updated.timezone = (*body)["timezone"].get<std::string>();
    }
    if (body->contains("backupPaths")) {
      const auto& p = (*body)["backupPaths"];
      // The list sent replaces the old one and is not added to it. null is accepted and leaves the
      // list empty.
      updated.backupPaths.clear();
      if (!p.is_null() && !p.is_array()) return fail(res, 400, "backupPaths must be a list");
      for (const auto& e : p) {
        if (!e.is_string()) return fail(res, 400, "backupPaths must hold texts");
        updated.backupPaths.push_back(e.get<std::string>());
      }
    }
    *c = updated;
    // Saved before the answer, so a 200 means that the save succeeded.
    if (auto st = store_.save(); !st.ok()) return fail(res, 500, st.error().message());
    reply(res, 200, clientJson(store_.state, *c, frontBase_));
  }

  // {"command": "...", "params": any JSON (default {}), "deliveries": listings to appear in}
  void queueCommand(const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    if (!body->contains("command") || !(*body)["command"].is_string()) {
      return fail(res, 400, "command must be a text");
    }
    int deliveries = 1;
    if (body->contains("deliveries")) {
      // Whole numbers only: 2.5 or "2" is refused before anything is queued.
      if (!(*body)["deliveries"].is_number_integer()) return fail(res, 400, "bad deliveries");
      deliveries = (*body)["deliveries"].get<int>();
    }
    std::lock_guard lock(store_.mu);
    Client* c = store_.state.findClient(req.matches[1]);
    if (c == nullptr) return fail(res, 404, "unknown client");
    Command cmd;
    cmd.id = "cmd-" + randomHex(6);
    // Taken from the client found and not from the path, which may hold a host name. Filters
    // compare against the id.
    cmd.clientId = c->id;
    cmd.command = (*body)["command"].get<std::string>();
    cmd.params = body->contains("params") ? (*body)["params"] : json::Sorted::object();
    cmd.deliveriesLeft = deliveries;
    cmd.createdAt = nowText();
    store_.state.commands.push_back(cmd);
    log::printf("client {}: queued {} {}", c->id, cmd.command, cmd.id);
    reply(res, 200, toJson(cmd));
  }

  void commands(const Request& req, Response& res) {
    std::lock_guard lock(store_.mu);
    reply(res, 200, {{"commands", commandsJson(store_.state, clientParam(req))}});
  }

  void command(const Request& req, Response& res) {
    std::lock_guard lock(store_.mu);
    for (const auto& c : store_.state.commands) {
      if (c.id == req.matches[1]) return reply(res, 200, toJson(c));
    }
    fail(res, 404, "unknown command");
  }

  void jobs(const Request& req, Response& res) {
    std::lock_guard lock(store_.mu);
    reply(res, 200, {{"jobs", jobsJson(store_.state, clientParam(req))}});
  }

  void job(const Request& req, Response& res) {
    std::lock_guard lock(store_.mu);
    auto it = store_.state.jobs.find(req.matches[1]);
    if (it == store_.state.jobs.end()) return fail(res, 404, "unknown job");
    reply(res, 200, toJson(it->second));
  }

  // {"abort": true|false}, true when the body is empty; the job's next keepalive carries it.
  void abortJob(const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    // An empty object sets the flag and {"abort": false} takes it back. Any value other than true
    // counts as false.
    bool abort = !body->contains("abort") || (*body)["abort"] == true;
    std::lock_guard lock(store_.mu);
    auto it = store_.state.jobs.find(req.matches[1]);
    if (it == store_.state.jobs.end()) return fail(res, 404, "unknown job");
    it->second.abort = abort;
    reply(res, 200, toJson(it->second));
  }

  void storages(const Request&, Response& res) {
    std::lock_guard lock(store_.mu);
    json::Sorted list = json::Sorted::array();
    for (const auto& [id, x] : store_.state.storages) list.push_back(toJson(x));
    reply(res, 200, {{"storages", list}, {"defaultStorage", store_.state.defaultStorage}});
  }

  // Creates or changes a storage: {"waiting", "reason", "forbidden", "default"}, all optional.
  void setStorage(const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::lock_guard lock(store_.mu);
    std::string id = req.matches[1];
    // An unknown id gets a new entry here. st refers to the entry in the map, so the assignments
    // below change the shared state directly.
    Storage& st = store_.state.storages[id];
    // A new entry does not know the key it is stored under, so the id is written into it.
    st.id = id;
    // An absent member leaves the setting alone; one that is present with any value but true turns
    // it off.
    if (body->contains("waiting")) st.waiting = (*body)["waiting"] == true;
    if (body->contains("forbidden")) st.forbidden = (*body)["forbidden"] == true;
    if (body->contains("reason") && (*body)["reason"].is_string()) {
      st.reason = (*body)["reason"].get<std::string>();
    }
    // Only true has an effect. Sending false does not take the default away; making another
    // storage the default does.
    if ((*body).value("default", false)) store_.state.defaultStorage = id;
    if (auto saved = store_.save(); !saved.ok()) return fail(res, 500, saved.error().message());
    reply(res, 200, toJson(st));
  }

  void faults(const Request&, Response& res) {
    std::lock_guard lock(store_.mu);
    json::Sorted list = json::Sorted::array();
    for (const auto& f : store_.state.faults) list.push_back(toJson(f));
    reply(res, 200, {{"faults", list}});
  }

  // {"method", "path", "status", "body", "count"}: the next `count` requests of method and
  // path (below the client's base URL, such as /_ivra/password) get this answer.
  void addFault(const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    Fault f;
    // value() uses the fallback only for an absent member. One of the wrong type throws, which the
    // exception handler turns into a 500, and no fault has been stored by then.
    f.method = body->value("method", "");
    f.path = body->value("path", "");
    f.status = body->value("status", 500);
    f.body = body->value("body", "");
    f.count = body->value("count", 1);
    // Method and path have no useful fallback and must be given. With just those two, the fault
    // answers one request with status 500 and an empty body.
    if (f.method.empty() || f.path.empty() || f.status < 100 || f.status > 599 || f.count < 1) {
      return fail(res, 400, "method, path, status 100-599 and count >= 1 required");
    }
    std::lock_guard lock(store_.mu);
    store_.state.faults.push_back(f);
    reply(res, 200, toJson(f));
  }

  void clearFaults(const Request&, Response& res) {
    std::lock_guard lock(store_.mu);
    store_.state.faults.clear();
    reply(res, 200, {{"faults", json::Sorted::array()}});
  }

  // Records with a sequence number above ?since=N; ?all=1 includes repository requests.
  void requests(const Request& req, Response& res) {
    std::uint64_t after = since(req);
    // Only the exact text 1 switches this on; all=true does not.
    bool all = req.has_param("all") && req.get_param_value("all") == "1";
    std::lock_guard lock(store_.mu);
    json::Sorted list = json::Sorted::array();
    for (const auto& r : store_.state.requests) {
      // Strictly above: since=12 starts at 13. A caller can pass the highest number it has seen
      // and gets only what is new.
      if (r.seq > after && (all || !r.repository)) list.push_back(toJson(r));
    }
    reply(res, 200, {{"requests", list}});
  }

  void events(const Request& req, Response& res) {
    std::uint64_t after = since(req);
    std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "";
    std::lock_guard lock(store_.mu);
    json::Sorted list = json::Sorted::array();
    for (const auto& e : store_.state.events) {
      // The kind has to match in full, and an empty one lets all kinds through.
      if (e.seq > after && (kind.empty() || e.kind == kind)) list.push_back(toJson(e));
    }
    reply(res, 200, {{"events", list}});
  }

 private:
  // The client named by ?client= (an id or a host name) as its id; "" for all clients. Called
  // with the store's lock held.
  std::string clientParam(const Request& req) {
    std::string client = req.has_param("client") ? req.get_param_value("client") : "";
    // A name that matches no client is kept as it is. The filter then compares against that text,
    // where an empty string would have listed every client.
    if (Client* c = client.empty() ? nullptr : store_.state.findClient(client)) client = c->id;
    return client;
  }

  Store& store_;
  // Refers to the string inside Control. That holds because a Calls object lives only as long as
  // one handler call.
  const std::string& frontBase_;
};

enum class Method { kGet, kPost, kDelete };

// All operations share one signature, which is what lets a single table and a single lambda serve
// them.
struct Route {
  Method method;
  const char* pattern;
  void (Calls::*call)(const Request&, Response&);
};

// A pattern has to match the whole path and [^/]+ stops at a slash, so /clients/x/schedule does
// not end up at /clients/x. Operations that read matches[1] need a group in their pattern. A new
// operation takes a method in Calls and a row here.
const Route kRoutes[] = {
    {Method::kGet, "/state", &Calls::state},
    {Method::kGet, "/clients", &Calls::clients},
    {Method::kGet, R"(/clients/([^/]+))", &Calls::client},
    {Method::kPost, R"(/clients/([^/]+)/schedule)", &Calls::setSchedule},
    {Method::kPost, R"(/clients/([^/]+)/commands)", &Calls::queueCommand},
    {Method::kGet, "/commands", &Calls::commands},
    {Method::kGet, R"(/commands/([^/]+))", &Calls::command},
    {Method::kGet, "/jobs", &Calls::jobs},
    {Method::kGet, R"(/jobs/([^/]+))", &Calls::job},
    {Method::kPost, R"(/jobs/([^/]+)/abort)", &Calls::abortJob},
    {Method::kGet, "/storages", &Calls::storages},
    {Method::kPost, R"(/storages/([^/]+))", &Calls::setStorage},
    {Method::kGet, "/faults", &Calls::faults},
    {Method::kPost, "/faults", &Calls::addFault},
    {Method::kDelete, "/faults", &Calls::clearFaults},
    {Method::kGet, "/requests", &Calls::requests},
    {Method::kGet, "/events", &Calls::events},
};

}  // namespace

Control::Control(Store& store, std::string token, std::string frontBase)
    : store_(store), token_(std::move(token)), frontBase_(std::move(frontBase)) {}

Result<int> Control::bind(int port) {
  svr_ = std::make_unique<httplib::Server>();
  // The handlers are in place before the port is bound, so even the first request meets the token
  // check.
  routes();
  return bindLoopback(*svr_, port);
}

// Blocks the calling thread until stop() is called from another one.
void Control::run() { svr_->listen_after_bind(); }

void Control::stop() {
  // There is no server before bind, and stopping then does nothing.
  if (svr_) svr_->stop();
}

void Control::routes() {
  auto& s = *svr_;
  // Runs before the route is looked up, so a request without the token gets 401 even for an
  // unknown path. Handled ends the request here.
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    // The whole header value is compared, prefix included. A missing header reads as empty text
    // and is refused.
    if (!sameSecret(req.get_header_value("Authorization"), "Bearer " + token_)) {
      fail(res, 401, "control token required (Authorization: Bearer <token>)");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (const Route& route : kRoutes) {
    // The lambda keeps this and a copy of the member pointer, so the Control must stay in place
    // while the server runs. httplib calls handlers from several threads; each call makes its own
    // Calls, and what they share is guarded by the store's lock.
    auto handle = [this, call = route.call](const Request& req, Response& res) {
      Calls calls(store_, frontBase_);
      (calls.*call)(req, res);
    };
    switch (route.method) {
      case Method::kGet:
        s.Get(route.pattern, handle);
        break;
      case Method::kPost:
        s.Post(route.pattern, handle);
        break;
      case Method::kDelete:
        s.Delete(route.pattern, handle);
        break;
    }
  }
  // Catches what the operations throw, such as a member of the wrong JSON type. Their lock guards
  // have released the store by then. Rethrowing is the way to reach the message; anything that is
  // not a std::exception keeps the general text.
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    fail(res, 500, what);
  });
}

}  // namespace ivra::devserver
