// A shared library made only of travek_plugin_common, linked whole under its export list.
namespace {
[[maybe_unused]] int probe_local = 0;
}
