// What the dev server knows and records: enrolled clients with their schedules, storages, the
// command queue, jobs, and a log of what arrived. Clients and storages survive a restart (they
// are saved in the state folder); queues and records live in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace ivra::devserver {

struct Storage {
  std::string id;
  bool waiting = false;    // storage not ready: job starts and estimates are answered "waiting"
  std::string reason;      // sent with a waiting answer
  bool forbidden = false;  // clients may not use it: mount answers 403, repositories 403
};

struct Client {
  std::string id;  // also the client's repository namespace, the first segment of its paths
  std::string hostname, allowedIp, certSerial, enrolledAt;
  std::string repoPassword;
  std::vector<std::string> backupPaths;
  json::Sorted schedule;  // null: nothing scheduled
  std::string timezone = "UTC";
  bool left = false;  // deregistered: its certificate is no longer accepted
};

struct CommandResult {
  std::string at;
  json::Sorted body;  // the report as received
};

struct Command {
  std::string id, clientId, command, createdAt;
  json::Sorted params;  // sent as given, whatever its type
  int deliveriesLeft = 1;
  int delivered = 0;
  std::vector<CommandResult> results;
};

struct Job {
  std::string id, clientId, kind, storageId, repoPath, startedAt;
  int keepalives = 0;
  std::string lastKeepaliveAt;
  bool abort = false;
  int ends = 0;
  json::Sorted end;  // the first end report as received; null while running
  std::string endedAt;
};

// estimate, mount, release, leave and enroll requests, in order of arrival.
struct Event {
  std::uint64_t seq = 0;
  std::string at, kind, clientId;
  json::Sorted body;
};

struct RequestRecord {
  std::uint64_t seq = 0;
  std::string at, method, path, clientId;
  int status = 0;
  bool repository = false;  // a request passed on to the repository server
  std::uint64_t bytes = 0;   // of a repository request: the reply body's announced length
  std::string body;         // request bodies of the write-server face only
};

// A scripted failure: the next `count` requests of method + path get this answer.
struct Fault {
  std::string method, path;
  int status = 500;
  std::string body;
  int count = 1;
};

struct State {
  std::map<std::string, Client> clients;
  std::string lastClientId;
  std::map<std::string, Storage> storages;
  std::string defaultStorage = "st1";
  std::deque<Command> commands;
  std::map<std::string, Job> jobs;
  std::vector<std::string> jobOrder;
  std::vector<Event> events;
  std::deque<RequestRecord> requests;
  std::vector<Fault> faults;
  std::uint64_t nextSeq = 1;

  Client* findClient(const std::string& id);  // "current" names the last enrolled client
  Client* clientBySerial(const std::string& serial);
  void addEvent(std::string kind, std::string clientId, json::Sorted body);
  void addRequest(RequestRecord r);
  // Takes the answer of the first matching fault, counting it down.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path);
};

class Store {
 public:
  // Reads clients.json from `dir` when it is there.
  static Result<std::unique_ptr<Store>> open(const std::string& dir);

  std::mutex mu;
  State state;  // guarded by mu

  // Writes clients and storages to clients.json (mode 0600: it holds repository passwords).
  // Call with mu held.
  Status save();

 private:
  std::string path_;
};

std::string nowText();  // UTC, RFC 3339 with milliseconds
std::string randomHex(int bytes);

json::Sorted toJson(const Client& c, bool withSecret);
json::Sorted toJson(const Storage& s);
json::Sorted toJson(const Command& c);
json::Sorted toJson(const Job& j);
json::Sorted toJson(const Event& e);
json::Sorted toJson(const RequestRecord& r);
json::Sorted toJson(const Fault& f);

// The repository path of a client's repository on a storage, below the client's base URL.
std::string repoPathFor(const std::string& storageId);
inline constexpr const char* kRepoName = "main";

}  // namespace ivra::devserver
