// Answer helpers shared by every endpoint.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace service {

// {"error": message} with the status code.
void send_error(httplib::Response& res, int status, const std::string& message);

// A JSON object with the status code (200 unless given); keys keep their written order.
void send_json(httplib::Response& res, const nlohmann::ordered_json& body, int status = 200);

// Prints the console failure line "❌ Error <phrase>: <text>".
void print_failure(const std::string& phrase, const std::string& text);

}  // namespace service
