#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// A path in a JSON object under `key`: as it is where it is valid UTF-8;
// else as the text log shows it, with its exact bytes in base64 beside it
// under `key`_bytes.
void AddPath(nlohmann::ordered_json& object, std::string_view path, const std::string& key = "path");
