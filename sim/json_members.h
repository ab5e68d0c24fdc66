// Reading the simulated Mac's JSON documents: members are optional (a missing
// key or a null keeps the model's default) but must have the right type when
// present; a wrong one throws nlohmann's type_error, which the state reader
// catches.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velor::sim::members {

template <class T>
void opt(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
}

// An array of objects, each read by each(entry).
template <class T, class F>
void optList(const nlohmann::json& j, const char* key, std::vector<T>& out, F&& each) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be an array", &*it);
    out.clear();
    for (const auto& e : *it) {
        if (!e.is_object()) throw nlohmann::json::type_error::create(302, std::string(key) + " entries must be objects", &e);
        out.push_back(each(e));
    }
}

}  // namespace velor::sim::members
