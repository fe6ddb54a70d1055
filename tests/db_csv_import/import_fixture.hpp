#pragma once
// The headless program with a picked-file helper (the file dialog answered
// with a path), the import command and the progress events it sent.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "db_csv_import/db_csv_import.hpp"
#include "support/headless_app.hpp"

namespace quorvy::testing {

namespace fs = std::filesystem;
using Json = common::json::Json;

class ImportFixture {
public:
    ImportFixture() {
        char tmpl[] = "/tmp/quorvy-csv-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        listener_ = app.app().listen(std::string(db_csv_import::kProgressEvent), [this](const Json& payload) {
            if (on_progress) on_progress(payload);
        });
    }
    ~ImportFixture() {
        app.app().unlisten(listener_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    HeadlessApp app;
    // Runs on the import's thread for every progress event, before it goes on.
    std::function<void(const Json&)> on_progress;

    const fs::path& dir() const { return dir_; }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The token of the file as the dialog picks it.
    std::string pick(const fs::path& path) {
        app.backend().answer_file_dialogs([path](const auto&) { return std::vector<fs::path>{path}; });
        auto a = app.invoke("db_csv_pick_file");
        EXPECT_TRUE(a.ok && a.value.is_object()) << a.value;
        return a.ok && a.value.is_object() ? a.value["token"].get<std::string>() : std::string();
    }
    std::string pick_text(const std::string& bytes, const std::string& name = "data.csv") {
        return pick(write(name, bytes));
    }

    HeadlessApp::Answer import(const std::string& engine, const std::string& conn_id, const std::string& token,
                               Json target, Json options = Json::object(), const std::string& import_id = "imp") {
        return app.invoke("db_csv_import", {{"extensionId", "ext"},
                                            {"connId", conn_id},
                                            {"engine", engine},
                                            {"importId", import_id},
                                            {"token", token},
                                            {"options", std::move(options)},
                                            {"target", std::move(target)}});
    }
    // The progress events the page received.
    std::vector<Json> progress() {
        std::vector<Json> out;
        for (auto& [name, payload] : app.events())
            if (name == db_csv_import::kProgressEvent) out.push_back(payload);
        return out;
    }
    std::size_t progress_count() { return progress().size(); }

private:
    fs::path dir_;
    framework::ListenerId listener_ = 0;
};

// Columns mapped in order from CSV index 0.
inline Json mapping(std::initializer_list<const char*> names) {
    Json columns = Json::array();
    int i = 0;
    for (const char* n : names) columns.push_back({{"column", n}, {"csvIndex", i++}});
    return columns;
}

// "id,v" then `rows` rows; row i has v = -1 (refused by the table's check)
// when i % 5 < 3, so 250 rows give 150 failures.
inline std::string failing_rows_csv(int rows) {
    std::string csv = "id,v\n";
    for (int i = 1; i <= rows; ++i) csv += std::to_string(i) + "," + (i % 5 < 3 ? "-1" : std::to_string(i)) + "\n";
    return csv;
}

inline std::string plain_rows_csv(int rows) {
    std::string csv = "id,v\n";
    for (int i = 1; i <= rows; ++i) csv += std::to_string(i) + "," + std::to_string(i * 10) + "\n";
    return csv;
}

// The shared scenarios, checked for each engine. `count` answers the number
// of rows in the target table.
inline void expect_failed_rows_are_listed(ImportFixture& f, const std::string& engine, const std::string& conn,
                                          Json target, const std::function<long long()>& count) {
    const std::string token = f.pick_text(failing_rows_csv(250));
    target["batchSize"] = 50;
    target["columns"] = mapping({"id", "v"});
    auto a = f.import(engine, conn, token, target);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["imported"], 100);
    EXPECT_EQ(a.value["failed"], 150);
    ASSERT_EQ(a.value["failures"].size(), 100u);
    EXPECT_EQ(a.value["failures"][0]["row"], 1);
    EXPECT_EQ(a.value["failures"][1]["row"], 2);
    EXPECT_EQ(a.value["failures"][2]["row"], 5);
    EXPECT_EQ(a.value["failures"][99]["row"], 166);
    EXPECT_FALSE(a.value["failures"][0]["message"].get<std::string>().starts_with("error returned from database"));
    EXPECT_EQ(a.value["stopped"], false);
    EXPECT_EQ(a.value["rolledBack"], false);
    EXPECT_EQ(count(), 100);
    auto events = f.progress();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4]["imported"], 100);
    EXPECT_EQ(events[4]["failed"], 150);
    EXPECT_EQ(events[4]["bytesRead"], events[4]["totalBytes"]);
    EXPECT_EQ(events[0]["importId"], "imp");
}

inline void expect_stop_in_third_batch_rolls_back(ImportFixture& f, const std::string& engine,
                                                  const std::string& conn, Json target,
                                                  const std::function<long long()>& count) {
    const std::string token = f.pick_text(plain_rows_csv(50));
    target["batchSize"] = 10;
    target["columns"] = mapping({"id", "v"});
    f.on_progress = [&](const Json& p) {
        // After the second batch went in, while the third is being read.
        if (p["imported"] == 20) EXPECT_TRUE(f.app.invoke("db_csv_import_stop", {{"importId", "imp"}}).value == true);
    };
    auto a = f.import(engine, conn, token, target);
    f.on_progress = nullptr;
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(f.progress_count(), 2u);
    EXPECT_EQ(a.value["imported"], 0);
    EXPECT_EQ(a.value["stopped"], true);
    EXPECT_EQ(a.value["rolledBack"], true);
    EXPECT_EQ(count(), 0);
    // The import is over: its id is no longer running.
    EXPECT_EQ(f.app.invoke("db_csv_import_stop", {{"importId", "imp"}}).value, false);
}

}  // namespace quorvy::testing
