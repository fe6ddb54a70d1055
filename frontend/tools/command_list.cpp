// Build step: writes the command table as JSON for the console page, and
// beside it the commands this build binds with their JSON arguments.
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "command/command_table.hpp"
#include "lib/run.hpp"

namespace command = quorvy::command;
using Json = command::json;

namespace {

// A value of the kind a reader names in its "expected ..." text.
Json placeholder(std::string_view expected) {
    if (expected.starts_with("a string") || expected.starts_with("string")) return "";
    if (expected == "a boolean") return false;
    if (expected == "a sequence") return Json::array();
    if (expected == "a map" || expected.starts_with("struct ")) return Json::object();
    if (expected == "f64" || expected.starts_with("u") || expected.starts_with("i")) return 0;
    return nullptr;
}

// The members a struct's reader requires, found by feeding it an object and
// adding what each error names: a missing field, then a value of the kind its
// type error expects (or the first variant it allows).
Json required_members(const command::ArgInfo& arg) {
    Json object = Json::object();
    if (!arg.probe || !arg.type.starts_with("struct ")) return object;
    std::string last;
    for (int step = 0; step < 64; ++step) {
        const std::string error = arg.probe(object);
        if (error.empty() || error == last) break;
        last = error;
        if (auto at = error.find("missing field `"); at != std::string::npos) {
            const auto start = at + 15, end = error.find('`', start);
            if (end == std::string::npos) break;
            object[error.substr(start, end - start)] = nullptr;
            continue;
        }
        // A type or variant error is about the member added last.
        if (object.empty()) break;
        auto member = std::prev(object.end());
        if (auto at = error.find(", expected `"); error.starts_with("unknown variant") && at != std::string::npos) {
            const auto start = at + 12, end = error.find('`', start);
            if (end == std::string::npos) break;
            member.value() = error.substr(start, end - start);
        } else if (auto exp = error.find(", expected "); exp != std::string::npos) {
            member.value() = placeholder(std::string_view(error).substr(exp + 11));
        } else {
            break;
        }
    }
    return object;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: command_list COMMANDS.json COMMAND-ARGS.json APP.json\n";
        return 2;
    }
    const auto table = quorvy::lib::make_command_table();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Bound commands only; null arguments for a binding that reads its own.
    nlohmann::ordered_json bound = nlohmann::ordered_json::object();
    for (const auto& s : command::command_entries()) {
        list.push_back({{"name", s.name},
                        {"owner", s.owner},
                        {"ownerName", command::subsystem_name(s.owner)},
                        {"mode", s.mode == command::Mode::Sync ? "sync" : "async"}});
        if (!table->handler(s.name)) continue;
        nlohmann::ordered_json args = nullptr;
        if (const auto* infos = table->arguments(s.name)) {
            args = nlohmann::ordered_json::array();
            for (const auto& a : *infos) {
                nlohmann::ordered_json entry = {{"name", a.key}, {"type", a.type}, {"required", a.required}};
                if (a.type.starts_with("struct ")) entry["members"] = required_members(a);
                args.push_back(std::move(entry));
            }
        }
        bound[std::string(s.name)] = std::move(args);
    }
    std::ofstream(argv[1]) << list.dump() << "\n";
    std::ofstream(argv[2]) << bound.dump() << "\n";
    nlohmann::ordered_json app = {{"name", "Quorvy"}, {"version", QUORVY_VERSION}, {"identifier", "com.quorvy.app"}};
    std::ofstream(argv[3]) << app.dump() << "\n";
    return 0;
}
