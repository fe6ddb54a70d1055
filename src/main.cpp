#include "framework/gtk/gtk_backend.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
    quorvy::lib::RunOptions options;
    options.args.assign(argv + 1, argv + argc);
    options.make_backend = [] { return std::make_unique<quorvy::framework::gtk::GtkBackend>(); };
    return quorvy::lib::run(std::move(options));
}
