/*
 * Holds the dev server's state in memory and carries the lasting part of it to and from
 * clients.json. Store::open() lays the file's contents over built-in defaults, and Store::save()
 * writes clients, storages, the last client id and the default storage back; a change to the state
 * reaches the disk only through save(). The State methods take no lock themselves, so callers hold
 * Store::mu around them and for as long as they use a returned pointer. Events and requests draw
 * their numbers from one counter, which lets the two lists be merged into one order.
 */
#include "store.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>

#include "platform/fs.h"

namespace ivra::devserver {
namespace {

constexpr size_t kMaxRequests = 20000;

// Goes through text because the two JSON types differ; a null stays null, which for a schedule
// means nothing scheduled.
json::Sorted toMap(const json::Value& v) { return json::Sorted::parse(v.dump()); }

// A missing key and a value of another type both give "", so callers can't tell them apart from an
// empty string.
std::string str(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolean(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  // The remainder is the part below a second: 1700000000123 ms gives 123, printed as ".123" after
  // the whole seconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                     static_cast<int>(ms.count()));
}

// Gives two digits per byte, so 16 bytes make 32 characters; the zero padding keeps that length
// fixed (10 becomes "0a"). The count must not be negative, as the cast would turn it into a huge
// size.
std::string randomHex(int bytes) {
  std::vector<unsigned char> b(static_cast<size_t>(bytes));
  if (RAND_bytes(b.data(), bytes) != 1) std::abort();  // no randomness, no secrets
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// For "st1" this is "/st1/main", without the client's own segment; the full path for client c1 is
// "/c1/st1/main".
std::string repoPathFor(const std::string& storageId) { return "/" + storageId + "/" + kRepoName; }

Client* State::findClient(const std::string& id) {
  auto it = clients.find(id == "current" ? lastClientId : id);
  return it == clients.end() ? nullptr : &it->second;
}

// Compares text exactly, so stored serials must have the form serialHex() gives. Pass a non-empty
// serial, since a client loaded without one holds "" and would match. Clients that have left are
// found too; the caller checks for that.
Client* State::clientBySerial(const std::string& serial) {
  for (auto& [id, c] : clients) {
    if (c.certSerial == serial) return &c;
  }
  return nullptr;
}

void State::addEvent(std::string kind, std::string clientId, json::Sorted body) {
  events.push_back(
      Event{nextSeq++, nowText(), std::move(kind), std::move(clientId), std::move(body)});
}

// Numbers follow the order of recording, which Front does once the answer is set, while the time
// was taken on arrival; a slow request can therefore carry an earlier time than its neighbours.
void State::addRequest(RequestRecord r) {
  r.seq = nextSeq++;
  requests.push_back(std::move(r));
  while (requests.size() > kMaxRequests) requests.pop_front();
}

std::optional<Fault> State::takeFault(const std::string& method, const std::string& path) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->method == method && it->path == path) {
      // Copied before the countdown, since erasing destroys the entry. With a count of 2, the
      // first call leaves 1 and the second removes the fault.
      Fault f = *it;
      if (--it->count <= 0) faults.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
  auto store = std::make_unique<Store>();
  store->path_ = dir + "/clients.json";
  State& st = store->state;
  Storage first;
  first.id = "st1";
  st.storages["st1"] = first;
  auto text = platform::readFile(store->path_);
  if (!text.ok()) {
    // No file means a first start with the defaults. Other failures are returned, because starting
    // empty would let the next save() replace the existing file.
    if (text.error().kind() == ErrorKind::kNotFound) return store;
    return std::move(text).error();
  }
  auto doc = json::decodeWhole(*text);
  if (!doc.ok()) return Error::wrap("read " + store->path_, std::move(doc).error());
  if (!doc->is_object()) return Error("read " + store->path_ + ": not an object");
  st.lastClientId = str(*doc, "lastClientId");
  if (auto d = str(*doc, "defaultStorage"); !d.empty()) st.defaultStorage = d;
  if (auto it = doc->find("storages"); it != doc->end() && it->is_array()) {
    // A list in the file replaces the built-in st1 entirely; without a list, st1 stays.
    st.storages.clear();
    for (const auto& s : *it) {
      Storage rec{str(s, "id"), boolean(s, "waiting"), str(s, "reason"), boolean(s, "forbidden")};
      if (!rec.id.empty()) st.storages[rec.id] = rec;
    }
  }
  if (auto it = doc->find("clients"); it != doc->end() && it->is_array()) {
    for (const auto& c : *it) {
      Client rec;
      rec.id = str(c, "id");
      rec.hostname = str(c, "hostname");
      rec.allowedIp = str(c, "allowedIp");
      rec.certSerial = str(c, "certSerial");
      rec.enrolledAt = str(c, "enrolledAt");
      rec.repoPassword = str(c, "repoPassword");
      // Not read through str(), which would overwrite the default "UTC" with "" when the key is
      // missing.
      if (auto t = c.find("timezone"); t != c.end() && t->is_string()) {
        rec.timezone = t->get<std::string>();
      }
      rec.left = boolean(c, "left");
      if (auto p = c.find("backupPaths"); p != c.end() && p->is_array()) {
        for (const auto& e : *p) {
          if (e.is_string()) rec.backupPaths.push_back(e.get<std::string>());
        }
      }
      if (auto s = c.find("schedule"); s != c.end()) rec.schedule = toMap(*s);
      if (!rec.id.empty()) st.clients[rec.id] = std::move(rec);
    }
  }
  return store;
}

// Key names must match those open() reads: a mismatch raises no error there, and the field just
// comes back blank or at its default.
Status Store::save() {
  json::Sorted doc = json::Sorted::object();
  doc["lastClientId"] = state.lastClientId;
  doc["defaultStorage"] = state.defaultStorage;
  doc["storages"] = json::Sorted::array();
  for (const auto& [id, s] : state.storages) doc["storages"].push_back(toJson(s));
  doc["clients"] = json::Sorted::array();
  // The password has to be included here, as open() has no other source for it.
  for (const auto& [id, c] : state.clients) doc["clients"].push_back(toJson(c, true));
  return platform::replaceFile(path_, doc.dump(2) + "\n", 0600);
}

json::Sorted toJson(const Client& c, bool withSecret) {
  json::Sorted m = {{"id", c.id},
                    {"repoNs", c.id},
                    {"hostname", c.hostname},
                    {"allowedIp", c.allowedIp},
                    {"certSerial", c.certSerial},
                    {"enrolledAt", c.enrolledAt},
                    {"backupPaths", c.backupPaths},
                    {"schedule", c.schedule},
                    {"timezone", c.timezone},
                    {"left", c.left}};
  if (withSecret) m["repoPassword"] = c.repoPassword;
  return m;
}

json::Sorted toJson(const Storage& s) {
  return {{"id", s.id}, {"waiting", s.waiting}, {"reason", s.reason}, {"forbidden", s.forbidden}};
}

json::Sorted toJson(const Command& c) {
  json::Sorted results = json::Sorted::array();
  for (const auto& r : c.results) results.push_back({{"at", r.at}, {"report", r.body}});
  // A report outweighs deliveries still left: one result with deliveriesLeft 2 is "reported".
  // Without results, 1 left is "pending" and 0 is "delivered".
  std::string state = !c.results.empty()     ? "reported"
                      : c.deliveriesLeft > 0 ? "pending"
                                             : "delivered";
  return {{"id", c.id},
          {"clientId", c.clientId},
          {"command", c.command},
          {"params", c.params},
          {"createdAt", c.createdAt},
          {"deliveriesLeft", c.deliveriesLeft},
          {"delivered", c.delivered},
          {"state", state},
          {"results", results}};
}

json::Sorted toJson(const Job& j) {
  return {{"id", j.id},
          {"clientId", j.clientId},
          {"kind", j.kind},
          {"storageId", j.storageId},
          {"repoPath", j.repoPath},
          {"startedAt", j.startedAt},
          {"keepalives", j.keepalives},
          {"lastKeepaliveAt", j.lastKeepaliveAt},
          {"abort", j.abort},
          {"ends", j.ends},
          {"end", j.end},
          {"endedAt", j.endedAt}};
}

json::Sorted toJson(const Event& e) {
  return {
      {"seq", e.seq}, {"at", e.at}, {"kind", e.kind}, {"clientId", e.clientId}, {"body", e.body}};
}

json::Sorted toJson(const RequestRecord& r) {
  return {{"seq", r.seq},
          {"at", r.at},
          {"method", r.method},
          {"path", r.path},
          {"status", r.status},
          {"clientId", r.clientId},
          {"repository", r.repository},
          {"bytes", r.bytes},
          {"body", r.body}};
}

// The count is what remains, since takeFault() lowers it in place.
json::Sorted toJson(const Fault& f) {
  return {{"method", f.method},
          {"path", f.path},
          {"status", f.status},
          {"body", f.body},
          {"count", f.count}};
}

}  // namespace ivra::devserver
