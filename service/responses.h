// Answer helpers shared by every endpoint.
#pragma once

#include <exception>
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

// Runs an endpoint's work. A failure prints the endpoint's console line and
// answers 500 with the failure's text as the error body.
template <typename Work>
void answer_or_fail(httplib::Response& res, const std::string& phrase, Work&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        print_failure(phrase, e.what());
        send_error(res, 500, e.what());
    }
}

}  // namespace service
