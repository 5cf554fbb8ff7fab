// The page bridge: native operations the page's script may call inside the
// window (folder and save dialogs, the system browser).
//
// The window exposes every operation of the bridge it was given to the page
// as window.talvern.<operation>(...args), returning a Promise of the result.
// Calls arrive on the window's main loop, so an operation may show a modal
// dialog and wait for it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

class Bridge {
public:
    virtual ~Bridge() = default;
    virtual std::vector<std::string> operations() const = 0;
    // Runs one operation with the script's arguments (a JSON array) and gives
    // its result; a thrown failure rejects the page's Promise with its text.
    virtual nlohmann::json call(const std::string& operation, const nlohmann::json& args) = 0;
};

}  // namespace app
