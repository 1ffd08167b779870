#include "control.h"

#include "api.h"
#include "util/log.h"

namespace ivra::devserver {
namespace {

using httplib::Request;
using httplib::Response;

void reply(Response& res, int status, const json::Map& body) {
  res.status = status;
  res.set_content(json::encode(body), "application/json");
}

void fail(Response& res, int status, const std::string& message) {
  reply(res, status, {{"error", message}});
}

// The request body as an object; an empty body counts as {}.
std::optional<json::Map> bodyObject(const Request& req, Response& res) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::Map::object();
  auto v = json::decodeWhole(req.body);
  if (!v.ok() || !v->is_object()) {
    fail(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return json::Map::parse(v->dump());
}

std::uint64_t since(const Request& req) {
  if (!req.has_param("since")) return 0;
  return std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
}

json::Map jobsJson(const State& st, const std::string& clientId) {
  json::Map list = json::Map::array();
  for (const auto& id : st.jobOrder) {
    const Job& j = st.jobs.at(id);
    if (clientId.empty() || j.clientId == clientId) list.push_back(toJson(j));
  }
  return list;
}

json::Map commandsJson(const State& st, const std::string& clientId) {
  json::Map list = json::Map::array();
  for (const auto& c : st.commands) {
    if (clientId.empty() || c.clientId == clientId) list.push_back(toJson(c));
  }
  return list;
}

json::Map clientJson(const State& st, const Client& c, const std::string& base) {
  json::Map m = toJson(c, true);
  m["writeBaseUrl"] = base + "/" + c.id;
  m["repoUrl"] = "rest:" + base + "/" + c.id + "/";
  json::Map repos = json::Map::array();
  for (const auto& [id, s] : st.storages) {
    repos.push_back({{"storageId", id}, {"repoName", kRepoName}, {"repoPath", repoPathFor(id)}});
  }
  m["repositories"] = repos;
  return m;
}

}  // namespace

Control::Control(Store& store, std::string token, std::string frontBase)
    : store_(store), token_(std::move(token)), frontBase_(std::move(frontBase)) {}

Result<int> Control::bind(int port) {
  svr_ = std::make_unique<httplib::Server>();
  routes();
  int bound = port;
  if (port == 0) {
    bound = svr_->bind_to_any_port("127.0.0.1");
  } else if (!svr_->bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) return Error("cannot listen on 127.0.0.1:" + std::to_string(port));
  return bound;
}

void Control::run() { svr_->listen_after_bind(); }

void Control::stop() {
  if (svr_) svr_->stop();
}

void Control::routes() {
  auto& s = *svr_;
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (!sameSecret(req.get_header_value("Authorization"), "Bearer " + token_)) {
      fail(res, 401, "control token required (Authorization: Bearer <token>)");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto& store = store_;

  s.Get("/state", [&store](const Request&, Response& res) {
    std::lock_guard lock(store.mu);
    State& st = store.state;
    json::Map clients = json::Map::array();
    for (const auto& [id, c] : st.clients) clients.push_back(toJson(c, true));
    json::Map storages = json::Map::array();
    for (const auto& [id, x] : st.storages) storages.push_back(toJson(x));
    json::Map events = json::Map::array();
    for (const auto& e : st.events) events.push_back(toJson(e));
    json::Map faults = json::Map::array();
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
  });

  s.Get("/clients", [this, &store](const Request&, Response& res) {
    std::lock_guard lock(store.mu);
    json::Map list = json::Map::array();
    for (const auto& [id, c] : store.state.clients) {
      list.push_back(clientJson(store.state, c, frontBase_));
    }
    reply(res, 200, {{"clients", list}});
  });

  s.Get(R"(/clients/([^/]+))", [this, &store](const Request& req, Response& res) {
    std::lock_guard lock(store.mu);
    Client* c = store.state.findClient(req.matches[1]);
    if (c == nullptr) return fail(res, 404, "unknown client");
    reply(res, 200, clientJson(store.state, *c, frontBase_));
  });

  // Members present replace the client's values: schedule (any JSON, null for none),
  // timezone (text), backupPaths (list of texts).
  s.Post(R"(/clients/([^/]+)/schedule)", [this, &store](const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::lock_guard lock(store.mu);
    Client* c = store.state.findClient(req.matches[1]);
    if (c == nullptr) return fail(res, 404, "unknown client");
    Client updated = *c;
    if (body->contains("schedule")) updated.schedule = (*body)["schedule"];
    if (body->contains("timezone")) {
      if (!(*body)["timezone"].is_string()) return fail(res, 400, "timezone must be a text");
      updated.timezone = (*body)["timezone"].get<std::string>();
    }
    if (body->contains("backupPaths")) {
      const auto& p = (*body)["backupPaths"];
      updated.backupPaths.clear();
      if (!p.is_null() && !p.is_array()) return fail(res, 400, "backupPaths must be a list");
      for (const auto& e : p) {
        if (!e.is_string()) return fail(res, 400, "backupPaths must hold texts");
        updated.backupPaths.push_back(e.get<std::string>());
      }
    }
    *c = updated;
    if (auto st = store.save(); !st.ok()) return fail(res, 500, st.error().message());
    reply(res, 200, clientJson(store.state, *c, frontBase_));
  });

  // {"command": "...", "params": any JSON (default {}), "deliveries": listings to appear in}
  s.Post(R"(/clients/([^/]+)/commands)", [&store](const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    if (!body->contains("command") || !(*body)["command"].is_string()) {
      return fail(res, 400, "command must be a text");
    }
    int deliveries = 1;
    if (body->contains("deliveries")) {
      if (!(*body)["deliveries"].is_number_integer()) return fail(res, 400, "bad deliveries");
      deliveries = (*body)["deliveries"].get<int>();
    }
    std::lock_guard lock(store.mu);
    Client* c = store.state.findClient(req.matches[1]);
    if (c == nullptr) return fail(res, 404, "unknown client");
    Command cmd;
    cmd.id = "cmd-" + randomHex(6);
    cmd.clientId = c->id;
    cmd.command = (*body)["command"].get<std::string>();
    cmd.params = body->contains("params") ? (*body)["params"] : json::Map::object();
    cmd.deliveriesLeft = deliveries;
    cmd.createdAt = nowText();
    store.state.commands.push_back(cmd);
    log::printf("client {}: queued {} {}", c->id, cmd.command, cmd.id);
    reply(res, 200, toJson(cmd));
  });

  s.Get("/commands", [&store](const Request& req, Response& res) {
    std::lock_guard lock(store.mu);
    std::string client = req.has_param("client") ? req.get_param_value("client") : "";
    if (Client* c = client.empty() ? nullptr : store.state.findClient(client)) client = c->id;
    reply(res, 200, {{"commands", commandsJson(store.state, client)}});
  });

  s.Get(R"(/commands/([^/]+))", [&store](const Request& req, Response& res) {
    std::lock_guard lock(store.mu);
    for (const auto& c : store.state.commands) {
      if (c.id == req.matches[1]) return reply(res, 200, toJson(c));
    }
    fail(res, 404, "unknown command");
  });

  s.Get("/jobs", [&store](const Request& req, Response& res) {
    std::lock_guard lock(store.mu);
    std::string client = req.has_param("client") ? req.get_param_value("client") : "";
    if (Client* c = client.empty() ? nullptr : store.state.findClient(client)) client = c->id;
    reply(res, 200, {{"jobs", jobsJson(store.state, client)}});
  });

  s.Get(R"(/jobs/([^/]+))", [&store](const Request& req, Response& res) {
    std::lock_guard lock(store.mu);
    auto it = store.state.jobs.find(req.matches[1]);
    if (it == store.state.jobs.end()) return fail(res, 404, "unknown job");
    reply(res, 200, toJson(it->second));
  });

  // {"abort": true|false}, true when the body is empty; the job's next keepalive carries it.
  s.Post(R"(/jobs/([^/]+)/abort)", [&store](const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    bool abort = !body->contains("abort") || (*body)["abort"] == true;
    std::lock_guard lock(store.mu);
    auto it = store.state.jobs.find(req.matches[1]);
    if (it == store.state.jobs.end()) return fail(res, 404, "unknown job");
    it->second.abort = abort;
    reply(res, 200, toJson(it->second));
  });

  s.Get("/storages", [&store](const Request&, Response& res) {
    std::lock_guard lock(store.mu);
    json::Map list = json::Map::array();
    for (const auto& [id, x] : store.state.storages) list.push_back(toJson(x));
    reply(res, 200, {{"storages", list}, {"defaultStorage", store.state.defaultStorage}});
  });

  // Creates or changes a storage: {"waiting", "reason", "forbidden", "default"}, all optional.
  s.Post(R"(/storages/([^/]+))", [&store](const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::lock_guard lock(store.mu);
    std::string id = req.matches[1];
    Storage& st = store.state.storages[id];
    st.id = id;
    if (body->contains("waiting")) st.waiting = (*body)["waiting"] == true;
    if (body->contains("forbidden")) st.forbidden = (*body)["forbidden"] == true;
    if (body->contains("reason") && (*body)["reason"].is_string()) {
      st.reason = (*body)["reason"].get<std::string>();
    }
    if ((*body).value("default", false)) store.state.defaultStorage = id;
    if (auto s2 = store.save(); !s2.ok()) return fail(res, 500, s2.error().message());
    reply(res, 200, toJson(st));
  });

  s.Get("/faults", [&store](const Request&, Response& res) {
    std::lock_guard lock(store.mu);
    json::Map list = json::Map::array();
    for (const auto& f : store.state.faults) list.push_back(toJson(f));
    reply(res, 200, {{"faults", list}});
  });

  // {"method", "path", "status", "body", "count"}: the next `count` requests of method and
  // path (below the client's base URL, such as /_ivra/password) get this answer.
  s.Post("/faults", [&store](const Request& req, Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    Fault f;
    f.method = body->value("method", "");
    f.path = body->value("path", "");
    f.status = body->value("status", 500);
    f.body = body->value("body", "");
    f.count = body->value("count", 1);
    if (f.method.empty() || f.path.empty() || f.status < 100 || f.status > 599 || f.count < 1) {
      return fail(res, 400, "method, path, status 100-599 and count >= 1 required");
    }
    std::lock_guard lock(store.mu);
    store.state.faults.push_back(f);
    reply(res, 200, toJson(f));
  });

  s.Delete("/faults", [&store](const Request&, Response& res) {
    std::lock_guard lock(store.mu);
    store.state.faults.clear();
    reply(res, 200, {{"faults", json::Map::array()}});
  });

  // Records with a sequence number above ?since=N; ?all=1 includes repository requests.
  s.Get("/requests", [&store](const Request& req, Response& res) {
    std::uint64_t after = since(req);
    bool all = req.has_param("all") && req.get_param_value("all") == "1";
    std::lock_guard lock(store.mu);
    json::Map list = json::Map::array();
    for (const auto& r : store.state.requests) {
      if (r.seq > after && (all || !r.repository)) list.push_back(toJson(r));
    }
    reply(res, 200, {{"requests", list}});
  });

  s.Get("/events", [&store](const Request& req, Response& res) {
    std::uint64_t after = since(req);
    std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "";
    std::lock_guard lock(store.mu);
    json::Map list = json::Map::array();
    for (const auto& e : store.state.events) {
      if (e.seq > after && (kind.empty() || e.kind == kind)) list.push_back(toJson(e));
    }
    reply(res, 200, {{"events", list}});
  });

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
