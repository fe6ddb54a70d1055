// Build step: writes the command table as JSON for the console page.
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "command/command_table.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: command_list COMMANDS.json APP.json\n";
        return 2;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : quorvy::command::command_entries())
        list.push_back({{"name", s.name},
                        {"owner", s.owner},
                        {"ownerName", quorvy::command::subsystem_name(s.owner)},
                        {"mode", s.mode == quorvy::command::Mode::Sync ? "sync" : "async"}});
    std::ofstream(argv[1]) << list.dump() << "\n";
    nlohmann::ordered_json app = {{"name", "Quorvy"}, {"version", QUORVY_VERSION}, {"identifier", "com.quorvy.app"}};
    std::ofstream(argv[2]) << app.dump() << "\n";
    return 0;
}
