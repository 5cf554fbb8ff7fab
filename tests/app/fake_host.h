// A stand-in for the native window that records what start-up asks of it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "app/loading.h"

namespace test_support {

struct FakeHost : app::LoadingHost {
    bool window = true;
    bool fail = false;  // evaluation fails, as in a page that went away
    std::vector<std::string> scripts;
    std::vector<std::string> urls;

    bool has_window() const override { return window; }
    void evaluate_script(const std::string& script) override {
        if (fail) throw std::runtime_error("evaluation failed");
        scripts.push_back(script);
    }
    void load_url(const std::string& url) override { urls.push_back(url); }
};

}  // namespace test_support
