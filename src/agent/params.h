// A command's parameters as the write-server sends them, and how the commands read them: a
// parameter of the wrong JSON type reads as if it were absent.
#pragma once

#include <string>
#include <vector>

#include "util/json.h"

namespace ivra::agent {

// A JSON object, or null when the write-server sent none.
using Params = json::Value;

// The parameter's text when it is a JSON string, otherwise "".
std::string textParam(const Params& params, const std::string& name);

// The strings of the parameter when it is a JSON array, in order; its other elements are left out.
std::vector<std::string> textListParam(const Params& params, const std::string& name);

// The backup kind named by the parameter "cycle": exactly "day", "week", "month" or
// "continuous", otherwise (absent, another type, another spelling) "day".
std::string cycleParam(const Params& params);

}  // namespace ivra::agent
