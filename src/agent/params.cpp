/*
 * Looks each parameter up through one helper that gives a null pointer for an absent member, so
 * the readers test presence and JSON type together and fall back to an empty value or, for the
 * cycle, to "day".
 */
#include "agent/params.h"

namespace ivra::agent {
namespace {

// The pointer refers into params itself, so it is good only while params lives and stays
// unchanged.
const Params* member(const Params& params, const std::string& name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::string textParam(const Params& params, const std::string& name) {
  const Params* p = member(params, name);
  return p != nullptr && p->is_string() ? p->get<std::string>() : std::string();
}

std::vector<std::string> textListParam(const Params& params, const std::string& name) {
  std::vector<std::string> out;
  const Params* p = member(params, name);
  if (p == nullptr || !p->is_array()) return out;
  for (const auto& e : *p) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string cycleParam(const Params& params) {
  std::string c = textParam(params, "cycle");
  if (c == "day" || c == "week" || c == "month" || c == "continuous") return c;
  return "day";
}

}  // namespace ivra::agent
