#include "service/responses.h"

#include <iostream>

#include <httplib.h>

namespace service {

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, nlohmann::ordered_json{{"error", message}}, status);
}

void send_json(httplib::Response& res, const nlohmann::ordered_json& body, int status) {
    res.status = status;
    // Invalid UTF-8 in a failure text must not turn an answer into an exception.
    res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    "application/json");
}

void print_failure(const std::string& phrase, const std::string& text) {
    std::cout << "❌ Error " << phrase << ": " << text << std::endl;
}

}  // namespace service
