// The control port for people and tests: plain HTTP on 127.0.0.1, every request carrying the
// token from the state folder. Sets schedules, queues commands, aborts jobs, changes storages,
// scripts failures and reads back everything the machines sent.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "store.h"

namespace ivra::devserver {

class Control {
 public:
  // `frontBase` is https://127.0.0.1:PORT of the machines' port, for the URLs shown.
  Control(Store& store, std::string token, std::string frontBase);

  Result<int> bind(int port);
  void run();
  void stop();

 private:
  void routes();

  Store& store_;
  std::string token_;
  std::string frontBase_;
  std::unique_ptr<httplib::Server> svr_;
};

}  // namespace ivra::devserver
