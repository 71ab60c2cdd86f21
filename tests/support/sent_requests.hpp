#pragma once
// What the client sent to the test server, as the tests check it.

#include "tests/support/test_server.hpp"
#include "veltrane/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::testing {

// The member names of a JSON object in the order they came.
inline std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
}

// The parsed body of the one request sent to the path (null when none was), checked to be the
// only one and, where a method is named, to have been sent by that method.
inline Json only_body(const TestServer& server, const std::string& path, const std::string& method = "") {
    const auto requests = server.requests(path);
    EXPECT_EQ(requests.size(), 1u) << path;
    if (requests.empty()) return nullptr;
    if (!method.empty()) {
        EXPECT_EQ(requests[0].method, method) << path;
    }
    return Json::parse(requests[0].body);
}

}  // namespace veltrane::testing
