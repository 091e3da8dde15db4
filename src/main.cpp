/*
 * Starts the application with the embedded asset table and the GTK window backend.
 */
#include "app/run.hpp"
#include "context/asset_table.hpp"
#include "shell/gtk/gtk_backend.hpp"

int main() {
    merrowtalk::app::run(merrowtalk::assets::embedded_assets(),
                         merrowtalk::shell::gtk::create_backend);
}
