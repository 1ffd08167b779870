#include "fake_restic.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/helpers.h"

namespace ivra::testing {
namespace {

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Single quotes for the shell; the folder names tests use hold no quote, but be safe anyway.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

FakeRestic::FakeRestic(const std::string& dir, const std::string& name)
    : path_(dir + "/" + name), state_(dir + "/." + name + ".d") {
  ::mkdir(state_.c_str(), 0755);
  writeText(state_ + "/stdout", "");
  writeText(state_ + "/stderr", "");
  writeText(state_ + "/exit", "0");
  // The run count goes up only once argv and env are on disk, so a waiter that sees the count
  // can read them.
  // Tools by absolute path: tests may run it with a PATH that holds nothing else. Output comes
  // before the run is counted, so a test that saw the count knows it is in the pipe.
  std::string script =
      "#!/bin/sh\n"
      "d=" +
      shellQuote(state_) +
      "\n"
      "printf '%s\\0' \"$@\" > \"$d/argv.tmp\" && /bin/mv \"$d/argv.tmp\" \"$d/argv\"\n"
      "/usr/bin/env -0 > \"$d/env.tmp\" && /bin/mv \"$d/env.tmp\" \"$d/env\"\n"
      "/bin/cat \"$d/stdout\"\n"
      "/bin/cat \"$d/stderr\" >&2\n"
      "echo x >> \"$d/runs\"\n"
      "if [ -e \"$d/hang\" ]; then exec /bin/sleep 100000; fi\n"
      // Held steps of a backup: each waits for its release, then prints its text.
      "trap 'exit 130' INT\n"
      "i=1\n"
      "case \" $* \" in *\" backup \"*) ;; *) i=0 ;; esac\n"
      "while [ \"$i\" -gt 0 ] && [ -e \"$d/step.$i\" ]; do\n"
      "  while [ ! -e \"$d/go.$i\" ]; do /bin/sleep 0.01; done\n"
      "  /bin/cat \"$d/step.$i\"\n"
      "  i=$((i + 1))\n"
      "done\n"
      "exit \"$(/bin/cat \"$d/exit\")\"\n";
  writeText(path_, script);
  ::chmod(path_.c_str(), 0755);
}

void FakeRestic::setStdout(const std::string& text) const { writeText(state_ + "/stdout", text); }
void FakeRestic::setStderr(const std::string& text) const { writeText(state_ + "/stderr", text); }
void FakeRestic::setExitCode(int code) const { writeText(state_ + "/exit", std::to_string(code)); }
void FakeRestic::setVersion(const std::string& version) const {
  setStdout("restic " + version + " compiled with go1.23.0 on linux/amd64\n");
}
void FakeRestic::setHang(bool hang) const {
  if (hang) {
    writeText(state_ + "/hang", "");
  } else {
    std::remove((state_ + "/hang").c_str());
  }
}

void FakeRestic::setSteps(const std::vector<std::string>& texts) const {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    writeText(state_ + "/step." + std::to_string(i + 1), texts[i]);
  }
}
void FakeRestic::release(int step) const { writeText(state_ + "/go." + std::to_string(step), ""); }

std::vector<std::string> FakeRestic::argv() const { return splitNul(readText(state_ + "/argv")); }
std::vector<std::string> FakeRestic::env() const { return splitNul(readText(state_ + "/env")); }

int FakeRestic::runs() const {
  std::string s = readText(state_ + "/runs");
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

bool FakeRestic::waitForRuns(int n, std::chrono::milliseconds limit) const {
  return eventually([&] { return runs() >= n; }, limit, std::chrono::milliseconds(5));
}

}  // namespace ivra::testing
